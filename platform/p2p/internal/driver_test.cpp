// The driver's stream bookkeeping when a send side is given up, without a
// library connection: only what the callbacks and a reset keep and count.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/p2p/internal/core.h"

namespace platform::p2p::internal {
namespace {

std::shared_ptr<Stream> stream_with(Conn& c, std::int64_t id, std::size_t bytes) {
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->local = true;
  s->bidi = true;
  s->append(std::string(bytes, 'x'));
  c.unacked += bytes;
  c.streams[id] = s;
  return s;
}

// A stream reset here or stopped by the peer keeps the bytes the library was
// handed (it may still copy them into a packet until the stream closes);
// they leave the connection's count once, so the acknowledgements that still
// come for them do not take another stream's bytes off it.
TEST(StreamReset, KeepsTheBytesHandedToTheLibraryUntilTheStreamCloses) {
  for (const bool by_peer : {true, false}) {
    SCOPED_TRACE(by_peer ? "stopped by the peer" : "reset here");
    auto c = std::make_shared<Conn>(SecretKey::generate().value().public_id());
    auto s = stream_with(*c, 0, 1000);
    (void)stream_with(*c, 4, 500);
    std::array<ngtcp2_vec, 4> iov{};
    ASSERT_EQ(s->gather(iov).count, 1u);
    const std::uint8_t* handed = iov[0].base;
    s->record_sent(600, false);

    if (by_peer) {
      c->on_stop_sending(0, 9);
      EXPECT_EQ(s->stop_code, 9u);
    } else {
      s->reset = true;
      end_send_side(*c, *s);
    }
    EXPECT_TRUE(s->send_ended);
    EXPECT_FALSE(s->can_send_now());
    EXPECT_EQ(c->unacked, 500u) << "only the other stream's bytes are counted";
    ASSERT_FALSE(s->chunks.empty());
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(s->chunks.front().data()), handed);

    c->on_acked(0, 0, 600);
    EXPECT_EQ(c->unacked, 500u);
    end_send_side(*c, *s);  // a second give-up counts nothing again
    EXPECT_EQ(c->unacked, 500u);
  }
}

}  // namespace
}  // namespace platform::p2p::internal
