#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "platform/crypto/x509.h"
#include "platform/quic/h3_frame.h"
#include "platform/quic/server.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"
#include "platform/runtime/runtime.h"

namespace platform::quic {
namespace {

using runtime::Task;
using testing::TestClient;

// What the scripted sessions below report to the test thread.
struct Observed {
  std::atomic<int> opened{0};
  std::atomic<int> open_failed{0};
  std::atomic<int> ack{-1};  // 1 acknowledged, 0 not
};

class WebTransportTest : public testing::ServedFixture {
 protected:
  void start(const std::function<Task<void>(Session, std::shared_ptr<Observed>)>& script) {
    serve(local_config(), [script, seen = seen_](Request req) -> Task<Response> {
      auto s = co_await upgrade_webtransport(req);
      if (s) co_await script(*s, seen);
      co_return Response{};
    });
  }

  std::shared_ptr<Observed> seen_ = std::make_shared<Observed>();
};

TEST_F(WebTransportTest, OpenUniWaitsForStreamCreditInsteadOfFailing) {
  constexpr int kStreams = 14;
  start([](Session s, std::shared_ptr<Observed> seen) -> Task<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto u = co_await s.open_uni();
      if (!u) {
        ++seen->open_failed;
        co_return;
      }
      (void)co_await u->write("unit");
      (void)u->finish();
      ++seen->opened;
    }
    (void)co_await s.accept_bi();  // hold the session open
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open_webtransport("/wt"));
  // The client grants 10 unidirectional streams; the server's control
  // stream takes one, so the session gets nine before it must wait.
  ASSERT_TRUE(c.run_until([&] { return c.peer_uni_streams().size() >= 10; }));
  EXPECT_EQ(seen_->open_failed.load(), 0);
  c.extend_uni_credit(kStreams);
  ASSERT_TRUE(c.run_until([&] { return seen_->opened.load() == kStreams; }));
  ASSERT_TRUE(c.run_until([&] { return c.peer_uni_streams().size() == kStreams + 1; }));
  std::string preamble;
  h3::append_varint(preamble, h3::stream_type::webtransport);
  h3::append_varint(preamble, 0);  // the CONNECT stream id of the first session
  // A stream's type can arrive before its payload: wait for every payload.
  const auto whole = [&] {
    int n = 0;
    for (std::int64_t id : c.peer_uni_streams()) n += c.stream(id).data == preamble + "unit" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(c.run_until([&] { return whole() == kStreams; }));
  for (std::int64_t id : c.peer_uni_streams()) {
    if (c.stream(id).data.starts_with(preamble)) {
      EXPECT_EQ(c.stream(id).data, preamble + "unit");
    }
  }
}

TEST_F(WebTransportTest, WaitAcknowledgedReportsAStoppedStream) {
  start([](Session s, std::shared_ptr<Observed> seen) -> Task<void> {
    auto u = co_await s.open_uni();
    if (!u) co_return;
    // More than the client's stream window, so the data cannot all be acknowledged.
    (void)co_await u->write(std::string(3 << 20, 'x'));
    (void)u->finish();
    seen->ack = (co_await u->wait_acknowledged()) == Acknowledgement::acknowledged ? 1 : 0;
    (void)co_await s.accept_bi();
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open_webtransport("/wt"));
  std::int64_t wt_stream = -1;
  ASSERT_TRUE(c.run_until([&] {
    for (std::int64_t id : c.peer_uni_streams())
      if (!c.stream(id).data.empty() && static_cast<std::uint8_t>(c.stream(id).data[0]) == 0x40) wt_stream = id;
    return wt_stream >= 0;
  }));
  c.stop_reading(wt_stream, webtransport_code_to_http3(3));
  ASSERT_TRUE(c.run_until([&] { return seen_->ack.load() >= 0; }));
  EXPECT_EQ(seen_->ack.load(), 0);
}

// Every byte the application reads goes back to the peer as connection
// credit: many streams through a window much smaller than their sum, each
// ended by the peer while the application waits to read it, all arrive.
TEST_F(WebTransportTest, ManyStreamsThroughASmallConnectionWindowAllArrive) {
  constexpr int kStreams = 150;
  constexpr std::size_t kBytes = 1000;  // one packet, with the FIN
  struct Reads {
    std::atomic<int> accepted{0};
    std::atomic<std::size_t> bytes{0};
  };
  auto reads = std::make_shared<Reads>();
  ServerConfig cfg = local_config();
  cfg.transport.connection_receive_window = std::uint64_t{64} * 1024;  // less than all streams together
  serve(std::move(cfg), [reads](Request req) -> Task<Response> {
    auto s = co_await upgrade_webtransport(req);
    if (!s) co_return Response{};
    for (;;) {
      auto u = co_await s->accept_uni();
      if (!u) break;
      ++reads->accepted;
      for (;;) {
        auto chunk = co_await u->read();
        if (!chunk || !*chunk) break;
        reads->bytes += (*chunk)->size();
      }
    }
    co_return Response{};
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  auto session = c.open_webtransport("/wt");
  ASSERT_TRUE(session);
  std::string preamble;
  h3::append_varint(preamble, h3::stream_type::webtransport);
  h3::append_varint(preamble, static_cast<std::uint64_t>(*session));
  for (int i = 0; i < kStreams; ++i) {
    const std::int64_t id = c.open_uni();
    ASSERT_GE(id, 0) << i;
    c.send(id, preamble, false);
    // The application waits in read() before the data and the FIN arrive.
    ASSERT_TRUE(c.run_until([&] { return reads->accepted.load() == i + 1; })) << i;
    c.send(id, std::string(kBytes, 'd'), true);
  }
  ASSERT_TRUE(c.run_until([&] { return reads->bytes.load() == kStreams * kBytes; }))
      << reads->bytes.load() << " of " << kStreams * kBytes << " bytes read";
}

// The bytes that open a WebTransport stream, preamble and the data that came
// with it, are given back to the peer as stream credit once: after the
// application read them, the peer may send one window, not more.
TEST_F(WebTransportTest, TheFirstBytesOfAStreamAreCreditedOnce) {
  constexpr std::uint64_t kWindow = 2048;
  constexpr std::size_t kBytes = 1100;  // one packet with the preamble, and over half the window
  auto read = std::make_shared<std::atomic<std::size_t>>(0);
  ServerConfig cfg = local_config();
  cfg.transport.stream_receive_window = kWindow;
  serve(std::move(cfg), [read](Request req) -> Task<Response> {
    auto s = co_await upgrade_webtransport(req);
    if (!s) co_return Response{};
    auto u = co_await s->accept_uni();
    if (!u) co_return Response{};
    auto chunk = co_await u->read();
    if (chunk && *chunk) *read = (*chunk)->size();
    (void)co_await s->accept_bi();  // hold the session open
    co_return Response{};
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  auto session = c.open_webtransport("/wt");
  ASSERT_TRUE(session);
  std::string preamble;
  h3::append_varint(preamble, h3::stream_type::webtransport);
  h3::append_varint(preamble, static_cast<std::uint64_t>(*session));
  const std::int64_t id = c.open_uni();
  c.send(id, preamble + std::string(kBytes, 'd'), false);
  ASSERT_TRUE(c.run_until([&] { return read->load() > 0; }));
  EXPECT_EQ(read->load(), kBytes);
  // Everything sent is consumed, so the peer may send one whole window again.
  ASSERT_TRUE(c.run_until([&] { return c.send_credit(id) >= kWindow; }));
  EXPECT_EQ(c.send_credit(id), kWindow);
}

// A browser that closes its tab drops its connection without a word (no
// CONNECTION_CLOSE, no FIN on the CONNECT stream): the host learns of it
// only from the idle timeout, and must say so rather than report a clean
// close by the peer.
TEST_F(WebTransportTest, APeerThatVanishesEndsItsSessionAsAnIdleTimeout) {
  auto reason = std::make_shared<std::promise<std::optional<CloseReason>>>();
  ServerConfig cfg = local_config();
  cfg.transport.idle_timeout = std::chrono::milliseconds(400);
  serve(std::move(cfg), [reason](Request req) -> Task<Response> {
    auto s = co_await upgrade_webtransport(req);
    if (s) {
      const Connection conn = s->connection();
      co_await conn.closed();
      reason->set_value(conn.close_reason());
    }
    co_return Response{};
  });
  auto seen = reason->get_future();
  {
    TestClient c(server_->local_port());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.open_webtransport("/wt"));
  }  // gone: its socket closed, nothing sent
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::optional<CloseReason> got = seen.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->by_peer);
  EXPECT_EQ(got->reason, "idle timeout");
}

// A peer that ends its session with a FIN on the CONNECT stream ends it for
// every stream of the session at once: a reader waiting on one learns it,
// and the stream is reset to the peer with WT_SESSION_GONE, long before the
// connection's idle timeout would have said anything.
TEST_F(WebTransportTest, ThePeersFinOnItsConnectStreamEndsTheSessionsStreams) {
  auto read_end = std::make_shared<std::promise<std::string>>();
  serve(local_config(), [read_end](Request req) -> Task<Response> {
    auto s = co_await upgrade_webtransport(req);
    if (!s) co_return Response{};
    auto accepted = co_await s->accept_bi();
    auto* bi = std::get_if<Session::BiStream>(&accepted);
    if (bi == nullptr) {
      read_end->set_value("no stream");
      co_return Response{};
    }
    for (;;) {
      auto chunk = co_await bi->recv.read();
      if (!chunk) {
        read_end->set_value(chunk.error().text);
        break;
      }
      if (!*chunk) {
        read_end->set_value("end of stream");
        break;
      }
    }
    co_return Response{};
  });
  auto ended = read_end->get_future();
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  const auto session = c.open_webtransport("/wt");
  ASSERT_TRUE(session);
  const std::int64_t stream = c.open_bidi();
  std::string preamble;
  h3::append_varint(preamble, h3::frame_type::webtransport_stream);
  h3::append_varint(preamble, static_cast<std::uint64_t>(*session));
  c.send(stream, preamble + "hello", false);
  ASSERT_TRUE(c.run_until([&] { return c.send_credit(stream) > 0; }));
  c.send(*session, "", true);  // the session's end, as a browser closing its page sends it
  // The host's FIN on the CONNECT stream may come in a packet after the reset: wait for both.
  ASSERT_TRUE(c.run_until(
      [&] {
        return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready && c.stream(stream).reset_code &&
               c.stream(*session).fin;
      },
      std::chrono::seconds(10)));
  // The reader learns it from the session's end, or from the peer's reset in
  // answer to the host's STOP_SENDING, whichever the host saw first.
  const std::string why = ended.get();
  EXPECT_TRUE(why == "The WebTransport session was ended by the peer." ||
              why == "The peer reset the stream (code " + std::to_string(0x170d7b68) + ").")
      << why;
  EXPECT_EQ(c.stream(stream).reset_code, std::optional<std::uint64_t>(0x170d7b68));
  EXPECT_TRUE(c.stream(*session).fin) << "the host finishes its side of the CONNECT stream";
}

// A session the host closes reaches the peer as its close capsule first; the
// session's other streams are reset and stopped only once the peer has the
// capsule. A peer that saw the resets first (a browser tears its page's
// streams down on each) would report the session as lost instead of closed
// with its code and reason.
TEST_F(WebTransportTest, ClosingASessionSendsItsCapsuleBeforeResettingItsStreams) {
  auto late_write = std::make_shared<std::promise<std::string>>();
  serve(local_config(), [late_write](Request req) -> Task<Response> {
    auto s = co_await upgrade_webtransport(req);
    if (!s) co_return Response{};
    auto accepted = co_await s->accept_bi();
    auto* bi = std::get_if<Session::BiStream>(&accepted);
    if (bi == nullptr) {
      late_write->set_value("no stream");
      co_return Response{};
    }
    (void)co_await bi->recv.read();
    s->close(42, "bye from server");
    // The session is over for the application at once, whatever is still on its way to the peer.
    auto w = co_await bi->send.write("too late");
    late_write->set_value(w ? "written" : w.error().text);
    co_return Response{};
  });
  auto late = late_write->get_future();
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  const auto session = c.open_webtransport("/wt");
  ASSERT_TRUE(session);
  const std::int64_t stream = c.open_bidi();
  std::string preamble;
  h3::append_varint(preamble, h3::frame_type::webtransport_stream);
  h3::append_varint(preamble, static_cast<std::uint64_t>(*session));
  c.send(stream, preamble + "close please", false);
  ASSERT_TRUE(
      c.run_until([&] { return c.stream(*session).fin && c.stream(stream).reset_code; }, std::chrono::seconds(10)));
  std::string payload{0, 0, 0, 42};
  payload += "bye from server";
  std::string capsule;
  h3::append_varint(capsule, 0x2843);
  h3::append_varint(capsule, payload.size());
  capsule += payload;
  std::string frame;
  h3::append_frame(frame, h3::frame_type::data, capsule);
  EXPECT_TRUE(c.stream(*session).data.ends_with(frame)) << "the close capsule ends the CONNECT stream";
  EXPECT_LT(c.stream(*session).data_order, c.stream(stream).reset_order)
      << "the session's stream was reset before the peer had the close capsule";
  EXPECT_EQ(c.stream(stream).reset_code, std::optional<std::uint64_t>(webtransport_code_to_http3(0)));
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(late.get(), "The stream can no longer be written to.");
}

TEST_F(WebTransportTest, UpgradeRefusesAPlainRequest) {
  Request plain;
  plain.method = "GET";
  auto r = rt_.block_on(
      [](Request req) -> Task<std::expected<Session, Error>> { co_return co_await upgrade_webtransport(req); }(plain));
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error().text, "The request is not a CONNECT.");
}

}  // namespace
}  // namespace platform::quic
