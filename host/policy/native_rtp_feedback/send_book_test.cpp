// The send ledger: recording writes, the order rules of feedback, matching,
// repair events and the probe tally.
#include "host/policy/native_rtp_feedback/send_book.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/webrtc/rtcp/packet.h"

namespace tavric_host::native_rtp_feedback {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::rtcp::PacketStatus;
using platform::webrtc::rtcp::TransportFeedback;

constexpr Instant kBookStart = Instant(1h);

// Feedback over `statuses` from `base`, every received one 1 ms after the
// previous (deltas of 4 × 250 µs).
TransportFeedback feedback(std::uint8_t count, std::uint16_t base, std::vector<PacketStatus> statuses,
                           std::int32_t reference = 100) {
  // One delta goes in per received status and none for a lost one, so {R, L, R, R} carries three.
  // The ledger treats a list of another length as malformed.
  TransportFeedback f{
      .base_sequence = base, .reference_time = reference, .feedback_count = count, .statuses = std::move(statuses)};
  for (const PacketStatus s : f.statuses) {
    if (s != PacketStatus::not_received) f.deltas.push_back(4);
  }
  return f;
}

constexpr PacketStatus R = PacketStatus::small_delta;
constexpr PacketStatus L = PacketStatus::not_received;

class SendBookTest : public ::testing::Test {
 protected:
  // The flag after the class is true for filler alone, so the two arguments cannot disagree in a
  // test that writes through this helper.
  void write(std::uint16_t seq, Instant at, PhysicalClass c = PhysicalClass::Original, std::uint64_t bytes = 1000) {
    book_.sent(at, seq, c, c == PhysicalClass::Filler, bytes);
  }
  SendBook book_{kBookStart};
  DeliveryWindow window_;
};

TEST_F(SendBookTest, ARecordHoldsItsOverheadsAndOrdinal) {
  // The returned number counts writes from 0 and has nothing to do with the sequence: 7 gets
  // ordinal 0 and 8 gets ordinal 1.
  EXPECT_EQ(book_.sent(kBookStart, 7, PhysicalClass::Original, false, 1000), 0u);
  EXPECT_EQ(book_.sent(kBookStart, 8, PhysicalClass::Rtx, false, 500), 1u);
  const Sent* rec = book_.record(8);
  ASSERT_NE(rec, nullptr);
  // 44 bytes of overhead go on top of the size handed to sent(), so 500 becomes 544. The size
  // itself is not copied into payload_bytes, which stays 0.
  EXPECT_EQ(rec->network_bytes, 500u + 16 + 28);
  EXPECT_EQ(rec->klass, PhysicalClass::Rtx);
  EXPECT_EQ(rec->payload_bytes, 0u);
}

TEST_F(SendBookTest, FeedbackOrderRules) {
  // Each case: the counts of the feedbacks before, then the one judged.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> before;
    std::uint8_t count;
    // These are totals since the book was built, so the feedbacks in `before` count too: {37, 100}
    // and then 37 again gives two accepted and one duplicate.
    std::uint64_t accepted, duplicate, stale;  // counters after the judged one
  };
  // Age is the distance between the 8-bit counts modulo 256. From 100 back to 36 is 64, which is
  // too old, while 37 is 63 back and still gets in if it was not seen before. From 250 to 4 is 10
  // steps forward, so 4 is the newer one.
  const Case cases[] = {
      {"the same count is a duplicate", {10}, 10, 1, 1, 0}, {"64 counts old is stale", {100}, 36, 1, 0, 1},
      {"63 old and unseen is applied", {100}, 37, 2, 0, 0}, {"63 old and seen is a duplicate", {37, 100}, 37, 2, 1, 0},
      {"newer across the wrap", {250}, 4, 2, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh book per case keeps the counters and the set of seen counts from leaking into the
    // next one.
    SendBook book(kBookStart);
    DeliveryWindow window;
    for (const std::uint8_t b : c.before) book.observe(feedback(b, 0, {}), kBookStart, window);
    // Other content, and a reference time that does not go back.
    book.observe(feedback(c.count, 500, {R}), kBookStart + 1ms, window);
    EXPECT_EQ(book.counters().feedback_accepted, c.accepted) << c.what;
    EXPECT_EQ(book.counters().feedback_duplicate, c.duplicate) << c.what;
    EXPECT_EQ(book.counters().feedback_stale, c.stale) << c.what;
  }
}

TEST_F(SendBookTest, NewerFeedbackWithAnEarlierReferenceTimeIsStale) {
  // Count 2 follows count 1, so the count rule alone would let the second feedback in. It is the
  // step back from 1000 to 999 that makes it stale.
  book_.observe(feedback(1, 0, {}, 1000), kBookStart, window_);
  book_.observe(feedback(2, 0, {}, 999), kBookStart, window_);
  EXPECT_EQ(book_.counters().feedback_stale, 1u);
  // The 24-bit reference time wraps forward.
  SendBook wrapping(kBookStart);
  // From 0xFFFFF0 to 5 is 21 steps forward modulo 2^24, although the plain number is smaller.
  wrapping.observe(feedback(1, 0, {}, 0xFF'FFF0), kBookStart, window_);
  wrapping.observe(feedback(2, 0, {}, 5), kBookStart, window_);
  EXPECT_EQ(wrapping.counters().feedback_accepted, 2u);
  EXPECT_EQ(wrapping.counters().feedback_stale, 0u);
}

TEST_F(SendBookTest, MismatchedDeltasAreMalformedAndAnEmptyListMatchesNothing) {
  write(0, kBookStart);
  // One received status with two deltas: the lengths disagree.
  auto bad = feedback(1, 0, {R});
  bad.deltas.push_back(4);
  book_.observe(bad, kBookStart + 10ms, window_);
  EXPECT_EQ(book_.counters().feedback_malformed, 1u);
  book_.observe(feedback(2, 0, {}), kBookStart + 10ms, window_);
  // The malformed feedback is not among the accepted ones, and it left record 0 in place although
  // it named that packet.
  EXPECT_EQ(book_.counters().feedback_accepted, 1u);
  EXPECT_NE(book_.record(0), nullptr);
  EXPECT_EQ(window_.received_packets() + window_.lost_packets(), 0u);
}

TEST_F(SendBookTest, MatchedReportsFeedTheWindowAndCountLosses) {
  write(65534, kBookStart);
  write(65535, kBookStart + 1ms, PhysicalClass::Filler);
  write(0, kBookStart + 2ms);
  // The statuses run on through the 16-bit wrap: 65534 received, 65535 lost, 0 received, and the
  // last one falls on 1.
  book_.observe(feedback(1, 65534, {R, L, R, R}), kBookStart + 50ms, window_);
  EXPECT_EQ(window_.received_packets(), 2u);
  EXPECT_EQ(window_.lost_packets(), 1u);
  EXPECT_EQ(book_.counters().lost_filler, 1u);
  EXPECT_EQ(book_.counters().reports_unmatched, 1u);  // 1 was never written
  // A lost report uses up its record just as a received one does.
  EXPECT_EQ(book_.records(), 0u);
  EXPECT_EQ(book_.repair_rtt.rtt(), 48ms);  // the smaller of 50 and 48 ms
}

TEST_F(SendBookTest, AReportMoreThanTwoSecondsLateCountsNothingMore) {
  write(1, kBookStart);
  book_.observe(feedback(1, 1, {R}), kBookStart + 2s + 1ns, window_);
  EXPECT_EQ(book_.counters().reports_late, 1u);
  EXPECT_EQ(window_.received_packets(), 0u);
}

TEST_F(SendBookTest, ASequenceReusedAfterTheWrapKeepsTheNewRecord) {
  write(5, kBookStart, PhysicalClass::Original, 100);
  write(5, kBookStart + 2s, PhysicalClass::Rtx, 200);  // the number came round again
  // 3 s after the first write its send-order entry goes; the record under 5 is the new one.
  write(6, kBookStart + 3s + 1ms);
  const Sent* rec = book_.record(5);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->klass, PhysicalClass::Rtx);
  EXPECT_EQ(rec->sent_at, kBookStart + 2s);
}

TEST_F(SendBookTest, TheSendOrderHoldsAtMost8192Writes) {
  // All writes share one instant, so none can leave by age and the count limit alone is at work:
  // 9000 less 8192 means 808 must go, beginning with sequence 0.
  for (std::uint32_t i = 0; i < 9000; ++i) write(static_cast<std::uint16_t>(i), kBookStart);
  EXPECT_EQ(book_.records(), SendBook::kSendOrderLimit);
  EXPECT_EQ(book_.record(0), nullptr);
  EXPECT_NE(book_.record(8999), nullptr);
}

TEST_F(SendBookTest, ALostRepairReportedReceivedLaterGivesASecondEvent) {
  const RepairIdentity id{.obligation = 3, .source = 9, .attempt = 1, .osn = 400, .klass = PhysicalClass::Rtx};
  // The order matters: register the packet, write it, then bind the write to the registration.
  // Binding finds it by class, 77, 0xAB and 90000, and takes 0xAB before 77 where registering
  // takes them the other way round.
  ASSERT_TRUE(book_.register_repair_packet(kBookStart, PhysicalClass::Rtx, 77, 0xAB, 90000, id));
  write(10, kBookStart, PhysicalClass::Rtx);
  book_.bind_repair_packet(kBookStart, 10, PhysicalClass::Rtx, 0xAB, 77, 90000);
  ASSERT_TRUE(book_.record(10)->repair.has_value());

  // The loss is kept as a negative, so that a later feedback can still be tied to this repair.
  book_.observe(feedback(1, 10, {L}), kBookStart + 100ms, window_);
  EXPECT_EQ(book_.negatives(), 1u);
  book_.observe(feedback(2, 10, {R}), kBookStart + 200ms, window_);
  // Nothing was drained in between, so both events come out together in the order they were
  // observed. Draining empties the queue, as the last check shows.
  const auto events = book_.drain_repair_events(kBookStart + 200ms);
  ASSERT_EQ(events.size(), 2u);
  // observed_at is the time of the feedback, not of the write. transport_seq is the number given
  // to sent(), physical_seq the one given at registration.
  const RepairFeedbackEvent lost{.observed_at = kBookStart + 100ms,
                                 .obligation = 3,
                                 .source = 9,
                                 .attempt = 1,
                                 .osn = 400,
                                 .klass = PhysicalClass::Rtx,
                                 .transport_seq = 10,
                                 .physical_seq = 77,
                                 .received = false};
  EXPECT_EQ(events[0], lost);
  RepairFeedbackEvent found = lost;
  found.observed_at = kBookStart + 200ms;
  found.received = true;
  EXPECT_EQ(events[1], found);
  EXPECT_EQ(book_.negatives(), 0u);
  EXPECT_TRUE(book_.drain_repair_events(kBookStart + 200ms).empty());
}

TEST_F(SendBookTest, RepairRegistrationsRefuseRepeatsMismatchesAndASeventeenth) {
  const RepairIdentity rtx{.obligation = 1, .osn = 5, .klass = PhysicalClass::Rtx};
  EXPECT_FALSE(book_.register_repair_packet(kBookStart, PhysicalClass::Rtx, 1, 1, std::nullopt, rtx));  // no ts
  EXPECT_FALSE(book_.register_repair_packet(kBookStart, PhysicalClass::Original, 1, 1, 5, rtx));        // class
  ASSERT_TRUE(book_.register_repair_packet(kBookStart, PhysicalClass::Rtx, 1, 1, 5, rtx));
  // The same packet twice: both announcements go.
  EXPECT_FALSE(book_.register_repair_packet(kBookStart, PhysicalClass::Rtx, 1, 1, 5, rtx));
  EXPECT_EQ(book_.registrations(), 0u);
  // The sixteen differ in their packet number alone, which is enough to make them separate
  // registrations.
  for (std::uint16_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(book_.register_repair_packet(kBookStart, PhysicalClass::Rtx, i, 1, 5, rtx));
  }
  EXPECT_FALSE(book_.register_repair_packet(kBookStart, PhysicalClass::Rtx, 99, 1, 5, rtx));
  // Four calls have returned false by now but the counter stands at 2, so it does not count every
  // kind of refusal.
  EXPECT_EQ(book_.counters().registrations_refused, 2u);
  // After 3 s they age out.
  EXPECT_TRUE(book_.register_repair_packet(kBookStart + 3s + 1ns, PhysicalClass::Rtx, 99, 1, 5, rtx));
  EXPECT_EQ(book_.registrations(), 1u);
}

TEST_F(SendBookTest, AFailedWriteLeavesTheLedgerAndTheTally) {
  book_.set_probe_window(kBookStart, kBookStart + 1s, 4, 2'000'000);
  write(1, kBookStart + 1ms);
  write(2, kBookStart + 2ms);
  EXPECT_EQ(book_.tally().probe_id, 4u);
  EXPECT_EQ(book_.tally().sent_packets, 2u);
  book_.begin_capture(1, 2, 3);
  // Taking back write 2 undoes all it added: its record, its packet and its 1044 bytes in the
  // tally. The open capture ends as well.
  book_.failed_write(2);
  EXPECT_EQ(book_.record(2), nullptr);
  EXPECT_EQ(book_.tally().sent_packets, 1u);
  EXPECT_EQ(book_.tally().sent_bytes, 1044u);
  EXPECT_FALSE(book_.capture().has_value());
}

TEST_F(SendBookTest, AProbeIsCaughtUpOnceFeedbackCoversIt) {
  book_.set_probe_window(kBookStart, kBookStart + 100ms, 4, 2'000'000);
  write(1, kBookStart + 1ms);
  write(2, kBookStart + 2ms);
  // Closing the window stops new writes from joining the probe, but the tally goes on counting
  // coverage of those already in it.
  book_.clear_probe_window();
  EXPECT_FALSE(book_.caught_up(kBookStart + 2s, 1s));
  book_.observe(feedback(1, 1, {R, R}), kBookStart + 30ms, window_);
  EXPECT_EQ(book_.tally().covered_packets, 2u);
  EXPECT_TRUE(book_.caught_up(kBookStart + 2s, 1s));
  // This write comes after the probe and still holds caught_up back once it is old enough. At 1 s
  // it is 950 ms old and ignored; at 1100 ms it is 1050 ms old, past the 1 s limit and unreported.
  write(3, kBookStart + 50ms);
  EXPECT_TRUE(book_.caught_up(kBookStart + 1s, 1s));  // not yet a second old
  EXPECT_FALSE(book_.caught_up(kBookStart + 1100ms, 1s));
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback
