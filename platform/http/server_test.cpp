// The server against real peers on loopback: curl (HTTP/1.1 and HTTP/2),
// nghttp, openssl s_client, and a raw TLS client for hostile input.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <string_view>
#include <thread>

#include "platform/crypto/x509.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::http {
namespace {

using runtime::Task;
using test_support::run_command;
using namespace std::chrono_literals;

// Each call makes its own key pair, which the tests rely on when they swap certificates or pair a
// certificate with another one's key. The validity starts an hour in the past so that a small
// clock difference does not make it not yet valid.
crypto::GeneratedCertificate make_cert(const std::string& cn) {
  crypto::CertificateRequest req;
  req.common_name = cn;
  req.dns_names = {"localhost"};
  req.ip_addresses = {"127.0.0.1", "::1"};
  req.not_before = std::chrono::system_clock::now() - 1h;
  req.not_after = std::chrono::system_clock::now() + 24h;
  auto c = crypto::generate_self_signed_certificate(req);
  EXPECT_TRUE(c);
  return *c;
}

// The ALPN list keeps its default, "h2" then "http/1.1", so one listener can serve both protocols
// the tests ask for.
TlsConfig tls_of(const crypto::GeneratedCertificate& c) { return TlsConfig{c.certificate_pem, c.private_key_pem}; }

// A one-shot latch usable from runtime tasks and the test thread alike.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  // The flag changes under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep through it.
  void open() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  // Returns at once if the latch is already open, since the predicate is checked before sleeping.
  // False means the limit passed, so a stuck server fails the test instead of hanging it.
  bool wait(std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return set; });
  }
};

// Largest body the upload route accepts; 1024 bytes pass and 1025 are refused.
constexpr std::size_t kLimit = 1024;
constexpr std::string_view kHello = "hello from the one handler\n";

// What handlers and test thread share. The handlers that need it capture the shared_ptr, so it
// lives as long as the router does. The counters are atomic because handlers run on runtime
// threads while the test reads them.
struct Shared {
  std::atomic<int> private_runs{0};
  std::atomic<std::size_t> upload_bytes_seen{0};
  Latch held_started;
  runtime::Notify release_held;
};

// Builds the one route tree used by the fixture. Routes not captured with the shared state are
// plain functions of the request; the others report through it what a client cannot see, such as
// whether a handler ran at all.
RouterPtr test_router(const std::shared_ptr<Shared>& sh) {
  Router root;
  root.push(Router("hello").get(handler_fn([](Request&, Response& res) -> Task<void> {
    res.set_body(std::string(kHello), "text/plain");
    co_return;
  })));
  // Answers one fact per line: version, peer address, each cookie header, then the query. Tests
  // search for text with its newlines so that a value must fill its whole line.
  root.push(Router("info").get(handler_fn([](Request& req, Response& res) -> Task<void> {
    std::string out = std::string(to_string(req.version())) + "\n";
    out += (req.peer_addr() ? req.peer_addr()->ip_string() : std::string("none")) + "\n";
    for (auto c : req.header_values("cookie")) out += "cookie:" + std::string(c) + "\n";
    out += "query:" + req.query() + "\n";
    res.set_text(std::move(out));
    co_return;
  })));
  // Reads at most kLimit bytes into memory. A request without a body source counts as an empty
  // body and gets "got 0".
  root.push(Router("upload").post(handler_fn([sh](Request& req, Response& res) -> Task<void> {
    auto src = req.take_body();
    std::string body;
    bool too_large = false;
    if (src) {
      auto r = co_await read_limited(*src, kLimit);
      if (r) {
        body = std::move(*r);
      } else {
        too_large = r.error().code == ErrorCode::body_too_large;
      }
    }
    if (too_large) {
      res.set_status(413);
      co_return;
    }
    // Reached only when the body was not over the limit, so a 413 adds nothing to the total.
    sh->upload_bytes_seen += body.size();
    res.set_text("got " + std::to_string(body.size()));
  })));
  root.push(Router("large").get(handler_fn([](Request&, Response& res) -> Task<void> {
    // 64 MiB is far more than socket buffers usually hold, so a client that stops reading leaves
    // the server with unsent data.
    res.set_body(std::string(64U << 20U, 'L'), "application/octet-stream");
    co_return;
  })));
  // Counts the body without storing it, so large uploads cost little memory. The loop ends on an
  // error as well as at the end of the body; a body cut short therefore shows as a smaller number
  // than was sent.
  root.push(Router("drain").post(handler_fn([](Request& req, Response& res) -> Task<void> {
    std::uint64_t n = 0;
    if (auto src = req.take_body()) {
      for (;;) {
        auto chunk = co_await src->next_chunk(1U << 16U);
        if (!chunk || !*chunk) break;
        n += (*chunk)->size();
      }
    }
    res.set_text(std::to_string(n));
  })));
  root.push(Router("held").get(handler_fn([sh](Request&, Response& res) -> Task<void> {
    auto n = sh->release_held.notified();
    // The waiter is registered before the latch opens. The test thread may call notify_one as soon
    // as it sees the latch, and that wake-up must find this waiter.
    n.enable();
    sh->held_started.open();
    co_await n;
    res.set_text("released");
  })));
  Router priv("private");
  // Stops every request below "private" with its own response, before the handler there is
  // reached.
  priv.gate(gate_fn([](Request&, Response& res) -> Task<GateDecision> {
    res.set_status(403);
    res.set_header("cache-control", "no-store");
    co_return GateDecision::stop;
  }));
  priv.push(Router("{name}").get(handler_fn([sh](Request&, Response& res) -> Task<void> {
    // Counts handler runs so a test can show that the gate prevented the call, not just that the
    // client saw a 403.
    ++sh->private_runs;
    res.set_text("secret");
    co_return;
  })));
  root.push(std::move(priv));
  return std::make_shared<const Router>(std::move(root));
}

class ServerTest : public ::testing::Test {
 protected:
  // Brings up a server on an ephemeral port and leaves it running as a runtime task. The first
  // configuration is queued before bind, which waits for one. The sender stays in the fixture,
  // which keeps the stream open and lets a test send further certificates.
  void start(const std::string& address = "[::]:0", ServerOptions options = {}) {
    cert1 = make_cert("first");
    auto [tx, rx] = runtime::mpsc::unbounded_channel<TlsConfig>();
    configs.emplace(std::move(tx));
    (void)configs->send(tls_of(cert1));
    auto bound = rt.block_on(Server::bind(address, channel_config_stream(std::move(rx)), test_router(shared), options));
    ASSERT_TRUE(bound) << bound.error().message;
    port = bound->local_port();
    control.emplace(bound->control());
    // Port and control are taken before this line because the server is moved away here. It
    // becomes a coroutine parameter, so the task's frame owns it while serve runs. The lambda
    // captures nothing, since the lambda object itself is gone before the task ends.
    serving.emplace(rt.spawn([](Server s) -> Task<Result<void>> { co_return co_await s.serve(); }(std::move(*bound))));
  }

  void TearDown() override {
    // Empty when start failed before setting it, or when the test has already joined the server
    // itself.
    if (!control) return;
    control->abort();
    // Waits for the serving task and demands two successes: the task ran to its end, and serve
    // returned no error. An abort counts as a normal stop.
    auto r = rt.block_on([](runtime::JoinHandle<Result<void>> h) -> Task<bool> {
      auto j = co_await h;
      co_return j.has_value() && j->has_value();
    }(std::move(*serving)));
    EXPECT_TRUE(r);
  }

  std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
  test_support::CommandResult curl(const std::vector<std::string>& extra) {
    // The -k flag accepts the self-signed certificate. Options in extra come later, and curl takes
    // the last --max-time, so a test can raise the 20 seconds.
    std::vector<std::string> argv{"curl", "-sk", "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_command(argv);
  }

  // Declared first, so destroyed last: the handles and channel sender below go away while the
  // runtime still exists. The server runs on its threads while the test thread blocks in curl.
  runtime::Runtime rt{runtime::Runtime::multi_thread(2)};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  crypto::GeneratedCertificate cert1;
  std::optional<runtime::mpsc::UnboundedSender<TlsConfig>> configs;
  std::optional<ServerControl> control;
  std::optional<runtime::JoinHandle<Result<void>>> serving;
  std::uint16_t port = 0;
};

// Written as they appear in a URL, where an IPv6 address needs brackets. Both reach the same
// dual-stack listener.
const char* kHosts[] = {"127.0.0.1", "[::1]"};

TEST_F(ServerTest, CurlH1H2AndNghttpGetTheSameBytes) {
  start();
  ASSERT_NE(port, 0);
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(curl({"--http1.1", url(host, "/hello")}).out, kHello);
    EXPECT_EQ(curl({"--http2", url(host, "/hello")}).out, kHello);
    auto ng = run_command({"nghttp", "-t", "20", url(host, "/hello")});
    EXPECT_EQ(ng.exit_code, 0);
    EXPECT_EQ(ng.out, kHello);
    auto v1 = curl({"--http1.1", url(host, "/info?a=%20b&c")}).out;
    auto v2 = curl({"--http2", url(host, "/info?a=%20b&c")}).out;
    EXPECT_TRUE(v1.starts_with("HTTP/1.1\n")) << v1;
    EXPECT_TRUE(v2.starts_with("HTTP/2\n")) << v2;
    // The query arrives raw: "%20" is not decoded and the valueless "c" is kept.
    EXPECT_NE(v1.find("query:a=%20b&c\n"), std::string::npos) << v1;
  }
}

// An answer still being sent is a request in progress: a download whose
// reader stalls for longer than the header timeout arrives whole on both
// protocols (curl writes into a pipe nobody reads for 2 s, so it stops
// reading the socket and the server's writes wait).
TEST_F(ServerTest, ADownloadLongerThanTheHeaderTimeoutArrivesWhole) {
  ServerOptions options;
  options.header_timeout = std::chrono::seconds(1);
  start("127.0.0.1:0", options);
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    // With pipefail a curl error becomes the exit code of the pipeline; otherwise wc would succeed
    // and hide it. The 2 second sleep is twice the 1 second header timeout.
    const std::string command = std::string("set -o pipefail; curl -sk --max-time 30 ") + protocol + " " +
                                url("127.0.0.1", "/large") + " | { sleep 2; wc -c; }";
    const auto got = run_command({"bash", "-c", command});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    // The count is 64 * 1048576 = 67108864, followed by the newline wc prints.
    EXPECT_EQ(got.out, std::to_string(64U << 20U) + "\n");
  }
}

// So is a request body that takes longer than the header timeout to come
// (4 MiB at 2 MiB/s: about twice the timeout).
TEST_F(ServerTest, AnUploadLongerThanTheHeaderTimeoutArrivesWhole) {
  ServerOptions options;
  options.header_timeout = std::chrono::seconds(1);
  start("127.0.0.1:0", options);
  test_support::ScratchDir dir("tavric-http-upload");
  const std::string body = dir.write("body", std::string(4U << 20U, 'U'));
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    const auto got = curl(
        {protocol, "--max-time", "30", "--limit-rate", "2M", "--data-binary", "@" + body, url("127.0.0.1", "/drain")});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, std::to_string(4U << 20U));
  }
}

TEST_F(ServerTest, PeerAddressOnDualStackAndIpv4Listeners) {
  start();
  // The IPv4 client shows up in mapped form because the listening socket is IPv6. The newlines on
  // both sides rule out a match inside a longer address.
  EXPECT_NE(curl({url("127.0.0.1", "/info")}).out.find("\n::ffff:127.0.0.1\n"), std::string::npos);
  EXPECT_NE(curl({url("[::1]", "/info")}).out.find("\n::1\n"), std::string::npos);
}

TEST_F(ServerTest, PeerAddressOnIpv4OnlyListener) {
  start("127.0.0.1:0");
  // An IPv4 listener reports the plain address, without the "::ffff:" prefix.
  EXPECT_NE(curl({"--http2", url("127.0.0.1", "/info")}).out.find("\n127.0.0.1\n"), std::string::npos);
}

TEST_F(ServerTest, GateAnswers403AndNoRouteIs404) {
  start();
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto r = curl({proto, "-i", url("127.0.0.1", "/private/x")});
    // The leading space ties the match to the status line, which reads "HTTP/1.1 403" or "HTTP/2
    // 403" depending on the protocol.
    EXPECT_NE(r.out.find(" 403"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cache-control: no-store"), std::string::npos) << r.out;
    // Discards the body and prints only the status, so the returned string is exactly the three
    // digits.
    auto code = [&](std::vector<std::string> a) {
      a.insert(a.begin(), {proto, "-o", "/dev/null", "-w", "%{http_code}"});
      return curl(a).out;
    };
    EXPECT_EQ(code({"-X", "POST", url("127.0.0.1", "/hello")}), "404");  // method mismatch
    EXPECT_EQ(code({url("127.0.0.1", "/nowhere")}), "404");
  }
  // Still zero after a request on each protocol: the gate answered both.
  EXPECT_EQ(shared->private_runs.load(), 0);
}

TEST_F(ServerTest, BodyLimitRefusesOneByteOver) {
  start();
  test_support::ScratchDir dir;
  auto at_limit = dir.write("at", std::string(kLimit, 'a'));
  auto over = dir.write("over", std::string(kLimit + 1, 'a'));
  auto huge = dir.write("huge", std::string(8 << 20, 'h'));
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // Posts a file to the upload route and returns the status alone. Extra options go before the
    // URL.
    auto post = [&](const std::string& file, std::vector<std::string> extra = {}) {
      std::vector<std::string> a{proto, "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + file};
      a.insert(a.end(), extra.begin(), extra.end());
      a.push_back(url("127.0.0.1", "/upload"));
      return curl(a).out;
    };
    EXPECT_EQ(post(at_limit), "200");
    EXPECT_EQ(post(over), "413");
    // Undeclared length: refused while streaming, long before 8 MiB arrive.
    EXPECT_EQ(post(huge, {"-H", "Transfer-Encoding: chunked"}), "413");
  }
  // Only the at-limit upload counts, once per protocol: 2 * 1024 = 2048 bytes.
  EXPECT_EQ(shared->upload_bytes_seen.load(), 2 * kLimit);
}

// A header block over the limit (16 KiB by default) is answered 431 on
// both protocols, with or without a body behind it; HTTP/2 answers on the
// stream rather than resetting it, and the next request is served.
TEST_F(ServerTest, OversizeHeaderBlockIs431OnBothProtocols) {
  start();
  test_support::ScratchDir dir;
  const auto body = dir.write("body", std::string(std::size_t{64} * 1024, 'b'));
  // 17,000 bytes of value already exceed the default limit of 16 * 1024 = 16,384, whatever the
  // other headers add.
  const std::string big = "X-Big: " + std::string(17'000, 'a');
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // Appends curl's exit code when it is not zero. A connection broken after the status was
    // received would then read "431 exit N" and fail the comparison.
    auto code = [&](std::vector<std::string> a) {
      a.insert(a.begin(), {proto, "-o", "/dev/null", "-w", "%{http_code}"});
      auto r = curl(a);
      return r.out + (r.exit_code == 0 ? "" : " exit " + std::to_string(r.exit_code));
    };
    EXPECT_EQ(code({"-H", big, url("127.0.0.1", "/hello")}), "431");
    EXPECT_EQ(code({"-H", big, "--data-binary", "@" + body, url("127.0.0.1", "/upload")}), "431");
    EXPECT_EQ(code({url("127.0.0.1", "/hello")}), "200");
  }
  // The oversize uploads were refused before their handler could count anything.
  EXPECT_EQ(shared->upload_bytes_seen.load(), 0);
}

TEST_F(ServerTest, RepeatedCookieHeadersArriveInOrder) {
  start();
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto out = curl({proto, "-H", "Cookie: a=1", "-H", "Cookie: tavric_session=abc", url("[::1]", "/info")}).out;
    EXPECT_NE(out.find("cookie:a=1\ncookie:tavric_session=abc\n"), std::string::npos) << out;
  }
}

// Returns the fingerprint line of the certificate a fresh handshake gets. The port is passed as an
// argument and becomes $0 in the script, and the empty standard input makes s_client quit after
// connecting.
std::string served_fingerprint(std::uint16_t port) {
  auto r = run_command({"sh", "-c",
                        "openssl s_client -connect 127.0.0.1:\"$0\" -servername localhost 2>/dev/null </dev/null"
                        " | openssl x509 -noout -fingerprint -sha256",
                        std::to_string(port)});
  return r.out;
}

// Uses the same openssl options as served_fingerprint, so the two output lines can be compared as
// text.
std::string file_fingerprint(const std::string& pem) {
  test_support::ScratchDir dir;
  auto f = dir.write("c.pem", pem);
  return run_command({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", f}).out;
}

TEST_F(ServerTest, NewCertificateServesNextHandshakeWithoutDroppingConnections) {
  start();
  const std::string fp1 = file_fingerprint(cert1.certificate_pem);
  // Without this, two failed commands would both give an empty string and compare equal.
  ASSERT_FALSE(fp1.empty());
  EXPECT_EQ(served_fingerprint(port), fp1);

  // A request held open across the swap.
  test_support::CommandResult held;
  std::thread t([&] { held = curl({"--http2", url("127.0.0.1", "/held")}); });
  ASSERT_TRUE(shared->held_started.wait());

  auto cert2 = make_cert("second");
  (void)configs->send(tls_of(cert2));
  const std::string fp2 = file_fingerprint(cert2.certificate_pem);
  // The swap is picked up by a task; poll the handshakes until it shows.
  std::string seen;
  // Each round starts new processes and makes a new handshake, which paces the loop; it gives up
  // after 200 rounds.
  for (int i = 0; i < 200 && (seen = served_fingerprint(port)) != fp2; ++i) {
  }
  EXPECT_EQ(seen, fp2);

  // A configuration that does not load is refused; the new one stays.
  (void)configs->send(TlsConfig{"not a certificate", "not a key"});
  EXPECT_EQ(served_fingerprint(port), fp2);

  // The held request began under the first certificate and must still complete after the swap.
  shared->release_held.notify_one();
  t.join();
  EXPECT_EQ(held.out, "released");
}

TEST_F(ServerTest, GracefulStopFinishesOpenRequestsThenServeReturns) {
  start();
  test_support::CommandResult held;
  std::thread t([&] { held = curl({"--http1.1", url("127.0.0.1", "/held")}); });
  ASSERT_TRUE(shared->held_started.wait());
  control->stop_graceful();
  // The listener is closed at once: a new connection is refused.
  auto refused = curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code}", url("127.0.0.1", "/hello")});
  // curl prints 000 when it got no HTTP response at all.
  EXPECT_EQ(refused.out, "000");
  // The held request is still open, so serve must not have returned yet.
  EXPECT_FALSE(serving->is_finished());
  shared->release_held.notify_one();
  t.join();
  EXPECT_EQ(held.out, "released");
  // Joins the server here because the test is about serve returning by itself. This uses up the
  // handle, so TearDown must not join it again.
  auto r = rt.block_on([](runtime::JoinHandle<Result<void>> h) -> Task<bool> {
    auto j = co_await h;
    co_return j.has_value() && j->has_value();
  }(std::move(*serving)));
  EXPECT_TRUE(r);
  control.reset();  // nothing left for TearDown to stop
}

TEST(ServerBind, FailsWhenTheStreamEndsFirstOrTheKeyDoesNotMatch) {
  runtime::Runtime rt = runtime::Runtime::multi_thread(1);
  auto router = std::make_shared<const Router>();
  auto [tx, rx] = runtime::mpsc::unbounded_channel<TlsConfig>();
  { auto gone = std::move(tx); }
  // The only sender was destroyed above without sending, so the stream ends before its first
  // configuration.
  auto r = rt.block_on(Server::bind("[::]:0", channel_config_stream(std::move(rx)), router));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_config);

  auto a = make_cert("a"), b = make_cert("b");
  // Both texts are well formed, but the key belongs to the other certificate.
  auto mismatched =
      rt.block_on(Server::bind("[::]:0", fixed_config_stream({a.certificate_pem, b.private_key_pem}), router));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().code, ErrorCode::invalid_config);

  // The certificate and key match here, so the failure can only come from the address.
  auto bad_addr = rt.block_on(Server::bind("nowhere:1", fixed_config_stream(tls_of(a)), router));
  ASSERT_FALSE(bad_addr);
  EXPECT_EQ(bad_addr.error().code, ErrorCode::bind_failed);
}

}  // namespace
}  // namespace platform::http
