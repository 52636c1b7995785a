#include "platform/webrtc/sctp/data_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace platform::webrtc::sctp {
namespace {

constexpr std::uint32_t kTagA = 0xA0A0A0A0;
constexpr std::uint32_t kTagB = 0xB0B0B0B0;

// What a handshake between A (TSNs from 100) and B (from 7,000) agrees.
Established agreed(bool a_side, std::uint32_t peer_rwnd = 1 << 20) {
  return Established{.local_tag = a_side ? kTagA : kTagB,
                     .peer_tag = a_side ? kTagB : kTagA,
                     .local_initial_tsn = a_side ? 100U : 7000U,
                     .peer_initial_tsn = a_side ? 7000U : 100U,
                     .outbound_streams = 4,
                     .inbound_streams = 4,
                     .peer_a_rwnd = peer_rwnd};
}

std::vector<DataChunk> data_of(const std::vector<Packet>& packets) {
  std::vector<DataChunk> out;
  for (const auto& p : packets) {
    for (const auto& c : p.chunks) {
      if (const auto* d = std::get_if<DataChunk>(&c)) out.push_back(*d);
    }
  }
  return out;
}

std::vector<SackChunk> sacks_of(const std::vector<Packet>& packets) {
  std::vector<SackChunk> out;
  for (const auto& p : packets) {
    for (const auto& c : p.chunks) {
      if (const auto* s = std::get_if<SackChunk>(&c)) out.push_back(*s);
    }
  }
  return out;
}

Packet to(std::uint32_t tag, std::vector<Chunk> chunks) {
  return Packet{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = tag},
                .chunks = std::move(chunks)};
}

TEST(SctpDataPathTest, MessagesAreCutByTheirGeometryAndRefusedOutsideIt) {
  DataPath a(agreed(true));
  const std::size_t sizes[] = {1, kMaxFragmentPayload, kMaxFragmentPayload + 1, 3 * kMaxFragmentPayload + 5};
  std::vector<DataChunk> sent;
  std::uint64_t now = 0;
  for (std::size_t n : sizes) {
    ASSERT_TRUE(a.send(1, 51, Bytes(n, 0x33), false, now));
    // Acknowledge everything so the next message is not held by the cwnd.
    auto chunks = data_of(a.take_outgoing());
    sent.insert(sent.end(), chunks.begin(), chunks.end());
    a.handle(to(kTagA, {SackChunk{.cumulative_tsn_ack = chunks.back().tsn, .a_rwnd = 1 << 20}}), ++now);
    auto g = message_geometry(n);
    ASSERT_TRUE(g);
    ASSERT_EQ(chunks.size(), g->size()) << n;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].user_data.size(), (*g)[i].user_bytes) << n << " #" << i;
      EXPECT_EQ(encoded_size(chunks[i]), (*g)[i].chunk_bytes) << n << " #" << i;
      EXPECT_EQ(chunks[i].beginning, i == 0);
      EXPECT_EQ(chunks[i].ending, i + 1 == chunks.size());
      EXPECT_EQ(chunks[i].ssn, chunks[0].ssn);
    }
  }
  // TSNs run on from the initial one; each ordered message takes the next SSN.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].tsn, 100 + i);
  EXPECT_EQ(sent.back().ssn, 3);
  struct Bad {
    const char* name;
    std::uint16_t stream;
    std::size_t size;
  };
  const Bad bad[] = {
      {"empty", 0, 0}, {"over the atomic limit", 0, kMaxAtomicMessage + 1}, {"stream past the agreed", 4, 10}};
  for (const auto& b : bad) {
    auto r = a.send(b.stream, 51, Bytes(b.size, 1), false, now);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input) << b.name;
    EXPECT_FALSE(r.error().message.empty()) << b.name;
  }
  EXPECT_EQ(a.queued_bytes(), 0U);
  EXPECT_TRUE(a.take_outgoing().empty());
}

// The sender's reading of SACKs. Five 1,000-byte messages are in flight
// (TSNs 100 to 104, 5,000 bytes) when the SACKs arrive in order.
TEST(SctpDataPathTest, SackProcessingCases) {
  struct Case {
    const char* name;
    std::vector<SackChunk> sacks;
    std::uint32_t cumulative_ack;
    std::size_t outstanding;
    std::size_t flight;
    std::size_t peer_rwnd;
    std::uint64_t fast_retransmits;
    std::uint64_t discarded;
    std::vector<std::uint32_t> resent;  // DATA the last SACK sent out again
  };
  constexpr std::uint32_t w = 100000;
  const Case cases[] = {
      {"cumulative ack of two", {{101, w, {}, {}}}, 101, 3, 3000, w - 3000, 0, 0, {}},
      {"cumulative ack of all", {{104, w, {}, {}}}, 104, 0, 0, w, 0, 0, {}},
      {"gap blocks take chunks out of the flight, not the queue",
       {{99, w, {{2, 3}, {5, 5}}, {}}},
       99,
       5,
       2000,
       w - 2000,
       0,
       0,
       {}},
      {"a cumulative ack behind the last is ignored",
       {{102, w, {}, {}}, {100, 50, {}, {}}},
       102,
       2,
       2000,
       w - 2000,
       0,
       0,
       {}},
      {"the peer's window less what is in flight", {{100, 2500, {}, {}}}, 100, 4, 4000, 0, 0, 0, {}},
      {"duplicates reported change nothing", {{100, w, {}, {100, 99}}}, 100, 4, 4000, w - 4000, 0, 0, {}},
      {"an ack of a TSN never sent is refused", {{105, w, {}, {}}}, 99, 5, 5000, (1 << 20) - 5000, 0, 1, {}},
      {"a cumulative ack half the TSN space ahead of all acknowledged is refused",
       {{104, w, {}, {}}, {104 + 0x80000000U, w, {}, {}}},
       104,
       0,
       0,
       w,
       0,
       1,
       {}},
      {"a gap block past the highest sent is refused",
       {{99, w, {{2, 6}}, {}}},
       99,
       5,
       5000,
       (1 << 20) - 5000,
       0,
       1,
       {}},
      {"two miss reports are not enough",
       {{99, w, {{2, 2}}, {}}, {99, w, {{2, 3}}, {}}},
       99,
       5,
       3000,
       w - 3000,
       0,
       0,
       {}},
      {"the third miss report sends the hole again",
       {{99, w, {{2, 2}}, {}}, {99, w, {{2, 3}}, {}}, {99, w, {{2, 4}}, {}}},
       99,
       5,
       2000,
       w - 2000,
       1,
       0,
       {100}},
      {"a SACK repeated acks nothing new and reports no miss",
       {{99, w, {{2, 2}}, {}}, {99, w, {{2, 2}}, {}}, {99, w, {{2, 2}}, {}}, {99, w, {{2, 2}}, {}}},
       99,
       5,
       4000,
       w - 4000,
       0,
       0,
       {}},
      {"a hole filled before its third report is not sent again",
       {{99, w, {{2, 2}, {4, 4}}, {}}, {99, w, {{2, 2}, {4, 5}}, {}}, {99, w, {{2, 5}}, {}}},
       99,
       5,
       1000,
       w - 1000,
       1,
       0,
       {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPath a(agreed(true));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.send(0, 51, Bytes(1000, 7), false, 0));
    ASSERT_EQ(data_of(a.take_outgoing()).size(), 5U);
    ASSERT_EQ(a.flight_bytes(), 5000U);
    std::vector<Packet> last;
    for (const auto& s : c.sacks) {
      a.handle(to(kTagA, {s}), 10);
      last = a.take_outgoing();
    }
    EXPECT_EQ(a.cumulative_ack(), c.cumulative_ack);
    EXPECT_EQ(a.outstanding_chunks(), c.outstanding);
    EXPECT_EQ(a.flight_bytes(), c.flight);
    EXPECT_EQ(a.peer_rwnd(), c.peer_rwnd);
    EXPECT_EQ(a.fast_retransmits(), c.fast_retransmits);
    EXPECT_EQ(a.discarded(), c.discarded) << a.last_discard();
    std::vector<std::uint32_t> resent;
    for (const auto& d : data_of(last)) resent.push_back(d.tsn);
    EXPECT_EQ(resent, c.resent);
  }
}

TEST(SctpDataPathTest, TimeoutCollapsesTheWindowAndBacksOffAndAnAckGrowsItAgain) {
  DataPath a(agreed(true), DataPathConfig{.rto_min_ms = 10});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.send(0, 51, Bytes(1000, 7), false, 0));
  ASSERT_EQ(data_of(a.take_outgoing()).size(), 5U);
  EXPECT_EQ(a.cwnd(), 4404U);
  ASSERT_EQ(a.deadline_ms(), 1000U);  // RTO.Initial
  a.on_timer(999);
  EXPECT_EQ(a.t3_expiries(), 0U);
  a.on_timer(1000);
  EXPECT_EQ(a.t3_expiries(), 1U);
  EXPECT_EQ(a.cwnd(), kMaxPacketSize);
  EXPECT_EQ(a.ssthresh(), 4 * kMaxPacketSize);
  EXPECT_EQ(a.rto_ms(), 2000U);
  EXPECT_EQ(a.deadline_ms(), 3000U);
  std::vector<std::uint32_t> resent;
  for (const auto& d : data_of(a.take_outgoing())) resent.push_back(d.tsn);
  // The earliest first, and no more than the one-MTU window lets out.
  EXPECT_EQ(resent, (std::vector<std::uint32_t>{100, 101}));
  EXPECT_EQ(a.retransmissions(), 2U);
  a.handle(to(kTagA, {SackChunk{.cumulative_tsn_ack = 104, .a_rwnd = 1 << 20}}), 1500);
  // Nothing retransmitted is timed (Karn), so the RTO keeps its backoff.
  EXPECT_FALSE(a.srtt_ms());
  EXPECT_EQ(a.rto_ms(), 2000U);
  EXPECT_EQ(a.cwnd(), 2 * kMaxPacketSize);  // slow start: one MTU for a full window acknowledged
  EXPECT_FALSE(a.deadline_ms());            // nothing outstanding, no T3
  // A fresh chunk is timed: RTO = SRTT + 4 RTTVAR = 30 + 60.
  ASSERT_TRUE(a.send(0, 51, Bytes(10, 1), false, 2000));
  ASSERT_EQ(data_of(a.take_outgoing()).size(), 1U);
  a.handle(to(kTagA, {SackChunk{.cumulative_tsn_ack = 105, .a_rwnd = 1 << 20}}), 2030);
  ASSERT_TRUE(a.srtt_ms());
  EXPECT_EQ(*a.srtt_ms(), 30.0);
  EXPECT_EQ(a.rto_ms(), 90U);
}

TEST(SctpDataPathTest, SlowStartThenCongestionAvoidance) {
  // After a timeout (cwnd one MTU, ssthresh four) the window, kept full and
  // acknowledged a chunk at a time, grows by at most an MTU per SACK up to
  // ssthresh, then by exactly one MTU per window of bytes acknowledged.
  DataPath a(agreed(true));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.send(0, 51, Bytes(1000, 7), false, 0));
  a.on_timer(1000);
  a.handle(to(kTagA, {SackChunk{.cumulative_tsn_ack = 104, .a_rwnd = 1 << 20}}), 1001);
  (void)a.take_outgoing();
  ASSERT_EQ(a.ssthresh(), 4 * kMaxPacketSize);
  std::uint32_t next = 105;
  std::uint64_t now = 1001;
  std::size_t acked_since = 0;
  int avoidance_steps = 0;
  for (int k = 0; k < 400 && avoidance_steps < 3; ++k) {
    while (a.flight_bytes() < a.cwnd()) ASSERT_TRUE(a.send(0, 51, Bytes(1000, 7), false, now));
    ASSERT_TRUE(a.queued_bytes() == 0);
    (void)a.take_outgoing();
    std::size_t before = a.cwnd();
    a.handle(to(kTagA, {SackChunk{.cumulative_tsn_ack = next++, .a_rwnd = 1 << 20}}), ++now);
    std::size_t after = a.cwnd();
    ASSERT_GE(after, before);
    if (before <= a.ssthresh()) {
      EXPECT_LE(after - before, kMaxPacketSize);
      continue;
    }
    acked_since += 1000;
    if (after != before) {
      EXPECT_EQ(after - before, kMaxPacketSize);
      // What was acknowledged since the last step, with what the last left
      // over (under one chunk), reaches the window.
      EXPECT_GT(acked_since + 1000, before);
      EXPECT_LE(acked_since, before + 1000);
      acked_since = 0;
      ++avoidance_steps;
    }
  }
  EXPECT_EQ(avoidance_steps, 3);
}

// The receiver's SACKs: when they go and what they say. A sends single-chunk
// ordered messages on stream 0 from TSN 100.
TEST(SctpDataPathTest, SackGenerationCases) {
  struct Step {
    std::vector<std::uint32_t> tsns;
    bool after_delay = false;  // the delayed-SACK timer runs out first
    bool immediate = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<SackChunk> sack;  // what the last step sends at once
    std::size_t delivered;
    std::uint64_t discarded;
  };
  constexpr std::uint32_t w = 1 << 20;
  const Case cases[] = {
      {"one packet waits for the delay", {{{100}}}, std::nullopt, 1, 0},
      // Delivered messages leave the window as the SACK is made.
      {"the second packet is acknowledged at once", {{{100}}, {{101}}}, SackChunk{101, w, {}, {}}, 2, 0},
      {"after the delay the count starts again", {{{100}}, {{101}, true}}, std::nullopt, 2, 0},
      {"a gap is reported at once", {{{100, 102}}}, SackChunk{100, w - 1, {{2, 2}}, {}}, 1, 0},
      {"gap blocks describe each run", {{{102, 103}}, {{105}}}, SackChunk{99, w - 3, {{3, 4}, {6, 6}}, {}}, 0, 0},
      {"a filled gap moves the cumulative ack", {{{100, 102}}, {{101}}}, SackChunk{102, w, {}, {}}, 3, 0},
      {"a duplicate is reported at once", {{{100}}, {{100}, true}}, SackChunk{100, w, {}, {100}}, 1, 0},
      {"the I bit asks for a SACK at once", {{{100}, false, true}}, SackChunk{100, w, {}, {}}, 1, 0},
      {"a TSN past what a gap block reaches is dropped", {{{100 + 0x10000}}}, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPath b(agreed(false));
    std::uint64_t now = 0;
    std::vector<Packet> out;
    std::size_t delivered = 0;
    for (const auto& step : c.steps) {
      if (step.after_delay) {
        ASSERT_TRUE(b.deadline_ms());
        now = *b.deadline_ms();
        b.on_timer(now);
        EXPECT_EQ(sacks_of(b.take_outgoing()).size(), 1U);
      }
      std::vector<Chunk> chunks;
      chunks.reserve(step.tsns.size());
      for (auto tsn : step.tsns) {
        chunks.push_back(DataChunk{.tsn = tsn,
                                   .ssn = static_cast<std::uint16_t>(tsn - 100),
                                   .ppid = 51,
                                   .beginning = true,
                                   .ending = true,
                                   .immediate = step.immediate,
                                   .user_data = {1}});
      }
      b.handle(to(kTagB, std::move(chunks)), now);
      out = b.take_outgoing();
      delivered += b.take_messages().size();
    }
    auto sacks = sacks_of(out);
    if (c.sack) {
      ASSERT_EQ(sacks.size(), 1U);
      EXPECT_EQ(sacks[0], *c.sack);
    } else {
      EXPECT_TRUE(sacks.empty());
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(b.discarded(), c.discarded) << b.last_discard();
  }
}

TEST(SctpDataPathTest, ReassemblyOrdersByStreamAndLetsUnorderedPass) {
  // A three-fragment ordered message arrives last-first behind a later
  // one-chunk message of the same stream; an unordered message on that
  // stream goes up the moment it is whole.
  DataPath b(agreed(false));
  auto frag = [](std::uint32_t tsn, std::uint16_t ssn, bool u, bool first, bool last, std::uint8_t v) {
    return DataChunk{.tsn = tsn,
                     .stream_id = 2,
                     .ssn = ssn,
                     .ppid = 53,
                     .unordered = u,
                     .beginning = first,
                     .ending = last,
                     .user_data = {v, v}};
  };
  b.handle(to(kTagB, {frag(103, 1, false, true, true, 9)}), 0);
  EXPECT_TRUE(b.take_messages().empty());
  b.handle(to(kTagB, {frag(105, 0, true, false, true, 6), frag(104, 0, true, true, false, 5)}), 0);
  auto m = b.take_messages();
  ASSERT_EQ(m.size(), 1U);
  EXPECT_EQ(m[0], (Message{2, 53, true, {5, 5, 6, 6}}));
  b.handle(to(kTagB, {frag(102, 0, false, false, true, 3), frag(101, 0, false, false, false, 2)}), 0);
  EXPECT_TRUE(b.take_messages().empty());
  EXPECT_EQ(b.held_bytes(), 6U);
  b.handle(to(kTagB, {frag(100, 0, false, true, false, 1)}), 0);
  m = b.take_messages();
  ASSERT_EQ(m.size(), 2U);
  EXPECT_EQ(m[0], (Message{2, 53, false, {1, 1, 2, 2, 3, 3}}));
  EXPECT_EQ(m[1], (Message{2, 53, false, {9, 9}}));
  EXPECT_EQ(b.cumulative_tsn(), 105U);
  EXPECT_EQ(b.held_bytes(), 0U);
}

// Two endpoints joined by an in-memory pipe that loses and reorders packets
// by a seed, every packet through the codec, in virtual time.
class LossyPipe {
 public:
  LossyPipe(std::uint64_t seed, unsigned loss_percent) : rng_(seed), loss_(loss_percent) {}

  void carry(const std::vector<Packet>& packets, int to, std::uint64_t now) {
    for (const auto& p : packets) {
      auto wire = encode_packet(p);
      ASSERT_TRUE(wire) << wire.error().message;
      ASSERT_LE(wire->size(), kMaxPacketSize);
      ++sent_;
      if (rng_() % 100 < loss_) {
        ++lost_;
        continue;
      }
      // 10 ms one way with up to 8 ms of jitter, which reorders.
      in_flight_.emplace(now + 10 + rng_() % 9, std::pair{to, std::move(*wire)});
    }
  }
  std::optional<std::uint64_t> next() const {
    if (in_flight_.empty()) return std::nullopt;
    return in_flight_.begin()->first;
  }
  // The packets due by `now`, each with the side it goes to.
  std::vector<std::pair<int, Bytes>> due(std::uint64_t now) {
    std::vector<std::pair<int, Bytes>> out;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      out.push_back(std::move(in_flight_.begin()->second));
      in_flight_.erase(in_flight_.begin());
    }
    return out;
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t lost() const { return lost_; }

 private:
  std::mt19937_64 rng_;
  unsigned loss_;
  std::multimap<std::uint64_t, std::pair<int, Bytes>> in_flight_;
  std::uint64_t sent_ = 0;
  std::uint64_t lost_ = 0;
};

// Message i of a side: its size, stream, order and bytes all follow from i.
// The receive window full of what waits behind a hole: the TSN filling it
// is taken even past the window, and so is the one after it when what waits
// needs it too (the rest of the message the first began). Refusing it left
// the window shut for ever: the peer's probes were each dropped again.
TEST(SctpDataPathTest, AFullWindowStillTakesTheTsnsThatOpenIt) {
  DataPathConfig config;
  config.receive_window = 3000;
  DataPath b(agreed(false), config);
  auto chunk = [](std::uint32_t tsn, std::uint16_t ssn, std::size_t n, bool beginning, bool ending) {
    return DataChunk{.tsn = tsn,
                     .stream_id = 1,
                     .ssn = ssn,
                     .ppid = 53,
                     .beginning = beginning,
                     .ending = ending,
                     .user_data = Bytes(n, static_cast<std::uint8_t>(ssn))};
  };
  std::uint64_t now = 0;
  // SSN 0 takes TSNs 100 and 101; SSNs 1 and 2 (102, 103) arrive first.
  b.handle(to(kTagB, {chunk(102, 1, 1000, true, true)}), ++now);
  b.handle(to(kTagB, {chunk(103, 2, 1000, true, true)}), ++now);
  b.handle(to(kTagB, {chunk(100, 0, 1132, true, false)}), ++now);
  EXPECT_GT(b.held_bytes(), config.receive_window);
  (void)b.take_outgoing();
  b.handle(to(kTagB, {chunk(101, 0, 500, false, true)}), ++now);
  EXPECT_EQ(b.cumulative_tsn(), 103U);
  // The SACK answering the filled hole offers the whole window: what filled
  // it is delivered. Offering none would leave the peer, every byte of its
  // acknowledged, with no word that the window opened.
  auto sacks = sacks_of(b.take_outgoing());
  ASSERT_FALSE(sacks.empty());
  EXPECT_EQ(sacks.back().cumulative_tsn_ack, 103U);
  EXPECT_EQ(sacks.back().a_rwnd, config.receive_window);
  auto got = b.take_messages();
  ASSERT_EQ(got.size(), 3U);
  for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].data.front(), i);
  EXPECT_EQ(got[0].data.size(), 1632U);
  EXPECT_EQ(b.held_bytes(), 0U);
  EXPECT_EQ(b.discarded(), 0U);
  // A message that never ends is not taken without bound.
  std::uint32_t tsn = 104;
  for (int i = 0; i < 10; ++i) b.handle(to(kTagB, {chunk(tsn++, 3, 1132, i == 0, false)}), ++now);
  EXPECT_LE(b.held_bytes(), 2 * std::size_t{config.receive_window});
  EXPECT_GT(b.discarded(), 0U);
}

// What a stream still holds without a TSN, as a lane's local queue reads
// it: its messages, their bytes and the oldest one's wait, the tail of a
// message under way included; nothing once all of it has gone out.
TEST(SctpDataPathTest, PendingQueueIsWhatAStreamHoldsWithoutATsn) {
  DataPath a(agreed(true, 1000));
  ASSERT_TRUE(a.send(1, 53, Bytes(1000, 1), false, 10));  // fills the peer's window
  EXPECT_EQ(a.pending_queue(1, 10), std::nullopt);
  ASSERT_TRUE(a.send(2, 53, Bytes(500, 2), false, 20));
  ASSERT_TRUE(a.send(1, 53, Bytes(700, 3), false, 30));
  ASSERT_TRUE(a.send(1, 53, Bytes(300, 4), true, 35));
  EXPECT_EQ(a.pending_queue(1, 100), (PendingQueue{.messages = 2, .bytes = 1000, .oldest_age_ms = 70}));
  EXPECT_EQ(a.pending_queue(2, 100), (PendingQueue{.messages = 1, .bytes = 500, .oldest_age_ms = 80}));
  EXPECT_EQ(a.pending_queue(3, 100), std::nullopt);
  EXPECT_EQ(a.pending_queue(1, 5)->oldest_age_ms, 0U);  // a clock behind the stamp saturates at 0
  (void)a.take_outgoing();
  // A window of 600 takes the oldest message, stream 2's, and leaves
  // stream 1's two waiting.
  a.handle(to(kTagA, {SackChunk{100, 600, {}, {}}}), 110);
  (void)a.take_outgoing();
  EXPECT_EQ(a.pending_queue(2, 120), std::nullopt);
  EXPECT_EQ(a.pending_queue(1, 120), (PendingQueue{.messages = 2, .bytes = 1000, .oldest_age_ms = 90}));
  a.handle(to(kTagA, {SackChunk{a.next_tsn() - 1, 100000, {}, {}}}), 130);
  (void)a.take_outgoing();
  EXPECT_EQ(a.pending_queue(1, 140), std::nullopt);
  // A message larger than the window goes out a fragment at a time; its
  // unsent fragments still count as one message waiting since it was queued.
  DataPath b(agreed(true, 1500));
  ASSERT_TRUE(b.send(1, 53, Bytes(4000, 5), false, 50));
  (void)b.take_outgoing();
  auto pending = b.pending_queue(1, 60);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->messages, 1U);
  EXPECT_GT(pending->bytes, 0U);
  EXPECT_LT(pending->bytes, 4000U);
  EXPECT_EQ(pending->oldest_age_ms, 10U);
}

// A sender that abandons a message may skip only its lost fragments: the
// FORWARD-TSN stops below the ones we hold, and the cumulative TSN then passes
// them. Held, they would never complete and the window would stay that much
// smaller for good; a message whose next fragment may still come is kept.
TEST(SctpDataPathTest, FragmentsOfASkippedMessageAreGivenUp) {
  DataPath b(agreed(false));
  auto fragment = [](std::uint32_t tsn, bool beginning, bool ending) {
    return DataChunk{.tsn = tsn,
                     .stream_id = 2,
                     .ppid = 53,
                     .unordered = true,
                     .beginning = beginning,
                     .ending = ending,
                     .user_data = Bytes(1000, 7)};
  };
  std::uint64_t now = 0;
  // One message in TSNs 100 to 103: the first two lost, the last two held.
  b.handle(to(kTagB, {fragment(102, false, false), fragment(103, false, true)}), ++now);
  EXPECT_EQ(b.held_bytes(), 2000U);
  // Then the first fragment of the next message, 104 and 105 still to come.
  b.handle(to(kTagB, {fragment(104, true, false)}), ++now);
  b.handle(to(kTagB, {ForwardTsnChunk{.new_cumulative_tsn = 101, .streams = {}}}), ++now);
  EXPECT_EQ(b.cumulative_tsn(), 104U);
  EXPECT_EQ(b.held_bytes(), 1000U) << "only the message that can still complete is held";
  b.handle(to(kTagB, {fragment(105, false, true)}), ++now);
  auto got = b.take_messages();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].data.size(), 2000U);
  EXPECT_EQ(b.held_bytes(), 0U);
  // The same when the skipped message's last fragments come after the
  // FORWARD-TSN: a message in 106 to 109, the first two skipped.
  b.handle(to(kTagB, {ForwardTsnChunk{.new_cumulative_tsn = 107, .streams = {}}}), ++now);
  b.handle(to(kTagB, {fragment(108, false, false)}), ++now);
  b.handle(to(kTagB, {fragment(109, false, true)}), ++now);
  EXPECT_EQ(b.cumulative_tsn(), 109U);
  EXPECT_TRUE(b.take_messages().empty());
  EXPECT_EQ(b.held_bytes(), 0U);
}

// A message past our advertised 262,144 bytes is not reassembled: its
// fragments are acknowledged and dropped as they come (the buffer never
// holds more than the limit of it), and the stream goes on with the next
// message. Fragments of 1,000 bytes, 263 to a message (263,000 bytes).
TEST(SctpDataPathTest, AMessagePastTheMaxMessageSizeIsDroppedNotReassembled) {
  constexpr std::size_t kFragment = 1000;
  constexpr std::uint32_t kOver = 263;
  struct Case {
    const char* name;
    std::size_t last_bytes;            // the last fragment's
    std::vector<std::uint32_t> order;  // fragment indices as they arrive; empty: in order
    std::uint32_t fragments;
    bool unordered;
    bool delivered;
  };
  std::vector<std::uint32_t> halves;  // the second half first, then the first
  for (std::uint32_t i = kOver / 2; i < kOver; ++i) halves.push_back(i);
  for (std::uint32_t i = 0; i < kOver / 2; ++i) halves.push_back(i);
  std::vector<std::uint32_t> reversed;
  for (std::uint32_t i = kOver; i-- > 0;) reversed.push_back(i);
  const Case cases[] = {
      {"unordered, in order", kFragment, {}, kOver, true, false},
      {"ordered, in order", kFragment, {}, kOver, false, false},
      {"ordered, the halves swapped", kFragment, halves, kOver, false, false},
      {"unordered, last fragment first", kFragment, reversed, kOver, true, false},
      {"ordered, exactly at the limit", 262144 - 261 * kFragment, {}, 262, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPath b(agreed(false));
    std::vector<std::uint32_t> order = c.order;
    if (order.empty())
      for (std::uint32_t i = 0; i < c.fragments; ++i) order.push_back(i);
    std::size_t most_held = 0;
    std::uint64_t now = 0;
    for (std::uint32_t i : order) {
      DataChunk d{.tsn = 100 + i,
                  .stream_id = 1,
                  .ssn = 0,
                  .ppid = 53,
                  .unordered = c.unordered,
                  .beginning = i == 0,
                  .ending = i + 1 == c.fragments,
                  .user_data = Bytes(i + 1 == c.fragments ? c.last_bytes : kFragment, 7)};
      b.handle(to(kTagB, {d}), ++now);
      most_held = std::max(most_held, b.held_bytes());
    }
    EXPECT_LE(most_held, 262144U);
    EXPECT_EQ(b.cumulative_tsn(), 100 + c.fragments - 1) << "every fragment is acknowledged";
    auto got = b.take_messages();
    ASSERT_EQ(got.size(), c.delivered ? 1U : 0U);
    if (c.delivered) EXPECT_EQ(got[0].data.size(), 262144U);
    EXPECT_EQ(b.oversized_messages(), c.delivered ? 0U : 1U);
    // A dropped message is told once, where it came and past the limit.
    const auto refused = b.take_refused();
    ASSERT_EQ(refused.size(), c.delivered ? 0U : 1U);
    if (!c.delivered) {
      EXPECT_EQ(refused[0].stream_id, 1U);
      EXPECT_EQ(refused[0].ppid, 53U);
      EXPECT_EQ(refused[0].unordered, c.unordered);
      EXPECT_GT(refused[0].bytes, 262144U);
      EXPECT_LE(refused[0].bytes, 262144U + kFragment);
    }
    EXPECT_EQ(b.held_bytes(), 0U);
    // The next message on the stream still arrives.
    b.handle(to(kTagB, {DataChunk{.tsn = 100 + c.fragments,
                                  .stream_id = 1,
                                  .ssn = 1,
                                  .ppid = 53,
                                  .unordered = c.unordered,
                                  .beginning = true,
                                  .ending = true,
                                  .user_data = {1, 2, 3}}}),
             ++now);
    got = b.take_messages();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].data, (Bytes{1, 2, 3}));
  }
}

struct Traffic {
  std::uint64_t seed;
  std::size_t size(std::size_t i) const {
    // Both ends of 1 to 65,536, then sizes spread evenly in log scale so
    // small, one-fragment and many-fragment messages all show up often.
    if (i == 0) return 1;
    if (i == 1) return 65536;
    if (i == 2) return kMaxFragmentPayload;
    if (i == 3) return kMaxFragmentPayload + 1;
    std::uint64_t h = (i + seed) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    double x = static_cast<double>(h % 1000000) / 1000000.0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::exp(x * std::log(65536.0))), 1, 65536);
  }
  std::uint16_t stream(std::size_t i) const { return static_cast<std::uint16_t>(i % 3); }
  bool unordered(std::size_t i) const { return stream(i) == 2; }
  Bytes bytes(std::size_t i) const {
    Bytes b(size(i));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 131 + k * 7 + seed);
    return b;
  }
  // The index rides in the PPID so the receiver can check the bytes.
  std::uint32_t ppid(std::size_t i) const { return static_cast<std::uint32_t>(i); }
};

// Both sides' TSNs start a few thousand short of 2^32, so each direction's
// TSNs wrap to 0 early in the run, with loss, retransmissions and gap blocks
// on both sides of the wrap.
TEST(SctpDataPathTest, MessagesEachWayArriveOnceAndInOrderThroughLossAndTsnWrap) {
  constexpr std::size_t kMessages = 2000;
  DataPathConfig config{.rto_initial_ms = 1000, .rto_min_ms = 100};
  Established agreements[2] = {agreed(true), agreed(false)};
  agreements[0].local_initial_tsn = agreements[1].peer_initial_tsn = 0xFFFFFFFFU - 2999;
  agreements[1].local_initial_tsn = agreements[0].peer_initial_tsn = 0xFFFFFFFFU - 4999;
  DataPath sides[2] = {DataPath(agreements[0], config), DataPath(agreements[1], config)};
  const Traffic traffic[2] = {{11}, {29}};
  LossyPipe pipe(0x5EED, 5);
  std::size_t next_send[2] = {0, 0};
  std::vector<std::set<std::uint32_t>> seen(2);  // by receiver
  std::int64_t last_ordered[2][2] = {{-1, -1}, {-1, -1}};
  std::size_t received[2] = {0, 0};
  std::uint64_t now = 0;
  auto top_up = [&](int s) {
    // Keep about 256 KiB queued: the sender is never idle, memory stays small.
    while (next_send[s] < kMessages && sides[s].queued_bytes() < std::size_t{256} * 1024) {
      std::size_t i = next_send[s]++;
      const Traffic& t = traffic[s];
      ASSERT_TRUE(sides[s].send(t.stream(i), t.ppid(i), t.bytes(i), t.unordered(i), now));
    }
  };
  auto collect = [&](int s) {
    int from = 1 - s;
    for (auto& m : sides[s].take_messages()) {
      std::size_t i = m.ppid;
      ASSERT_LT(i, kMessages);
      ASSERT_TRUE(seen[s].insert(m.ppid).second) << "message " << i << " arrived twice";
      ASSERT_EQ(m.stream_id, traffic[from].stream(i));
      ASSERT_EQ(m.unordered, traffic[from].unordered(i));
      ASSERT_EQ(m.data, traffic[from].bytes(i)) << "message " << i;
      if (!m.unordered) {
        auto& last = last_ordered[s][m.stream_id];
        ASSERT_GT(static_cast<std::int64_t>(i), last) << "out of order on stream " << m.stream_id;
        last = static_cast<std::int64_t>(i);
      }
      ++received[s];
    }
  };
  const std::uint64_t give_up = 3'600'000;  // an hour of virtual time
  // Until every message is in and every sender has heard so.
  auto busy = [&] {
    return received[0] < kMessages || received[1] < kMessages || sides[0].outstanding_chunks() > 0 ||
           sides[1].outstanding_chunks() > 0;
  };
  while (busy() && now < give_up) {
    for (int s = 0; s < 2; ++s) {
      top_up(s);
      pipe.carry(sides[s].take_outgoing(), 1 - s, now);
    }
    std::optional<std::uint64_t> next = pipe.next();
    for (const auto& side : sides) {
      auto d = side.deadline_ms();
      if (d && (!next || *d < *next)) next = d;
    }
    ASSERT_TRUE(next) << "nothing in flight and no timer, with messages missing";
    now = std::max(now, *next);
    for (auto& [to, wire] : pipe.due(now)) {
      auto p = decode_packet(wire);
      ASSERT_TRUE(p) << p.error().message;
      sides[to].handle(*p, now);
    }
    for (auto& side : sides) {
      if (auto d = side.deadline_ms(); d && *d <= now) side.on_timer(now);
    }
    collect(0);
    collect(1);
  }
  EXPECT_EQ(received[0], kMessages);
  EXPECT_EQ(received[1], kMessages);
  EXPECT_GT(pipe.lost(), 0U);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_LT(sides[s].next_tsn(), agreements[s].local_initial_tsn) << "the TSNs never wrapped";
    EXPECT_EQ(sides[1 - s].cumulative_tsn(), sides[s].next_tsn() - 1);
    EXPECT_GT(sides[s].t3_expiries(), 0U);
    EXPECT_GT(sides[s].fast_retransmits(), 0U);
    EXPECT_EQ(sides[s].discarded(), 0U) << sides[s].last_discard();
    EXPECT_EQ(sides[s].outstanding_chunks(), 0U);
    EXPECT_EQ(sides[s].held_bytes(), 0U);
  }
}

// A relay with a bottleneck, as between two hosts on a slow link: each way a
// token-bucket link of 1,000 bytes a millisecond whose 32 KiB queue drops
// what overflows it, then 10 ms plus up to 8 ms of jitter (reordering), and
// by a seed 2 % of packets lost and 2 % delivered twice; and every 20 s the
// relay goes dark for 1.5 s, which holds what was in flight past a 1,000 ms
// lifetime.
class BottleneckRelay {
 public:
  explicit BottleneckRelay(std::uint64_t seed) : rng_(seed) {}

  void carry(const std::vector<Packet>& packets, int to, std::uint64_t now) {
    for (const auto& p : packets) {
      auto wire = encode_packet(p);
      ASSERT_TRUE(wire) << wire.error().message;
      ASSERT_LE(wire->size(), kMaxPacketSize);
      for (const auto& c : p.chunks) forward_tsns_ += std::holds_alternative<ForwardTsnChunk>(c) ? 1 : 0;
      // The link's backlog in bytes: what it has yet to put on the wire.
      std::uint64_t& free_at = link_free_at_[to];
      std::uint64_t backlog = free_at > now ? (free_at - now) * kBytesPerMs : 0;
      if (backlog + wire->size() > kQueueBytes) {
        ++overflowed_;
        continue;
      }
      free_at = std::max(free_at, now) + (wire->size() + kBytesPerMs - 1) / kBytesPerMs;
      if (now % 20000 >= 5000 && now % 20000 < 6500) {
        ++dark_;
        continue;
      }
      if (rng_() % 100 < 2) {
        ++lost_;
        continue;
      }
      int copies = rng_() % 100 < 2 ? 2 : 1;
      duplicated_ += copies - 1;
      for (int i = 0; i < copies; ++i) in_flight_.emplace(free_at + 10 + rng_() % 9, std::pair{to, *wire});
    }
  }
  std::optional<std::uint64_t> next() const {
    if (in_flight_.empty()) return std::nullopt;
    return in_flight_.begin()->first;
  }
  std::vector<std::pair<int, Bytes>> due(std::uint64_t now) {
    std::vector<std::pair<int, Bytes>> out;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      out.push_back(std::move(in_flight_.begin()->second));
      in_flight_.erase(in_flight_.begin());
    }
    return out;
  }
  std::uint64_t overflowed() const { return overflowed_; }
  std::uint64_t lost() const { return lost_; }
  std::uint64_t duplicated() const { return duplicated_; }
  std::uint64_t forward_tsns() const { return forward_tsns_; }
  std::uint64_t dark() const { return dark_; }

 private:
  static constexpr std::uint64_t kBytesPerMs = 1000;
  static constexpr std::uint64_t kQueueBytes = std::uint64_t{32} * 1024;
  std::mt19937_64 rng_;
  std::uint64_t link_free_at_[2] = {0, 0};
  std::multimap<std::uint64_t, std::pair<int, Bytes>> in_flight_;
  std::uint64_t overflowed_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t duplicated_ = 0;
  std::uint64_t forward_tsns_ = 0;
  std::uint64_t dark_ = 0;
};

// Through that relay, in virtual time, both ways: reliable messages (streams
// 0 ordered and 2 unordered) each arrive once, whole, the ordered ones in
// order; messages on stream 1 carry a 1,000 ms lifetime, and those the
// losses hold up past it are abandoned and skipped with FORWARD-TSN, the
// rest arriving once and in order among themselves, and nothing stalls
// behind the skipped ones.
TEST(SctpDataPathTest, ThroughALossyBottleneckReliableMessagesArriveAndExpiredOnesAreSkipped) {
  constexpr std::size_t kMessages = 3000;
  constexpr std::uint16_t kLimitedStream = 1;
  DataPathConfig config{.rto_initial_ms = 1000, .rto_min_ms = 100};
  Established agreements[2] = {agreed(true), agreed(false)};
  for (auto& e : agreements) e.peer_forward_tsn = true;
  DataPath sides[2] = {DataPath(agreements[0], config), DataPath(agreements[1], config)};
  const Traffic traffic[2] = {{5}, {17}};
  BottleneckRelay relay(0xB077);
  std::size_t next_send[2] = {0, 0};
  std::vector<std::set<std::uint32_t>> seen(2);  // by receiver
  std::int64_t last_ordered[2][2] = {{-1, -1}, {-1, -1}};
  std::size_t reliable_received[2] = {0, 0};
  std::size_t limited_received[2] = {0, 0};
  const auto limited = [&](std::size_t i) { return traffic[0].stream(i) == kLimitedStream; };
  std::size_t reliable_total = 0;
  for (std::size_t i = 0; i < kMessages; ++i) reliable_total += limited(i) ? 0 : 1;
  std::uint64_t now = 0;
  auto top_up = [&](int s) {
    while (next_send[s] < kMessages && sides[s].queued_bytes() < std::size_t{256} * 1024) {
      std::size_t i = next_send[s]++;
      const Traffic& t = traffic[s];
      ReliabilityLimit limit;
      if (limited(i)) limit.lifetime_ms = 1000;
      ASSERT_TRUE(sides[s].send(t.stream(i), t.ppid(i), t.bytes(i), t.unordered(i), now, limit));
    }
  };
  auto collect = [&](int s) {
    int from = 1 - s;
    for (auto& m : sides[s].take_messages()) {
      std::size_t i = m.ppid;
      ASSERT_LT(i, kMessages);
      ASSERT_TRUE(seen[s].insert(m.ppid).second) << "message " << i << " arrived twice";
      ASSERT_EQ(m.stream_id, traffic[from].stream(i));
      ASSERT_EQ(m.data, traffic[from].bytes(i)) << "message " << i;
      if (!m.unordered) {
        auto& last = last_ordered[s][m.stream_id];
        ASSERT_GT(static_cast<std::int64_t>(i), last) << "out of order on stream " << m.stream_id;
        last = static_cast<std::int64_t>(i);
      }
      ++(limited(i) ? limited_received[s] : reliable_received[s]);
    }
  };
  const std::uint64_t give_up = 3'600'000;
  auto busy = [&] {
    return reliable_received[0] < reliable_total || reliable_received[1] < reliable_total || next_send[0] < kMessages ||
           next_send[1] < kMessages || !sides[0].idle() || !sides[1].idle();
  };
  while (busy() && now < give_up) {
    for (int s = 0; s < 2; ++s) {
      top_up(s);
      relay.carry(sides[s].take_outgoing(), 1 - s, now);
    }
    std::optional<std::uint64_t> next = relay.next();
    for (const auto& side : sides) {
      auto d = side.deadline_ms();
      if (d && (!next || *d < *next)) next = d;
    }
    ASSERT_TRUE(next) << "nothing in flight and no timer, with messages missing";
    now = std::max(now, *next);
    for (auto& [to, wire] : relay.due(now)) {
      auto p = decode_packet(wire);
      ASSERT_TRUE(p) << p.error().message;
      sides[to].handle(*p, now);
    }
    for (auto& side : sides) {
      if (auto d = side.deadline_ms(); d && *d <= now) side.on_timer(now);
    }
    collect(0);
    collect(1);
  }
  EXPECT_LT(now, give_up);
  EXPECT_GT(relay.overflowed(), 0U);
  EXPECT_GT(relay.lost(), 0U);
  EXPECT_GT(relay.duplicated(), 0U);
  EXPECT_GT(relay.forward_tsns(), 0U);
  EXPECT_GT(relay.dark(), 0U);
  EXPECT_GT(now, 20000U) << "no outage in the run";
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(reliable_received[s], reliable_total);
    // The outage spends some limited messages' lifetimes (their data may
    // still have arrived, its acknowledgement lost in the dark), not all.
    EXPECT_GT(sides[1 - s].abandoned_chunks(), 0U);
    EXPECT_GT(sides[1 - s].forward_tsns_sent(), 0U);
    EXPECT_GT(limited_received[s], 0U);
    EXPECT_GT(sides[s].t3_expiries(), 0U);
    EXPECT_GT(sides[s].fast_retransmits(), 0U);
    EXPECT_EQ(sides[s].discarded(), 0U) << sides[s].last_discard();
    EXPECT_EQ(sides[s].held_bytes(), 0U);
  }
}

}  // namespace
}  // namespace platform::webrtc::sctp
