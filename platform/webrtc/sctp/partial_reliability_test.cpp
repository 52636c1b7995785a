#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/webrtc/sctp/data_path.h"

namespace platform::webrtc::sctp {
namespace {

constexpr std::uint32_t kPrTagA = 0xA1A1A1A1;
constexpr std::uint32_t kPrTagB = 0xB1B1B1B1;

Established pr_agreed(bool a_side, bool forward_tsn = true) {
  return Established{.local_tag = a_side ? kPrTagA : kPrTagB,
                     .peer_tag = a_side ? kPrTagB : kPrTagA,
                     .local_initial_tsn = a_side ? 100U : 7000U,
                     .peer_initial_tsn = a_side ? 7000U : 100U,
                     .outbound_streams = 4,
                     .inbound_streams = 4,
                     .peer_a_rwnd = 1 << 20,
                     .peer_forward_tsn = forward_tsn};
}

std::vector<ForwardTsnChunk> forward_tsns_of(const std::vector<Packet>& packets) {
  std::vector<ForwardTsnChunk> out;
  for (const auto& p : packets) {
    for (const auto& c : p.chunks) {
      if (const auto* f = std::get_if<ForwardTsnChunk>(&c)) out.push_back(*f);
    }
  }
  return out;
}

std::size_t data_chunks_in(const std::vector<Packet>& packets) {
  std::size_t n = 0;
  for (const auto& p : packets) {
    n += static_cast<std::size_t>(
        std::ranges::count_if(p.chunks, [](const Chunk& c) { return std::holds_alternative<DataChunk>(c); }));
  }
  return n;
}

// A sender and a receiver; `lose` drops what the sender sends, while `keep`
// says which of its DATA packets still get through.
struct PrPair {
  DataPath a{pr_agreed(true)};
  DataPath b{pr_agreed(false)};
  std::uint64_t now = 0;
  std::vector<Packet> sent_by_a;

  void exchange(const std::function<bool(const Packet&)>& keep = nullptr) {
    for (int round = 0; round < 100; ++round) {
      auto out_a = a.take_outgoing();
      auto out_b = b.take_outgoing();
      if (out_a.empty() && out_b.empty()) return;
      for (auto& p : out_a) {
        sent_by_a.push_back(p);
        if (!keep || keep(p)) b.handle(p, now);
      }
      for (auto& p : out_b) a.handle(p, now);
    }
  }
  void advance_to(std::uint64_t t, const std::function<bool(const Packet&)>& keep = nullptr) {
    while (true) {
      auto d = std::min(a.deadline_ms().value_or(t), b.deadline_ms().value_or(t));
      if (d > t) break;
      now = std::max(now, d);
      a.on_timer(now);
      b.on_timer(now);
      exchange(keep);
      if (d == t) break;
    }
    now = t;
  }
};

bool lose_data(const Packet& p) {
  return std::ranges::none_of(p.chunks, [](const Chunk& c) { return std::holds_alternative<DataChunk>(c); });
}

// A message lives `lifetime` ms from its first transmission: lost, it is
// abandoned then (not at a T3 expiry later), skipped with FORWARD-TSN, and
// the next ordered message of its stream is delivered.
TEST(SctpPartialReliabilityTest, ALostMessageIsAbandonedWhenItsLifetimeEnds) {
  for (std::uint64_t lifetime : {50U, 1000U, 2500U}) {
    SCOPED_TRACE(lifetime);
    PrPair p;
    p.now = 10;
    ASSERT_TRUE(p.a.send(1, 51, Bytes(3000, 7), false, p.now, {.lifetime_ms = lifetime}));
    p.exchange(lose_data);
    EXPECT_EQ(p.a.abandoned_chunks(), 0U);
    p.advance_to(10 + lifetime - 1, lose_data);
    EXPECT_EQ(p.a.abandoned_chunks(), 0U);
    EXPECT_EQ(p.a.forward_tsns_sent(), 0U);
    p.advance_to(10 + lifetime, lose_data);
    EXPECT_EQ(p.a.abandoned_chunks(), 3U);  // all three fragments
    auto f = forward_tsns_of(p.sent_by_a);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.front().new_cumulative_tsn, 102U);
    EXPECT_EQ(f.front().streams, (std::vector<ForwardTsnStream>{{1, 0}}));
    EXPECT_EQ(p.b.cumulative_tsn(), 102U);
    EXPECT_EQ(p.a.outstanding_chunks(), 0U);  // the peer's SACK acknowledged the skip
    EXPECT_EQ(p.a.flight_bytes(), 0U);
    // The stream goes on at the next sequence number.
    ASSERT_TRUE(p.a.send(1, 51, Bytes(10, 8), false, p.now));
    p.exchange();
    auto m = p.b.take_messages();
    ASSERT_EQ(m.size(), 1U);
    EXPECT_EQ(m[0].data, Bytes(10, 8));
  }
}

// A retransmission limit of n: the message goes 1 + n times, then is
// abandoned at the next T3 expiry; reliable messages behind it still arrive.
TEST(SctpPartialReliabilityTest, AMessageGoesAtMostOnePlusItsRetransmitLimit) {
  for (unsigned limit : {0U, 1U, 3U}) {
    SCOPED_TRACE(limit);
    PrPair p;
    ASSERT_TRUE(p.a.send(0, 51, Bytes(100, 1), true, p.now, {.max_retransmits = limit}));
    p.exchange(lose_data);
    p.advance_to(3600000, [&](const Packet& x) { return lose_data(x) || p.a.abandoned_chunks() > 0; });
    EXPECT_EQ(data_chunks_in(p.sent_by_a), 1U + limit);
    EXPECT_EQ(p.a.abandoned_chunks(), 1U);
    EXPECT_EQ(p.b.cumulative_tsn(), 100U);
    auto f = forward_tsns_of(p.sent_by_a);
    ASSERT_FALSE(f.empty());
    EXPECT_TRUE(f.front().streams.empty());  // unordered: no SSN to skip
    EXPECT_TRUE(p.b.take_messages().empty());
  }
}

// The receiver's side of FORWARD-TSN, by case.
TEST(SctpPartialReliabilityTest, TheReceiverSkipsWhatAForwardTsnSays) {
  auto data = [](std::uint32_t tsn, std::uint16_t ssn, bool b, bool e, std::uint8_t fill) {
    return DataChunk{.tsn = tsn, .stream_id = 2, .ssn = ssn, .beginning = b, .ending = e, .user_data = Bytes(4, fill)};
  };
  auto in = [](std::vector<Chunk> chunks) {
    return Packet{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = kPrTagB},
                  .chunks = std::move(chunks)};
  };
  // Two fragments of SSN 0 arrive, its last is lost; SSN 1 and SSN 2 are
  // whole and wait behind it.
  auto receiver = [&]() {
    DataPath b(pr_agreed(false));
    b.handle(in({data(100, 0, true, false, 1), data(101, 0, false, false, 1)}), 0);
    b.handle(in({data(103, 1, true, true, 3), data(104, 2, true, true, 4)}), 0);
    return b;
  };
  {
    DataPath b = receiver();
    EXPECT_TRUE(b.take_messages().empty());
    EXPECT_EQ(b.held_bytes(), 16U);
    b.handle(in({ForwardTsnChunk{.new_cumulative_tsn = 102, .streams = {{2, 0}}}}), 0);
    auto m = b.take_messages();
    ASSERT_EQ(m.size(), 2U);
    EXPECT_EQ(m[0].data, Bytes(4, 3));
    EXPECT_EQ(m[1].data, Bytes(4, 4));
    EXPECT_EQ(b.cumulative_tsn(), 104U);
    EXPECT_EQ(b.held_bytes(), 0U);  // the dead fragments are gone
    auto sack = b.take_outgoing();
    ASSERT_FALSE(sack.empty());  // answered at once
  }
  {
    // Backwards, or to where we already are: nothing moves, a SACK says so.
    DataPath b = receiver();
    b.handle(in({ForwardTsnChunk{.new_cumulative_tsn = 90, .streams = {{2, 5}}}}), 0);
    EXPECT_EQ(b.cumulative_tsn(), 101U);
    EXPECT_TRUE(b.take_messages().empty());
    EXPECT_FALSE(b.take_outgoing().empty());
  }
  {
    // Past anything a SACK could report: refused and counted.
    DataPath b = receiver();
    auto before = b.discarded();
    b.handle(in({ForwardTsnChunk{.new_cumulative_tsn = 101 + 0x10000, .streams = {}}}), 0);
    EXPECT_EQ(b.cumulative_tsn(), 101U);
    EXPECT_EQ(b.discarded(), before + 1);
  }
  {
    // A stream past the agreed ones is ignored; the TSN still moves.
    DataPath b = receiver();
    b.handle(in({ForwardTsnChunk{.new_cumulative_tsn = 102, .streams = {{900, 0}}}}), 0);
    EXPECT_EQ(b.cumulative_tsn(), 104U);
    EXPECT_TRUE(b.take_messages().empty());  // stream 2 still waits for SSN 0
  }
}

// A message abandoned part-way (its first fragments sent, the rest never
// given a TSN) still ends on a TSN of its own, never sent and skipped by the
// FORWARD-TSN: the next message's first fragment does not directly follow
// its last one sent, so a receiver that joins unordered fragments by
// consecutive TSNs alone, holding the first part when the next message
// arrives before the FORWARD-TSN, cannot take that message as its rest.
TEST(SctpPartialReliabilityTest, AMessageAbandonedPartWayEndsBeforeTheNextBegins) {
  for (bool unordered : {true, false}) {
    SCOPED_TRACE(unordered ? "unordered" : "ordered");
    DataPath a(pr_agreed(true));
    DataPath b(pr_agreed(false));
    const Bytes text(10 * kMaxFragmentPayload, 't');
    ASSERT_TRUE(a.send(1, 51, text, unordered, 0, {.lifetime_ms = 1000}));
    // The window lets the first fragments go; the receiver takes them, but
    // its SACKs are lost, so the message's life runs out unacknowledged.
    std::vector<DataChunk> first_part;
    for (const auto& p : a.take_outgoing()) {
      for (const auto& c : p.chunks) {
        if (const auto* d = std::get_if<DataChunk>(&c)) first_part.push_back(*d);
      }
      b.handle(p, 0);
    }
    (void)b.take_outgoing();
    ASSERT_FALSE(first_part.empty());
    ASSERT_FALSE(first_part.back().ending) << "the whole message went at once";
    const std::uint32_t last_sent = first_part.back().tsn;

    const Bytes binary(2 * kMaxFragmentPayload, 0x80);
    ASSERT_TRUE(a.send(1, 53, binary, unordered, 1));
    a.on_timer(1000);
    EXPECT_EQ(a.abandoned_chunks(), 10U);
    std::vector<Packet> after = a.take_outgoing();
    auto f = forward_tsns_of(after);
    ASSERT_EQ(f.size(), 1U);
    EXPECT_EQ(f[0].new_cumulative_tsn, last_sent + 1) << "the skip covers the message's end";
    std::vector<DataChunk> next;
    for (const auto& p : after) {
      for (const auto& c : p.chunks) {
        if (const auto* d = std::get_if<DataChunk>(&c)) next.push_back(*d);
      }
    }
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(next.front().beginning);
    EXPECT_EQ(next.front().ppid, 53U);
    EXPECT_EQ(next.front().tsn, last_sent + 2) << "one TSN between the two messages, never sent";
    EXPECT_EQ(a.next_tsn(), last_sent + 2 + next.size());

    // Our receiver, given the next message before the skip, hands over it
    // alone and whole, and the sender's flight empties on its SACKs.
    std::vector<Packet> skip;
    for (auto& p : after) {
      if (forward_tsns_of({p}).empty()) {
        b.handle(p, 1000);
      } else {
        skip.push_back(std::move(p));
      }
    }
    for (const auto& p : skip) b.handle(p, 1000);
    for (int round = 0; round < 10; ++round) {
      for (auto& p : b.take_outgoing()) a.handle(p, 1000);
      for (auto& p : a.take_outgoing()) b.handle(p, 1000);
    }
    auto m = b.take_messages();
    ASSERT_EQ(m.size(), 1U);
    EXPECT_EQ(m[0].ppid, 53U);
    EXPECT_EQ(m[0].data, binary);
    EXPECT_EQ(b.held_bytes(), 0U);
    EXPECT_EQ(b.cumulative_tsn(), a.next_tsn() - 1);
    EXPECT_EQ(a.outstanding_chunks(), 0U);
    EXPECT_EQ(a.flight_bytes(), 0U);
  }
}

TEST(SctpPartialReliabilityTest, LimitsNeedThePeersForwardTsn) {
  DataPath a(pr_agreed(true, /*forward_tsn=*/false));
  auto r = a.send(0, 51, Bytes(10, 1), false, 0, {.lifetime_ms = 100});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
  EXPECT_EQ(a.queued_bytes(), 0U);
  EXPECT_TRUE(a.send(0, 51, Bytes(10, 1), false, 0));
}

// Retiring a stream's backlog drops only messages not yet started, gives
// back their permits, and their sequence numbers: the next ordered message
// takes the first one dropped, so the receiver waits for nothing.
TEST(SctpPartialReliabilityTest, AStreamsBacklogIsRetiredWithoutLeavingAGap) {
  DataPath a(pr_agreed(true));
  ASSERT_TRUE(a.send(3, 51, Bytes(5000, 1), false, 0, {}, true));  // under way: the cwnd lets 4 chunks go
  ASSERT_TRUE(a.send(3, 51, Bytes(3000, 2), false, 0, {}, true));
  ASSERT_TRUE(a.send(1, 51, Bytes(2000, 3), false, 0, {}, true));
  ASSERT_TRUE(a.send(3, 51, Bytes(1000, 4), true, 0, {}, true));
  std::size_t sent = a.take_released_permits();
  EXPECT_EQ(sent, 4 * kMaxFragmentPayload);
  EXPECT_EQ(a.abandon_stream_backlog(3), 4000U);
  EXPECT_EQ(a.take_released_permits(), 4000U);
  EXPECT_EQ(a.queued_bytes(), 5000 - sent + 2000);
  EXPECT_EQ(a.abandon_stream_backlog(3), 0U);
  EXPECT_EQ(a.retired_backlog_bytes(), 4000U);
  EXPECT_EQ(a.abandoned_chunks(), 0U);  // retired before sending: nothing was given up under a limit

  DataPath b(pr_agreed(false));
  ASSERT_TRUE(a.send(3, 51, Bytes(10, 5), false, 0));
  for (int round = 0; round < 50; ++round) {
    for (auto& p : a.take_outgoing()) b.handle(p, 0);
    for (auto& p : b.take_outgoing()) a.handle(p, 0);
    a.on_timer(static_cast<std::uint64_t>(round) * 300);
    b.on_timer(static_cast<std::uint64_t>(round) * 300);
  }
  auto m = b.take_messages();
  ASSERT_EQ(m.size(), 3U);
  EXPECT_EQ(m[0].data, Bytes(5000, 1));
  EXPECT_EQ(m[1].data, Bytes(2000, 3));
  EXPECT_EQ(m[2].data, Bytes(10, 5));  // SSN 1, given back by the dropped message
}

// A watched stream's message given up under its limit reaches the abandon
// hook once, whole (its size and head though its first fragment was
// acknowledged), with the peer's silence counted from its last new
// acknowledgement; messages of other streams, and one sent before its
// stream was watched, do not.
TEST(SctpPartialReliabilityTest, AWatchedStreamsAbandonedMessagesReachTheHook) {
  PrPair p;
  std::vector<AbandonedMessage> seen;
  p.a.set_abandon_hook([&](const AbandonedMessage& m) { seen.push_back(m); }, 36);
  p.now = 10;
  ASSERT_TRUE(p.a.send(1, 53, Bytes(100, 1), true, p.now, {.lifetime_ms = 1000}));  // TSN 100
  p.a.observe_abandoned(1, true);
  Bytes y(3000);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(p.a.send(1, 53, y, true, p.now, {.lifetime_ms = 1000}));              // TSNs 101 to 103
  ASSERT_TRUE(p.a.send(2, 53, Bytes(500, 2), true, p.now, {.lifetime_ms = 1000}));  // TSN 104
  auto carries = [](const Packet& packet, std::uint32_t tsn) {
    return std::ranges::any_of(packet.chunks, [&](const Chunk& c) {
      const auto* d = std::get_if<DataChunk>(&c);
      return d != nullptr && d->tsn == tsn;
    });
  };
  // Only Y's first fragment, then at 500 a reliable message, get through.
  auto keep = [&](const Packet& packet) { return lose_data(packet) || carries(packet, 101) || carries(packet, 105); };
  p.exchange(keep);
  p.advance_to(500, keep);
  ASSERT_TRUE(p.a.send(3, 51, Bytes(10, 3), false, p.now));  // TSN 105
  p.exchange(keep);
  p.advance_to(1009, keep);
  EXPECT_TRUE(seen.empty());
  p.advance_to(1010, keep);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].stream_id, 1);
  EXPECT_EQ(seen[0].size, 3000U);
  EXPECT_EQ(seen[0].head, Bytes(y.begin(), y.begin() + 36));
  EXPECT_EQ(seen[0].silence_ms, 510U);
  EXPECT_EQ(seen[0].life_ms, 1000U);
  EXPECT_EQ(seen[0].at_ms, 1010U);
  EXPECT_EQ(p.a.abandoned_chunks(), 5U);
  // Unwatched again: its next loss is not told.
  p.a.observe_abandoned(1, false);
  ASSERT_TRUE(p.a.send(1, 53, Bytes(20, 4), true, p.now, {.lifetime_ms = 100}));
  p.exchange(lose_data);
  p.advance_to(1200, lose_data);
  EXPECT_EQ(p.a.abandoned_chunks(), 6U);
  EXPECT_EQ(seen.size(), 1U);
}

}  // namespace
}  // namespace platform::webrtc::sctp
