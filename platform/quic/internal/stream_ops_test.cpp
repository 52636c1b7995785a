#include "platform/quic/internal/stream_ops.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace platform::quic::internal
