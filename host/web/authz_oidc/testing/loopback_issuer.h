// A loopback HTTPS issuer for tests: a test CA and a server certificate for
// 127.0.0.1 made with openssl, RSA signing keys, a python3 server that serves
// files from a folder and logs each request path, and RS256 tokens signed by
// openssl.
//
//   LoopbackIssuer issuer;                        // starts the server
//   issuer.publish_keys({"k1"});                  // discovery + JWKS for both issuers
//   std::string token = issuer.sign("k1", header_json, claims_json);
//   issuer.requests();                            // paths asked for so far
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

// POSIX leaves it to the program to declare this variable; posix_spawnp below passes it on so that
// the server inherits the test's environment.
extern char** environ;  // NOLINT

namespace tavric_host::authz_oidc::testing {

// Owns one server process and one scratch folder. Keys, certificates, served files and the request
// log all lie in that folder, and the server is told its path at start. Files are written straight
// into it, so a test can change an answer while the server runs.
class LoopbackIssuer {
 public:
  // The order matters: the CA must exist before it signs the server certificate, and both server
  // files must exist before start_server passes their paths on. Any openssl failure throws.
  LoopbackIssuer() {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"),
         "-days", "1", "-subj", "/CN=tavric test CA"});
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("tls.key"), "-out", path("tls.csr"),
         "-subj", "/CN=127.0.0.1"});
    // TLS clients match an IP address against the subject alternative name, so the common name
    // alone would not let them accept 127.0.0.1.
    dir_.write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-in", path("tls.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-out", path("tls.pem"), "-days", "1", "-extfile", path("ext.cnf")});
    // These two ids are the ones that jwk, publish_keys and sign can use, since each reads
    // "<kid>.pem". Publishing one and signing with the other gives a token whose key is not in the
    // set.
    for (const char* kid : {"k1", "k2"}) {
      run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           path(std::string(kid) + ".pem")});
    }
    start_server();
  }
  ~LoopbackIssuer() {
    // The test matters because kill with the initial -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it has ended before dir_, which is destroyed after
      // this body.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would stop and reap the same process a second time.
  LoopbackIssuer(const LoopbackIssuer&) = delete;
  LoopbackIssuer& operator=(const LoopbackIssuer&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The path must match the prefix used in publish_keys, because issuers are compared byte for
  // byte.
  std::string velid_issuer() const { return origin() + "/api/realms/velid"; }
  std::string google_issuer() const { return origin() + "/google"; }
  std::string ca_file() const { return path("ca.pem"); }

  // Writes a file the server answers `url_path` with.
  void serve(const std::string& url_path, const std::string& body) const {
    // The leading slash is dropped because joining an absolute path would replace the folder
    // instead of extending it. "/google/jwks" becomes www/google/jwks; `url_path` must start with
    // a slash.
    auto file = dir_.path() / "www" / url_path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    // Clears what answer_status left for this path, so the latest call decides the answer.
    std::filesystem::remove(file.string() + ".status");
    std::filesystem::remove(file.string() + ".body");
  }
  // Answers `url_path` with `status` and no body, or with `body` when one is given.
  void answer_status(const std::string& url_path, int status, const std::optional<std::string>& body = {}) const {
    auto file = dir_.path() / "www" / url_path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    // The status lies beside the served file, which is not touched.
    std::ofstream(file.string() + ".status", std::ios::trunc) << status;
    if (body) {
      std::ofstream(file.string() + ".body", std::ios::binary | std::ios::trunc) << *body;
    } else {
      // Without this, a body from an earlier call for the same path would remain beside the new
      // status.
      std::filesystem::remove(file.string() + ".body");
    }
  }

  std::string jwk(const std::string& kid) const {
    // openssl prints "Modulus=" and then hexadecimal digits, so the text after the equals sign,
    // without its line end, is the modulus to decode.
    auto r = test_support::run_command({"openssl", "rsa", "-in", path(kid + ".pem"), "-noout", "-modulus"});
    std::string hex = r.out.substr(r.out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    auto n = platform::crypto::hex_decode(hex);
    return R"({"kty":"RSA","kid":")" + kid + R"(","use":"sig","alg":"RS256","n":")" +
           platform::crypto::base64url_encode(*n) + R"(","e":"AQAB"})";
  }

  // Discovery and a key set holding `kids` for both issuers.
  void publish_keys(const std::vector<std::string>& kids) const {
    std::string keys = R"({"keys":[)";
    // The comma goes before every key but the first, so an empty list gives a valid empty set.
    for (std::size_t i = 0; i < kids.size(); ++i) keys += (i ? "," : "") + jwk(kids[i]);
    keys += "]}";
    for (const std::string& prefix : {std::string("/api/realms/velid"), std::string("/google")}) {
      serve(prefix + "/.well-known/openid-configuration", std::string(R"({"issuer":")")
                                                              .append(origin())
                                                              .append(prefix)
                                                              .append(R"(","jwks_uri":")")
                                                              .append(origin())
                                                              .append(prefix)
                                                              .append(R"(/jwks"})"));
      // Both issuers get the same keys, so a token signed with "k1" has a valid signature under
      // either one.
      serve(prefix + "/jwks", keys);
    }
  }

  // Header and claims are signed as given, without a check, so a test can make a correctly signed
  // token with wrong or broken content. The file names are fixed, so two calls on one object must
  // not overlap.
  std::string sign(const std::string& kid, const std::string& header, const std::string& claims) const {
    const std::string input = b64(header) + "." + b64(claims);
    dir_.write("input.bin", input);
    // With an RSA key this command makes a PKCS #1 v1.5 signature over SHA-256, which is what
    // RS256 means.
    run({"openssl", "dgst", "-sha256", "-sign", path(kid + ".pem"), "-out", path("sig.bin"), path("input.bin")});
    const std::string sig = dir_.read("sig.bin");
    return input + "." + b64(sig);
  }
  static std::string b64(const std::string& text) {
    return platform::crypto::base64url_encode(
        platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));  // NOLINT
  }

  // Reads the log anew on each call; a log that does not exist yet gives an empty list.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream log(dir_.path() / "requests.log");
    for (std::string line; std::getline(log, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  void run(const std::vector<std::string>& argv) const {
    auto r = test_support::run_command(argv);
    // argv[1] is the openssl subcommand, so the message names the step that failed, such as "req
    // failed: ...".
    if (r.exit_code != 0) throw std::runtime_error(argv[1] + " failed: " + r.err);
  }

  void start_server() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's standard output becomes the pipe, through which it reports its port.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A test program whose own data lives elsewhere names this folder apart.
#ifdef TAVRIC_OIDC_ISSUER_DIR
    const std::string script = std::string(TAVRIC_OIDC_ISSUER_DIR) + "/issuer_server.py";
#else
    const std::string script = std::string(TAVRIC_TEST_DATA_DIR) + "/issuer_server.py";
#endif
    std::vector<std::string> args = {"python3", script, dir_.path().string(), path("tls.pem"), path("tls.key")};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn call
    // returns. The list ends with a null pointer, as the call requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its own write end by now, so a server that exits early ends the read
    // loop instead of blocking it for good. The line is then empty and stoi throws.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);  // blocks until the server listens
    ::close(out[0]);
    port_ = std::stoi(line);
  }

  test_support::ScratchDir dir_{"tavric-issuer"};
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tavric_host::authz_oidc::testing
