// Hostile peers: each case must end its own connection with an error while
// the server keeps serving everyone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/crypto/x509.h"
#include "platform/http/server.h"
#include "platform/runtime/runtime.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using runtime::Task;
using Clock = std::chrono::steady_clock;

// A blocking TLS client that says exactly the bytes a test gives it.
class RawTls {
 public:
  ~RawTls() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool tcp_connect(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  bool connect(std::uint16_t port, const std::string& alpn = "http/1.1") {
    if (!tcp_connect(port)) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  bool send_raw(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }

  // Reads until the server closes (true) or `limit` passes (false). Every
  // `step` without data, `on_quiet` runs (a trickling test sends a byte).
  bool read_until_close(std::string& out, std::chrono::milliseconds limit, std::function<void()> on_quiet = {},
                        std::chrono::milliseconds step = 50ms) {
    const auto end = Clock::now() + limit;
    char buf[16384];
    while (Clock::now() < end) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(step.count())) == 0) {
          if (on_quiet) on_quiet();
          continue;
        }
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return true;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Closes the socket without a TLS close_notify, with a TCP reset.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// Frame types the server sent, in order.
std::vector<int> frame_types(std::string_view bytes) {
  std::vector<int> out;
  while (bytes.size() >= 9) {
    std::size_t len = (static_cast<unsigned char>(bytes[0]) << 16) | (static_cast<unsigned char>(bytes[1]) << 8) |
                      static_cast<unsigned char>(bytes[2]);
    out.push_back(static_cast<unsigned char>(bytes[3]));
    if (bytes.size() < 9 + len) break;
    bytes.remove_prefix(9 + len);
  }
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the server may close before a hostile write ends
    crypto::CertificateRequest req;
    req.common_name = "hostile";
    req.ip_addresses = {"127.0.0.1"};
    req.not_before = std::chrono::system_clock::now() - 1h;
    req.not_after = std::chrono::system_clock::now() + 1h;
    auto cert = crypto::generate_self_signed_certificate(req);
    ASSERT_TRUE(cert);
    Router root;
    root.push(Router("hello").get(handler_fn([](Request&, Response& res) -> Task<void> {
      res.set_text("hello");
      co_return;
    })));
    ServerOptions opt;
    // Long enough that a well-behaved client on a loaded machine is never cut
    // off, short enough that the trickle tests end quickly.
    opt.header_timeout = 2s;
    opt.idle_timeout = 5s;
    opt.handshake_timeout = 5s;
    opt.max_header_bytes = 8 * 1024;
    auto bound =
        rt.block_on(Server::bind("127.0.0.1:0", fixed_config_stream({cert->certificate_pem, cert->private_key_pem}),
                                 std::make_shared<const Router>(std::move(root)), opt));
    ASSERT_TRUE(bound);
    port = bound->local_port();
    control.emplace(bound->control());
    serving.emplace(rt.spawn([](Server s) -> Task<Result<void>> { co_return co_await s.serve(); }(std::move(*bound))));
  }
  void TearDown() override {
    control->abort();
    rt.block_on([](runtime::JoinHandle<Result<void>> h) -> Task<void> { (void)co_await h; }(std::move(*serving)));
  }

  // A well-behaved client on a new connection still gets its answer.
  void expect_still_serving() {
    RawTls ok;
    ASSERT_TRUE(ok.connect(port));
    ASSERT_TRUE(ok.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string out;
    EXPECT_TRUE(ok.read_until_close(out, 15s));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nhello")) << out;
  }

  runtime::Runtime rt{runtime::Runtime::multi_thread(2)};
  std::uint16_t port = 0;
  std::optional<ServerControl> control;
  std::optional<runtime::JoinHandle<Result<void>>> serving;
};

TEST_F(HostileTest, MalformedRequestHeadsGetAnErrorAndAClose) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"space in a name", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", "400"},
      {"control byte in a name", "GET /hello HTTP/1.1\r\nHost: x\r\nX\x01Y: v\r\n\r\n", "400"},
      {"NUL in a value", "GET /hello HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, "400"},
      {"bad method", "G(T /hello HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"bad version", "GET /hello HTTP/9.Z\r\nHost: x\r\n\r\n", "400"},
      {"two content lengths", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400"},
      {"oversize head", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTls t;
    ASSERT_TRUE(t.connect(port));
    t.send(c.bytes);
    std::string out;
    EXPECT_TRUE(t.read_until_close(out, 15s));
    EXPECT_TRUE(out.starts_with(std::string("HTTP/1.1 ") + c.status)) << out;
  }
  expect_still_serving();
}

TEST_F(HostileTest, Http2ProtocolErrorsEndWithGoaway) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // DATA on stream 0.
      {"data on stream 0",
       std::string(kPreface) + kEmptySettings + std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10)},
      // SETTINGS with a length that is not a multiple of six.
      {"bad settings length", std::string(kPreface) + std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00xxxxx", 14)},
      // A HEADERS block of garbage HPACK on stream 1.
      {"bad hpack", std::string(kPreface) + kEmptySettings +
                        std::string("\x00\x00\x04\x01\x05\x00\x00\x00\x01\xff\xff\xff\xff", 13)},
      // Not a preface at all.
      {"no preface", std::string("GET / HTTP/1.1\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTls t;
    ASSERT_TRUE(t.connect(port, "h2"));
    ASSERT_EQ(t.alpn(), "h2");
    t.send(c.bytes);
    std::string out;
    EXPECT_TRUE(t.read_until_close(out, 15s));
    auto types = frame_types(out);
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no GOAWAY";
  }
  expect_still_serving();
}

TEST_F(HostileTest, TricklingHeadIsCutOffAtTheHeaderTimeout) {
  RawTls h1;
  ASSERT_TRUE(h1.connect(port));
  h1.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  std::string out;
  const auto started = Clock::now();
  // One byte per quiet step, for far longer than the header timeout.
  EXPECT_TRUE(h1.read_until_close(out, 20s, [&] { h1.send("a"); }));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(out.find("200 OK"), std::string::npos);

  RawTls h2;
  ASSERT_TRUE(h2.connect(port, "h2"));
  const std::string ping = std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + "12345678";
  h2.send(std::string(kPreface) + kEmptySettings + ping);
  std::string out2;
  // Valid PING frames keep bytes flowing, but no request ever starts.
  const auto started2 = Clock::now();
  EXPECT_TRUE(h2.read_until_close(out2, 20s, [&] { h2.send(ping); }));
  EXPECT_LT(Clock::now() - started2, 10s);
  auto types = frame_types(out2);
  EXPECT_NE(std::find(types.begin(), types.end(), 6), types.end()) << "pings were answered";
  EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no GOAWAY";
  expect_still_serving();
}

TEST_F(HostileTest, AbruptClosesEndOnlyTheirConnection) {
  {  // half a ClientHello, then gone
    RawTls t;
    ASSERT_TRUE(t.tcp_connect(port));
    t.send_raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    t.reset();
  }
  {  // half a request, then a reset without close_notify
    RawTls t;
    ASSERT_TRUE(t.connect(port));
    t.send("GET /hel");
    t.reset();
  }
  {  // a POST body cut short
    RawTls t;
    ASSERT_TRUE(t.connect(port));
    t.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    t.reset();
  }
  {  // HTTP/2 mid-stream
    RawTls t;
    ASSERT_TRUE(t.connect(port, "h2"));
    t.send(std::string(kPreface) + kEmptySettings);
    t.reset();
  }
  {  // a handshake that never starts: the handshake timeout frees it
    RawTls t;
    ASSERT_TRUE(t.tcp_connect(port));
    expect_still_serving();
  }
  expect_still_serving();
}

}  // namespace
}  // namespace platform::http
