#include "platform/quic/transport/send_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace platform::quic::transport {
namespace {

std::string joined(std::span<const ngtcp2_vec> iov) {
  std::string out;
  for (const auto& v : iov) out.append(reinterpret_cast<const char*>(v.base), v.len);
  return out;
}

// A packet takes part of a chunk, then the rest: the next gather starts
// where the last packet stopped, inside a chunk, and the FIN goes only with
// the last byte.
TEST(SendBuffer, GatherResumesInsideAChunkAndTheFinGoesWithTheLastByte) {
  SendBuffer b;
  b.append("hello ");
  b.append("world");
  b.fin_requested = true;
  std::array<ngtcp2_vec, 16> iov;

  auto g = b.gather(iov);
  ASSERT_EQ(g.count, 2u);
  EXPECT_EQ(joined(std::span(iov.data(), g.count)), "hello world");
  EXPECT_TRUE(g.fin);
  b.record_sent(8, false);  // "hello wo" went, without the FIN
  EXPECT_FALSE(b.fin_sent);

  g = b.gather(iov);
  ASSERT_EQ(g.count, 1u);
  EXPECT_EQ(joined(std::span(iov.data(), g.count)), "rld");
  EXPECT_TRUE(g.fin);
  b.record_sent(2, true);  // the FIN was offered, but a byte is left
  EXPECT_FALSE(b.fin_sent);
  b.record_sent(1, true);
  EXPECT_TRUE(b.fin_sent);
  EXPECT_FALSE(b.has_unsent());
}

// With fewer vectors than chunks the gather stops at the last vector and
// claims no FIN, since bytes are left behind.
TEST(SendBuffer, AFullVectorListClaimsNoFin) {
  SendBuffer b;
  for (int i = 0; i < 3; ++i) b.append(std::string(4, static_cast<char>('a' + i)));
  b.fin_requested = true;
  std::array<ngtcp2_vec, 2> iov;
  auto g = b.gather(iov);
  EXPECT_EQ(g.count, 2u);
  EXPECT_EQ(joined(iov), "aaaabbbb");
  EXPECT_FALSE(g.fin);
}

// Acknowledgements free only whole chunks, count only new bytes (a repeat
// or an older range adds nothing), and gathering after them still starts
// at the unsent offset.
TEST(SendBuffer, AcknowledgedChunksAreReleasedWholeAndCountedOnce) {
  SendBuffer b;
  b.append("0123");
  b.append("4567");
  b.append("89");
  b.record_sent(10, false);
  std::vector<std::string> released;
  auto release = [&](std::string&& s) { released.push_back(std::move(s)); };

  EXPECT_EQ(b.acknowledge(0, 6, release), 6u);
  EXPECT_EQ(released, std::vector<std::string>{"0123"});
  EXPECT_EQ(b.chunks_base, 4u);
  EXPECT_EQ(b.acknowledge(0, 6, release), 0u);
  EXPECT_EQ(b.acknowledge(2, 2, release), 0u);
  EXPECT_EQ(b.acknowledge(6, 4, release), 4u);
  EXPECT_EQ(released, (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_TRUE(b.chunks.empty());
  EXPECT_EQ(b.chunks_base, 10u);

  b.append("ab");
  std::array<ngtcp2_vec, 4> iov;
  auto g = b.gather(iov);
  EXPECT_EQ(joined(std::span(iov.data(), g.count)), "ab");
}

// Many small chunks, sent a few bytes at a time and acknowledged out of
// step with the sends: every gather starts exactly at the first unsent
// byte, whatever was acknowledged and freed meanwhile.
TEST(SendBuffer, GatherFollowsSendsAndAcknowledgementsOverManySmallChunks) {
  SendBuffer b;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    std::string chunk(static_cast<std::size_t>(1 + i % 7), static_cast<char>('a' + i % 26));
    stream += chunk;
    b.append(chunk);
  }
  b.fin_requested = true;
  std::array<ngtcp2_vec, 4> iov;
  std::uint64_t step = 0;
  auto release = [](std::string&&) {};
  while (!b.fin_sent) {
    auto g = b.gather(iov);
    const std::string got = joined(std::span(iov.data(), g.count));
    ASSERT_FALSE(got.empty() && !g.fin);
    ASSERT_EQ(got, stream.substr(b.sent, got.size())) << "at " << b.sent;
    const std::size_t take = std::min<std::size_t>(got.size(), 1 + step++ % 5);
    b.record_sent(static_cast<ngtcp2_ssize>(take), g.fin && take == got.size());
    if (step % 3 == 0) b.acknowledge(0, b.sent - step % 4 > b.acked ? b.sent - step % 4 : b.acked, release);
  }
  EXPECT_EQ(b.sent, stream.size());
  b.acknowledge(0, b.sent, release);
  EXPECT_TRUE(b.chunks.empty());
}

struct Stream : SendBuffer {
  std::int64_t id = 0;
  bool can_send_now() const { return can_send(); }
};

// Higher priority first; among equals the one that sent least recently
// (or the lowest id without fairness); blocked, ended and skipped streams
// are passed over.
TEST(PickStream, PriorityThenRoundRobinOrLowestId) {
  std::map<std::int64_t, std::unique_ptr<Stream>> streams;
  for (std::int64_t id : {0, 4, 8, 12}) {
    auto s = std::make_unique<Stream>();
    s->id = id;
    s->append("x");
    streams[id] = std::move(s);
  }
  streams[0]->rr_seq = 5;
  streams[4]->rr_seq = 2;
  streams[8]->rr_seq = 2;
  streams[12]->blocked = true;
  const std::vector<std::int64_t> none;

  EXPECT_EQ(pick_stream(streams, true, none)->id, 4);
  EXPECT_EQ(pick_stream(streams, false, none)->id, 0);
  EXPECT_EQ(pick_stream(streams, true, std::vector<std::int64_t>{4})->id, 8);
  streams[8]->priority = 1;
  EXPECT_EQ(pick_stream(streams, true, none)->id, 8);
  streams[8]->send_ended = true;
  EXPECT_EQ(pick_stream(streams, true, none)->id, 4);
  for (auto& [id, s] : streams) s->send_ended = true;
  EXPECT_EQ(pick_stream(streams, true, none), nullptr);
}

using Streams = std::map<std::int64_t, std::unique_ptr<Stream>>;

void add_stream(Streams& streams, std::int64_t id, std::int32_t priority, std::size_t bytes) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  s->priority = priority;
  s->append(std::string(bytes, 'x'));
  streams[id] = std::move(s);
}

// A write pass, packet by packet: streams send a byte (some run dry), are
// passed over, get blocked or go away, and now and then the lock is let go
// and the streams change under it (priorities, new data, new streams).
// Before every packet the pass's order names the stream pick_stream picks.
TEST(SendOrder, NamesTheStreamPickStreamWouldBeforeEveryPacket) {
  for (const bool fairness : {true, false}) {
    for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
      SCOPED_TRACE(testing::Message() << "fairness " << fairness << ", seed " << seed);
      std::mt19937 rng(seed);
      auto roll = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
      Streams streams;
      std::int64_t next_id = 0;
      for (; next_id < 40; ++next_id) add_stream(streams, next_id * 4, static_cast<std::int32_t>(roll(3)), 1 + roll(6));
      std::uint64_t rr_counter = 0;
      std::vector<std::int64_t> skip;
      SendOrder order(streams, fairness);
      for (int packet = 0; packet < 400; ++packet) {
        Stream* want = pick_stream(streams, fairness, skip);
        Stream* got = order.next();
        ASSERT_EQ(got, want) << "packet " << packet;
        if (!got) break;
        switch (roll(10)) {
          case 0:
            skip.push_back(got->id);
            order.pass_over(got);
            break;
          case 1: got->blocked = true; break;
          case 2: {  // another stream goes (closed by the peer)
            auto it = std::next(streams.begin(), roll(static_cast<std::uint32_t>(streams.size())));
            if (it->second.get() != got) streams.erase(it);
            break;
          }
          case 3: {  // the lock is let go
            for (auto& [id, s] : streams) {
              if (roll(4) == 0) s->priority = static_cast<std::int32_t>(roll(3));
              if (roll(4) == 0) s->append("more");
            }
            add_stream(streams, 4 * next_id++, static_cast<std::int32_t>(roll(3)), 2);
            order.refresh();
            break;
          }
          default: got->record_sent(1, false); got->rr_seq = ++rr_counter;
        }
      }
    }
  }
}

// With a thousand streams at the connection's flow-control limit every one
// is tried once and passed over: each is looked at once, not once for each
// stream tried before it. Sending round-robin looks at two a packet at most.
TEST(SendOrder, APassLooksAtEachStreamAFewTimes) {
  constexpr std::size_t kStreams = 1000;
  Streams streams;
  for (std::size_t i = 0; i < kStreams; ++i)
    add_stream(streams, static_cast<std::int64_t>(4 * i), 0, std::size_t{4} * 1200);

  SendOrder blocked(streams, true);
  std::size_t tried = 0;
  while (Stream* s = blocked.next()) {
    ++tried;
    blocked.pass_over(s);
  }
  EXPECT_EQ(tried, kStreams);
  EXPECT_LE(blocked.examined(), kStreams + 1);

  SendOrder sending(streams, true);
  std::uint64_t rr_counter = 0;
  std::vector<std::int64_t> order;
  for (std::size_t packet = 0; packet < 3 * kStreams; ++packet) {
    Stream* s = sending.next();
    ASSERT_NE(s, nullptr);
    order.push_back(s->id);
    s->record_sent(1200, false);
    s->rr_seq = ++rr_counter;
  }
  EXPECT_LE(sending.examined(), std::size_t{2} * 3 * kStreams);
  for (std::size_t packet = 0; packet < order.size(); ++packet)
    ASSERT_EQ(order[packet], static_cast<std::int64_t>(4 * (packet % kStreams))) << "packet " << packet;
}

}  // namespace
}  // namespace platform::quic::transport
