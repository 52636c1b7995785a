#include "platform/quic/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/x509.h"
#include "platform/quic/h3_frame.h"
#include "platform/quic/qpack.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"
#include "platform/runtime/runtime.h"

namespace platform::quic {
namespace {

using runtime::Task;
using testing::TestClient;

std::string frame(std::uint64_t type, const std::string& payload) {
  std::string out;
  h3::append_frame(out, type, payload);
  return out;
}

std::string headers(const qpack::Fields& f) { return frame(h3::frame_type::headers, qpack::encode(f)); }

constexpr auto code = [](h3::ErrorCode c) { return static_cast<std::uint64_t>(c); };

class QuicServerTest : public testing::ServedFixture {
 protected:
  void SetUp() override {
    ServerConfig cfg = local_config();
    cfg.transport.max_field_section_size = 4096;
    serve(std::move(cfg), [](Request req) -> Task<Response> {
      Response r;
      r.body = "hello " + req.path;
      co_return r;
    });
  }
};

TEST_F(QuicServerTest, AnswersARequest) {
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  EXPECT_EQ(c.get("/a"), "200");
}

// One connection carries more requests over its life than the stream
// limit lets it have open at once: each answered request's stream is given
// back to the client.
TEST_F(QuicServerTest, AConnectionOutlivesItsStreamLimitInRequests) {
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  const int requests = static_cast<int>(ServerConfig().transport.max_streams_bidi) + 20;
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(c.run_until([&] { return c.bidi_streams_left() > 0; }))
        << "no stream credit after " << i << " requests";
    ASSERT_EQ(c.get("/r" + std::to_string(i)), "200") << "request " << i;
  }
}

// A request whose body never ends is still waiting on its stream when the
// connection goes; the waiting request must not keep the connection (and the
// server behind it) alive. LeakSanitizer fails this test if it does.
TEST_F(QuicServerTest, ARequestStillWaitingForItsBodyIsReleasedWithItsConnection) {
  {
    TestClient c(server_->local_port());
    ASSERT_TRUE(c.connect());
    const std::int64_t id = c.open_bidi();
    const qpack::Fields post{
        {":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/slow"}};
    c.send(id, headers(post) + frame(h3::frame_type::data, "part"), false);
    // Something the server answers on the same connection, so the waiting
    // request is known to have arrived first.
    EXPECT_EQ(c.get("/after"), "200");
  }
  // The client went away with the request still open: the server's
  // connection ends by its idle time-out or at stop, either way with the
  // request never dispatched.
  server_->stop();
}

// A zero-length UDP datagram (anyone can send one) is dropped; the server
// answers the next request as before.
TEST_F(QuicServerTest, AnEmptyDatagramIsDroppedAndTheServerServesOn) {
  const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_->local_port());
  ASSERT_EQ(::sendto(raw, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ::close(raw);
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  EXPECT_EQ(c.get("/after-empty"), "200");
}

// Stream-level faults close only the stream; the connection serves on.
TEST_F(QuicServerTest, HostileRequestStreamsAreResetAndTheConnectionServesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"oversize header block", frame(h3::frame_type::headers, std::string(8000, 'x')),
       code(h3::ErrorCode::excessive_load)},
      {"CONNECT without :protocol but with :path",
       headers({{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/wt"}}),
       code(h3::ErrorCode::message_error)},
      {"missing :method", headers({{":scheme", "https"}, {":path", "/"}}), code(h3::ErrorCode::message_error)},
      {"upper-case field name", headers({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"X-Bad", "1"}}),
       code(h3::ErrorCode::message_error)},
  };
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  for (const auto& tc : cases) {
    const std::int64_t id = c.open_bidi();
    c.send(id, tc.bytes, true);
    ASSERT_TRUE(c.run_until([&] { return c.stream(id).reset_code.has_value(); })) << tc.name;
    EXPECT_EQ(c.stream(id).reset_code, tc.expected) << tc.name;
    EXPECT_FALSE(c.closed()) << tc.name;
    EXPECT_EQ(c.get("/after"), "200") << tc.name;
  }
}

TEST_F(QuicServerTest, UnknownUniStreamTypeIsRefusedAndTheConnectionServesOn) {
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  const std::int64_t id = c.open_uni();
  std::string bytes;
  h3::append_varint(bytes, 0x21);  // reserved (grease) stream type
  c.send(id, bytes + "junk", false);
  // The server's STOP_SENDING makes the client's stack reset the stream with its code.
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).close_code.has_value(); }));
  EXPECT_EQ(*c.stream(id).close_code, code(h3::ErrorCode::stream_creation_error));
  EXPECT_EQ(c.get("/"), "200");
}

// Connection-level faults close the connection with the right code; the
// server still takes new connections.
TEST_F(QuicServerTest, ConnectionErrorsCloseWithTheRightCode) {
  struct Case {
    const char* name;
    bool control;  // on a control stream instead of a request stream
    std::string bytes;
    std::uint64_t expected;
  };
  std::string control_prefix;
  h3::append_varint(control_prefix, h3::stream_type::control);
  const Case cases[] = {
      {"HTTP/2 PRIORITY frame", false, frame(0x02, "ab"), code(h3::ErrorCode::frame_unexpected)},
      {"DATA before HEADERS", false, frame(h3::frame_type::data, "body"), code(h3::ErrorCode::frame_unexpected)},
      {"SETTINGS on a request stream", false, frame(h3::frame_type::settings, ""),
       code(h3::ErrorCode::frame_unexpected)},
      {"undecodable header block", false, frame(h3::frame_type::headers, std::string("\x02\x00\x80", 3)),
       code(h3::ErrorCode::qpack_decompression_failed)},
      {"control stream without SETTINGS", true, frame(h3::frame_type::goaway, std::string(1, '\0')),
       code(h3::ErrorCode::missing_settings)},
      {"malformed SETTINGS", true, frame(h3::frame_type::settings, std::string("\x01\x00\x01\x00", 4)),
       code(h3::ErrorCode::settings_error)},
  };
  for (const auto& tc : cases) {
    TestClient c(server_->local_port());
    ASSERT_TRUE(c.connect()) << tc.name;
    const std::int64_t id = tc.control ? c.open_uni() : c.open_bidi();
    c.send(id, (tc.control ? control_prefix : std::string()) + tc.bytes, false);
    ASSERT_TRUE(c.run_until([&] { return c.closed(); })) << tc.name;
    EXPECT_EQ(c.close_code(), tc.expected) << tc.name;

    TestClient next(server_->local_port());
    ASSERT_TRUE(next.connect()) << tc.name;
    EXPECT_EQ(next.get("/"), "200") << tc.name;
  }
}

// A CONNECT this server does not serve is answered 501 even when the peer
// ends the stream with the request itself.
TEST_F(QuicServerTest, PlainConnectEndedByThePeerStillGetsItsAnswer) {
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  const std::int64_t id = c.open_bidi();
  c.send(id, headers({{":method", "CONNECT"}, {":authority", "localhost"}}), true);
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).fin || c.stream(id).reset_code.has_value(); }));
  EXPECT_FALSE(c.stream(id).reset_code.has_value());
  EXPECT_EQ(c.stream(id).data, headers({{":status", "501"}}));
  EXPECT_EQ(c.get("/after"), "200");
}

// The driver runs while its task does: a cancelled serve() leaves no pass
// behind (a request goes unanswered), and serving again picks up the same
// connections, what arrived meanwhile and the handles' wake-ups.
TEST_F(QuicServerTest, ServingEndsWithItsTaskAndResumesWhenServedAgain) {
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  ASSERT_EQ(c.get("/before"), "200");

  serving_->abort();
  const bool cancelled = rt_.block_on([](runtime::JoinHandle<void> h) -> Task<bool> {
    auto r = co_await h;
    co_return !r && r.error().is_cancelled();
  }(std::move(*serving_)));
  serving_.reset();
  EXPECT_TRUE(cancelled);

  const std::int64_t id = c.open_bidi();
  c.send(id, headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/meanwhile"}}),
         true);
  const auto answered = [&] { return c.stream(id).fin || c.stream(id).reset_code.has_value(); };
  EXPECT_FALSE(c.run_until(answered, std::chrono::milliseconds(300)));

  serving_.emplace(rt_.spawn(server_->serve()));
  ASSERT_TRUE(c.run_until(answered));
  EXPECT_FALSE(c.stream(id).reset_code.has_value());
  EXPECT_TRUE(c.stream(id).data.ends_with("hello /meanwhile"));
  EXPECT_EQ(c.get("/after"), "200");
  TestClient fresh(server_->local_port());
  ASSERT_TRUE(fresh.connect());
  EXPECT_EQ(fresh.get("/fresh"), "200");
}

class QuicServerBodyLimitTest : public testing::ServedFixture {
 protected:
  void SetUp() override {
    ServerConfig cfg = local_config();
    cfg.transport.max_request_body = 16;
    serve(std::move(cfg), [this](Request req) -> Task<Response> {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(req.path);
      }
      co_return Response{};
    });
  }

  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A request refused for its size never reaches the handler, even when the
// refused body and the end of the stream arrive together.
TEST_F(QuicServerBodyLimitTest, OversizeBodyIsRefusedAndNeverHandled) {
  const qpack::Fields post{{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/big"}};
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  const std::int64_t id = c.open_bidi();
  c.send(id, headers(post) + frame(h3::frame_type::data, std::string(17, 'x')), true);
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).reset_code.has_value(); }));
  EXPECT_EQ(c.stream(id).reset_code, code(h3::ErrorCode::excessive_load));
  EXPECT_EQ(c.get("/after"), "200");
  // The refused request was read before /after was even sent.
  EXPECT_EQ(seen(), std::vector<std::string>{"/after"});
}

}  // namespace
}  // namespace platform::quic
