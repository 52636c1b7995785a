#include "platform/quic/internal/stream_ops.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/internal/callbacks.h"

namespace platform::quic::internal {
namespace {

// WebTransport streams that arrive before their session is accepted wait,
// up to a bound; past it they are refused and leave nothing behind.
TEST(PendingWebTransportStreams, AreBoundedAndRefusedOnesLeaveNoTrace) {
  auto c = std::make_shared<Conn>();  // no QUIC connection: only the bookkeeping
  std::int64_t next_id = 2;           // client-initiated unidirectional ids
  auto arrive = [&](std::uint64_t session) {
    auto s = new_stream(*c, next_id, false);
    next_id += 4;
    s->kind = Kind::wt;
    s->session_id = session;
    attach_wt_stream(*c, s);
    return s;
  };
  for (std::size_t i = 0; i < kMaxPendingWtStreams; ++i) EXPECT_FALSE(arrive(4)->recv_stopped);
  // Each refused stream names a session never seen before.
  for (std::uint64_t session = 8; session < 8 + 4 * 1000; session += 4) {
    auto s = arrive(session);
    EXPECT_TRUE(s->recv_stopped);
    EXPECT_TRUE(s->send_ended);
  }
  ASSERT_EQ(c->pending_wt.size(), 1u);
  EXPECT_EQ(c->pending_wt.at(4).size(), kMaxPendingWtStreams);
}

// A reset stream's bytes stay where the library was handed them until the
// stream closes (it may still copy them into a packet), and go then.
TEST(StreamReset, KeepsTheBytesHandedToTheLibraryUntilTheStreamCloses) {
  auto c = std::make_shared<Conn>();  // no QUIC connection: only the bookkeeping
  auto s = new_stream(*c, 3, true);
  queue_send(*c, *s, std::string(1000, 'x'));
  std::array<ngtcp2_vec, 4> iov{};
  const auto gathered = s->gather(iov);
  ASSERT_EQ(gathered.count, 1u);
  const std::uint8_t* handed = iov[0].base;
  s->record_sent(600, false);

  reset_stream(*c, *s, 0);
  EXPECT_TRUE(s->send_ended);
  EXPECT_EQ(c->unacked, 0u);
  ASSERT_FALSE(s->chunks.empty());
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(s->chunks.front().data()), handed);

  finish_stream_state(*c, *s, false);
  EXPECT_TRUE(s->chunks.empty());
}

// A stream whose send side ends early (reset here, refused) leaves the
// connection's count once: the acknowledgements that still come for what it
// sent before, and its close, take nothing off that belongs to another
// stream, and a stream refused with bytes queued does not hold them on it.
TEST(StreamSendSideEnd, SettlesTheConnectionsCountOnce) {
  ngtcp2_callbacks cb{};
  set_callbacks(cb);
  struct Case {
    const char* name;
    std::function<void(Conn&, StreamState&)> end;
  };
  const std::array<Case, 3> cases{{
      {"reset here", [](Conn& c, StreamState& s) { reset_stream(c, s, 0); }},
      {"refused", [](Conn& c, StreamState& s) { reject_stream(c, s, h3::ErrorCode::request_rejected); }},
      {"reset twice, then refused",
       [](Conn& c, StreamState& s) {
         reset_stream(c, s, 0);
         reset_stream(c, s, 0);
         reject_stream(c, s, h3::ErrorCode::request_rejected);
       }},
  }};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = std::make_shared<Conn>();  // no QUIC connection: only the bookkeeping
    auto s = new_stream(*c, 3, true);
    auto other = new_stream(*c, 7, true);
    queue_send(*c, *s, std::string(1000, 'x'));
    queue_send(*c, *other, std::string(500, 'y'));
    std::array<ngtcp2_vec, 4> iov{};
    (void)s->gather(iov);
    s->record_sent(600, false);
    cb.acked_stream_data_offset(nullptr, 3, 0, 100, c.get(), nullptr);
    ASSERT_EQ(c->unacked, 1400u);

    k.end(*c, *s);
    EXPECT_TRUE(s->send_ended);
    EXPECT_EQ(c->unacked, 500u) << "only the other stream's bytes are counted";
    cb.acked_stream_data_offset(nullptr, 3, 100, 500, c.get(), nullptr);
    EXPECT_EQ(c->unacked, 500u) << "its late acknowledgements";
    finish_stream_state(*c, *s, false);
    EXPECT_EQ(c->unacked, 500u) << "its close";
    EXPECT_FALSE(s->send_ok_end);

    cb.acked_stream_data_offset(nullptr, 7, 0, 200, c.get(), nullptr);
    EXPECT_EQ(c->unacked, 300u) << "the other stream's own acknowledgements still count";
  }
}

}  // namespace
}  // namespace platform::quic::internal
