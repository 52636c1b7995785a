/*
 * Exercises the updater against signatures made by the real minisign tool and a package served
 * over local HTTPS. The first tests take signature checks, manifest parsing and version order one
 * at a time. The fixture then signs a package, makes a certificate for the loopback address and
 * starts a server, and the last two tests check, download and install through it. The served
 * manifest and package sit behind a mutex, so a test can swap the package while the server runs.
 * Tests that need minisign skip themselves when it is not installed.
 */
#include "platform/shell/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/x509.h"
#include "platform/http/server.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/updater/minisign.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::shell::updater {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test_support::run_command;

// Wraps a whole minisign file, comment lines included, in one more layer of base64. The config's
// public key and the manifest's signature are both given in this form.
std::string base64_of(const std::string& text) { return crypto::base64_encode(crypto::as_bytes(text)); }

// Keys and signatures made by Debian's minisign.
class Signer {
 public:
  // Makes the key pair at once: -W leaves the secret key without a password, so nothing prompts,
  // and -f overwrites files of the same name. gtest's fatal assertions cannot be used in a
  // constructor, so a failure here is recorded and the test carries on.
  explicit Signer(const test_support::ScratchDir& dir, const std::string& name) : dir_(dir), name_(name) {
    auto made = run_command({"minisign", "-G", "-W", "-f", "-p", pub(), "-s", key()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  std::string pub() const { return (dir_.path() / (name_ + ".pub")).string(); }
  std::string key() const { return (dir_.path() / (name_ + ".key")).string(); }
  std::string pub_text() const { return dir_.read(name_ + ".pub"); }
  // The signature file's text for `content`.
  std::string sign(const std::string& content, bool legacy = false) const {
    // Each call overwrites this signer's previous file and signature, so the text is read back and
    // returned before another call can replace it.
    const std::string file = dir_.write(name_ + "-signed", content);
    std::vector<std::string> argv = {"minisign", "-S", "-s", key(), "-m", file, "-t", "tavric 2.0.0"};
    // By default minisign signs a hash of the file; -l makes it sign the contents themselves.
    if (legacy) argv.push_back("-l");
    auto signed_ = run_command(argv);
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
    return dir_.read(name_ + "-signed.minisig");
  }

 private:
  // Held by reference, so the directory must outlive the signer. The fixture declares its
  // directory before its signer for the same reason: members are destroyed in reverse order.
  const test_support::ScratchDir& dir_;
  std::string name_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper and the test body would run on.
#define SKIP_WITHOUT_MINISIGN() \
  if (!test_support::tool_available("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/packages.txt)"

TEST(Minisign, SignedByDebiansMinisignVerifiesAndTamperingIsRefused) {
  SKIP_WITHOUT_MINISIGN();
  test_support::ScratchDir dir("tavric-minisign");
  Signer ours(dir, "ours");
  Signer other(dir, "other");
  const std::string package(100'000, 'p');
  auto key = parse_public_key(ours.pub_text());
  ASSERT_TRUE(key) << key.error().message;
  ASSERT_TRUE(parse_public_key_base64(base64_of(ours.pub_text())));

  // Both signature forms must verify with the same key, and the parsed signature must tell which
  // form it is.
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(ours.sign(package, legacy));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "tavric 2.0.0");
    EXPECT_TRUE(verify(*key, *sig, package)) << "legacy " << legacy;

    std::string flipped = package;
    // Changes one bit of the byte at 50,000, turning 'p' (0x70) into 'q' (0x71). The length stays
    // the same, so only the signature can tell.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_EQ(verify(*key, *sig, flipped).error().message, "The update's signature does not match its contents.");

    // The package and its signature stay good here and only the comment differs. The separate
    // message shows that the comment is covered by a check of its own.
    Signature comment = *sig;
    comment.trusted_comment = "tavric 9.9.9";
    EXPECT_EQ(verify(*key, comment, package).error().message, "The update signature's trusted comment does not match.");
  }
  auto theirs = parse_signature(other.sign(package));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(verify(*key, *theirs, package).error().message, "The update was signed with another key.");
  // The same key id with another key's bytes still fails on the signature.
  PublicKey impostor = *parse_public_key(other.pub_text());
  impostor.key_id = key->key_id;
  EXPECT_FALSE(verify(impostor, *parse_signature(ours.sign(package)), package));
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  // In order: nothing, a comment with no key line, a key far too short with and without its
  // comment, two short lines where one key belongs, and characters outside base64.
  const char* keys[] = {"",
                        "untrusted comment: x\n",
                        "RWQ",
                        "untrusted comment: x\nRWQfgvDtjf9Mlnz\n",
                        "untrusted comment: x\nAAAA\nBBBB\n",
                        "!!!!"};
  for (const char* k : keys) {
    auto r = parse_public_key(k);
    // Stops before error() is read, since reading the error of a std::expected that holds a value
    // is undefined.
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message, "The update key is not a minisign public key.");
  }
  EXPECT_FALSE(parse_public_key_base64("not base64 at all"));
  // An empty text, a signature line too short to hold a signature, and four lines whose third
  // lacks the trusted comment prefix.
  const char* sigs[] = {"", "untrusted comment: x\nRUQ=\ntrusted comment: t\nAAAA\n",
                        "untrusted comment: x\nline\nno trusted\nline\n"};
  for (const char* s : sigs) EXPECT_FALSE(parse_signature(s)) << s;
}

TEST(Manifest, ReadsTheUpdateAndRefusesWhatIsMissing) {
  auto ok = parse_manifest(R"({"version":"2.0.0","notes":"Faster.","url":"https://x/p","signature":"c2ln"})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->version, "2.0.0");
  EXPECT_EQ(ok->notes, "Faster.");
  // The manifest above has no publication date, and that is no error: the field just stays empty.
  EXPECT_FALSE(ok->pub_date);
  // Each row pairs a manifest with the exact message it must give. A version of the wrong type,
  // the number 2, reads the same as a missing one, while an empty string has its own message.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"[]", "The update manifest is not a JSON object."},
      {"{", "The update manifest is not a JSON object."},
      {R"({"url":"https://x","signature":"s"})", "The update manifest has no text \"version\"."},
      {R"({"version":2,"url":"https://x","signature":"s"})", "The update manifest has no text \"version\"."},
      {R"({"version":"2","signature":"s"})", "The update manifest has no text \"url\"."},
      {R"({"version":"","url":"https://x","signature":"s"})", "The update manifest's version is empty."},
  };
  for (const auto& b : bad) {
    auto r = parse_manifest(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.error);
  }
}

// The first argument is the running version and the second the one on offer. As text "1.9.2" sorts
// after "1.10.0", but compared by number 9 is less than 10, so 1.10.0 is newer.
TEST(Versions, NewerByNumbersNotByText) {
  EXPECT_TRUE(newer_version("1.9.2", "1.10.0"));
  EXPECT_FALSE(newer_version("1.10.0", "1.9.2"));
  // A shorter version with the same leading numbers is not an update.
  EXPECT_FALSE(newer_version("2.0.0", "2.0"));
  // A pre-release comes before the release with the same numbers, so moving from beta to final is
  // an update and the way back is not.
  EXPECT_TRUE(newer_version("2.0.0-beta.1", "2.0.0"));
  EXPECT_FALSE(newer_version("2.0.0", "2.0.0-beta.1"));
  // A leading "v" does not get in the way of the comparison.
  EXPECT_TRUE(newer_version("v1.0.0", "1.0.1"));
}

// A local HTTPS server with a manifest and its package.
class UpdateServer : public ::testing::Test {
 protected:
  // The order matters: the package is signed before the manifest can carry its signature, and the
  // server is bound before the manifest can carry its port.
  void SetUp() override {
    if (!test_support::tool_available("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/packages.txt)";
    signer.emplace(dir, "release");
    package = std::string(300'000, '\0');
    // Gives neighbouring bytes different values, repeating every 256: byte 0 is 7, byte 1 is 38,
    // and byte 9 is 286, kept as 30. The package thus holds zero bytes too, which a download
    // treating it as C text would cut at.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 + 7);
    signature_b64 = base64_of(signer->sign(package));

    crypto::CertificateRequest req;
    req.common_name = "updates";
    req.dns_names = {"localhost"};
    // The URLs below name the host by its address, so the certificate has to list that address;
    // the DNS name alone would not match it.
    req.ip_addresses = {"127.0.0.1"};
    req.not_before = std::chrono::system_clock::now() - 1h;
    req.not_after = std::chrono::system_clock::now() + 24h;
    auto cert = crypto::generate_self_signed_certificate(req);
    ASSERT_TRUE(cert);
    // A self-signed certificate is its own issuer, so the client can be given this same
    // certificate as the authority to trust.
    ca_file = dir.write("ca.pem", cert->certificate_pem);

    // Shared by both handlers and the fixture, so the data lives as long as whichever of them goes
    // last.
    auto routes = std::make_shared<Routes>();
    served = routes;
    http::Router root;
    // The name that the endpoint template in config() must expand to. A check finds the manifest
    // only if the updater fills in "darwin" and "aarch64".
    root.push(http::Router("latest-darwin-aarch64.json")
                  .get(http::handler_fn([routes](http::Request&, http::Response& res) -> Task<void> {
                    // The handler never suspends while it holds this lock, so the mutex is
                    // released on the thread that took it.
                    std::lock_guard lock(routes->mu);
                    res.set_body(routes->manifest, "application/json");
                    co_return;
                  })));
    root.push(http::Router("pkg").get(http::handler_fn([routes](http::Request&, http::Response& res) -> Task<void> {
      std::lock_guard lock(routes->mu);
      res.set_body(routes->package, "application/octet-stream");
      co_return;
    })));
    auto [tx, rx] = runtime::mpsc::unbounded_channel<http::TlsConfig>();
    // The sender is kept in the fixture, so the channel of TLS settings stays open while the
    // server runs. The first settings are sent before bind, which then finds them waiting.
    configs.emplace(std::move(tx));
    (void)configs->send(http::TlsConfig{cert->certificate_pem, cert->private_key_pem});
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen one is
    // read back for the base URL.
    auto bound = rt.block_on(http::Server::bind("127.0.0.1:0", http::channel_config_stream(std::move(rx)),
                                                std::make_shared<const http::Router>(std::move(root))));
    ASSERT_TRUE(bound) << bound.error().message;
    base = "https://127.0.0.1:" + std::to_string(bound->local_port());
    // Taken before the server is moved into its task below, after which `bound` no longer holds
    // it.
    control.emplace(bound->control());
    // The server is passed as a parameter, so the coroutine's frame owns it. A capture would
    // belong to the lambda, which is gone at the end of this statement while the task still runs.
    serving.emplace(
        rt.spawn([](http::Server s) -> Task<http::Result<void>> { co_return co_await s.serve(); }(std::move(*bound))));
    std::lock_guard lock(routes->mu);
    routes->package = package;
    routes->manifest = manifest(base + "/pkg");
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped or failed SetUp as well, and then there may be no
    // server to stop.
    if (!control) return;
    // Abort comes first, since the join below waits for serve() to return. Once joined, the task
    // is finished before the fixture's members are destroyed.
    control->abort();
    (void)rt.block_on([](runtime::JoinHandle<http::Result<void>> h) -> Task<bool> {
      auto j = co_await h;
      co_return j.has_value();
    }(std::move(*serving)));
  }

  std::string manifest(const std::string& url) const {
    // Pasted together without escaping, which holds because neither base64 nor the URLs used here
    // contain quotes or backslashes. The signature is that of the good package, whatever the
    // server hands out.
    return R"({"version":"2.0.0","notes":"Faster sharing.","url":")" + url + R"(","signature":")" + signature_b64 +
           "\"}";
  }
  // Usable only after SetUp has filled in the signer, the base URL and the certificate file.
  // Version 1.4.0 is older than the manifest's 2.0.0, so a check finds an update.
  UpdaterConfig config() const {
    return UpdaterConfig{.endpoints = {base + "/latest-{{target}}-{{arch}}.json"},
                         .pubkey = base64_of(signer->pub_text()),
                         .current_version = "1.4.0",
                         .ca_file = ca_file};
  }

  // Read by the server's thread, changed by the test's between downloads.
  struct Routes {
    std::mutex mu;
    std::string manifest;
    std::string package;
    void set_package(std::string bytes) {
      std::lock_guard lock(mu);
      package = std::move(bytes);
    }
  };
  test_support::ScratchDir dir{"tavric-updater"};
  std::optional<Signer> signer;
  std::string package;
  std::string signature_b64;
  std::string ca_file;
  std::string base;
  std::shared_ptr<Routes> served;
  runtime::Runtime rt{runtime::Runtime::multi_thread(1)};
  std::optional<runtime::mpsc::UnboundedSender<http::TlsConfig>> configs;
  std::optional<http::ServerControl> control;
  std::optional<runtime::JoinHandle<http::Result<void>>> serving;
};

TEST_F(UpdateServer, ChecksDownloadsVerifiesAndInstalls) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error().message;
  auto update = updater->check();
  ASSERT_TRUE(update) << update.error().message;
  // Two layers: the outer result says whether the check worked, the inner optional whether it
  // found something newer.
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "2.0.0");
  EXPECT_EQ((*update)->notes, "Faster sharing.");

  std::uint64_t received = 0;
  int chunks = 0;
  std::optional<std::uint64_t> announced;
  bool finished = false;
  std::string installed;
  auto done = updater->download_and_install(
      **update,
      [&](std::size_t n, std::optional<std::uint64_t> length) {
        received += n;
        ++chunks;
        announced = length;
      },
      [&] { finished = true; },
      [&](const std::string& bytes) -> std::expected<void, std::string> {
        installed = bytes;
        return {};
      });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(finished);
  // 300,000 bytes must arrive in more than one piece, which shows that progress is reported along
  // the way and not once at the end.
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(installed, package);

  // Not newer than what runs: no update.
  UpdaterConfig same = config();
  // The same version as the manifest's gives a successful check with an empty optional, not an
  // error.
  same.current_version = "2.0.0";
  auto none = Updater::create(same)->check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(UpdateServer, TamperedPackagesWrongKeysAndPlainHttpAreRefused) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  auto update = updater->check();
  ASSERT_TRUE(update && *update);
  // Shared by the downloads below that must be refused, so a single count at the end shows that
  // none of them reached the install step.
  int installs = 0;
  auto install = [&](const std::string&) -> std::expected<void, std::string> {
    ++installs;
    return {};
  };

  std::string flipped = package;
  flipped[12345] ^= 0x40;
  served->set_package(flipped);
  auto tampered = updater->download_and_install(**update, nullptr, nullptr, install);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "The update's signature does not match its contents.");
  // The good package goes back, so the next refusal can come only from the key.
  served->set_package(package);

  Signer stranger(dir, "stranger");
  UpdaterConfig wrong = config();
  wrong.pubkey = base64_of(stranger.pub_text());
  // Reuses the update found by the first updater. The key comes from the updater's own config, so
  // the same update is refused here.
  auto wrong_key = Updater::create(wrong)->download_and_install(**update, nullptr, nullptr, install);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message, "The update was signed with another key.");

  UpdaterConfig plain = config();
  plain.endpoints = {"http://127.0.0.1:1/latest.json"};
  auto refused = Updater::create(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The update endpoint http://127.0.0.1:1/latest.json does not use HTTPS.");
  // The HTTPS rule holds for an endpoint changed later as well as for those given at creation.
  EXPECT_EQ(updater->set_endpoint("http://127.0.0.1:1/x").error().message,
            "The update endpoint http://127.0.0.1:1/x does not use HTTPS.");

  // The package URL comes from the manifest and not from the config, so it is held to HTTPS
  // separately.
  Update plain_package = **update;
  plain_package.url = "http://127.0.0.1:1/pkg";
  EXPECT_EQ(updater->download_and_install(plain_package, nullptr, nullptr, install).error().message,
            "The update package http://127.0.0.1:1/pkg does not use HTTPS.");
  EXPECT_EQ(installs, 0);
}

}  // namespace
}  // namespace platform::shell::updater
