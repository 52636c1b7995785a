/*
 * Drives a ByteLedger through hand-offs, write-offs, key notes and read-outs, then compares its
 * queues, totals and per-second tables with worked numbers. Most tests are tables of cases, and
 * each case starts from a new ledger so that no totals carry over. State that a viewer report
 * would normally leave behind is written straight into feedback(), rate_units() or first_key(), so
 * the expected values do not depend on credit_link_report. Everything runs on one thread with
 * explicit times, which is why no mutex is taken and no real clock is read.
 */
#include "host/viewer_feedback/feedback/byte_ledger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavric_host::feedback {
namespace {

// Microseconds in a second. Dividing a wall time by it gives the key of the per-second tables, so
// kT0 falls in second 1,700,000,000.
constexpr std::uint64_t kSec = 1'000'000;
// A wall clock far from zero, as in production.
constexpr std::uint64_t kT0 = 1'700'000'000ull * kSec;

// One unit to hand over. Cases that leave out at_us put all their units at kT0, so only frame ids
// and bytes tell them apart.
struct Hand {
  std::uint32_t fid;
  std::uint64_t bytes;
  std::uint64_t at_us = kT0;
};

// Hands the units in list order, which fixes the cumulative byte counts: 100, 200, 300 become 100,
// 300, 600. Passing false for already_counted lets the ledger count each unit itself, and
// AssembleTable relies on that when it expects handed_units to equal the list's size.
ByteLedger ledger_with(const std::vector<Hand>& handed) {
  ByteLedger ledger;
  for (const Hand& h : handed) ledger.record_handed_after_ingest(h.fid, h.bytes, h.fid * 10ull, h.at_us, false);
  return ledger;
}

std::vector<std::uint32_t> retained_fids(const ByteLedger& ledger) {
  std::vector<std::uint32_t> out;
  for (const auto& r : ledger.handed_records()) out.push_back(r.fid);
  return out;
}

// Running byte totals of the retained records, oldest first. They show whether a write-off also
// lowered the records that follow the removed unit.
std::vector<std::uint64_t> cumulative(const ByteLedger& ledger) {
  std::vector<std::uint64_t> out;
  for (const auto& r : ledger.handed_records()) out.push_back(r.cumulative_bytes);
  return out;
}

// A credit may go to a second already in the table, but an older second that is absent is not
// inserted: after 11 and 12, a credit for 10 only raises the missing-attribution count.
TEST(ByteLedgerCredits, RateAndAccountingTables) {
  using Credit = std::pair<std::uint64_t, std::uint64_t>;  // (second, offered)
  struct Case {
    const char* name;
    std::vector<Credit> credits;
    std::vector<std::uint64_t> rate_secs;  // seconds kept, oldest first
    std::uint64_t missing;
    // Stays empty while credit_sec has evicted nothing. In the last case the 17 seconds 100 to 116
    // exceed the cap of 16, so 100 is dropped and the start becomes 101.
    std::optional<std::uint64_t> accounting_start;
  };
  std::vector<Credit> seventeen;
  for (std::uint64_t s = 100; s < 117; ++s) seventeen.emplace_back(s, 1);
  std::vector<std::uint64_t> last_sixteen;
  for (std::uint64_t s = 101; s < 117; ++s) last_sixteen.push_back(s);
  const Case cases[] = {
      {"older second absent from table", {{11, 5}, {12, 5}, {10, 5}}, {11, 12}, 1, std::nullopt},
      {"older second present adds", {{11, 5}, {12, 5}, {11, 5}}, {11, 12}, 0, std::nullopt},
      {"17th second evicts the oldest", seventeen, last_sixteen, 0, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteLedger ledger;
    for (const auto& [sec, offered] : c.credits) ledger.credit_sec(sec, offered, 0);
    std::vector<std::uint64_t> secs;
    for (const auto& e : ledger.seconds().rate_table()) secs.push_back(e.sec);
    EXPECT_EQ(secs, c.rate_secs);
    EXPECT_EQ(ledger.seconds().missing_attribution_events(), c.missing);
    EXPECT_EQ(ledger.seconds().accounting_start_sec(), c.accounting_start);
  }

  ByteLedger ledger;
  ledger.credit_sec(11, 5, 1);
  ledger.credit_sec(11, 7, 2);
  // Credits to one second add up, offered 5 + 7 = 12 and delivered 1 + 2 = 3. The range excludes
  // its end, so 10 to 13 yields three entries, with zeros for the seconds that were not credited.
  EXPECT_EQ(ledger.seconds().rate_secs(10, 13),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {12, 3}, {0, 0}}));
}

// Sixteen seconds of traffic, one unit per second, with write-offs mixed in:
// the accounting table keeps exactly the last sixteen seconds, seconds never
// credited read as zero and mapped, and the start second follows evictions.
TEST(ByteLedgerCredits, SixteenSecondAccounting) {
  ByteLedger ledger;
  for (std::uint32_t i = 0; i < 20; ++i) {
    ledger.record_handed_after_ingest(i, 1000 + i, 0, kT0 + i * kSec, false);
  }
  const std::uint64_t s0 = kT0 / kSec;
  // Asks for one second more than was handed, so the result covers evicted seconds at the front,
  // kept ones, and a last second that saw no traffic.
  const auto table = ledger.seconds().accounting_interval(s0, s0 + 21);
  ASSERT_EQ(table.size(), 21u);
  for (std::uint64_t i = 0; i < 21; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].sec, s0 + i);
    // Twenty seconds were credited and sixteen fit, so indices 0 to 3 are evicted. Index 20 was
    // never credited.
    const bool kept = i >= 4 && i < 20;
    EXPECT_EQ(table[i].offered_bytes, kept ? 1000 + i : 0);
    EXPECT_TRUE(table[i].write_off_base_mapped);
  }
  EXPECT_EQ(ledger.seconds().accounting_start_sec(), s0 + 4);
  // A credit for an evicted second is counted, not stored.
  ledger.seconds().credit_accounting_sec(s0 + 1, 1, 1, 0, 0, true);
  EXPECT_EQ(ledger.seconds().missing_attribution_events(), 1u);
  EXPECT_EQ(ledger.seconds().accounting_interval(s0 + 1, s0 + 2)[0].offered_bytes, 0u);
}

// A cut keeps units up to and including its frame id and writes off those above it. With running
// totals 100, 300, 600, a cut at 10 leaves 100 handed and writes off 600 - 100 = 500.
TEST(ByteLedgerWriteOff, CutTable) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* name;
    std::vector<Hand> handed;
    std::uint32_t cut;
    std::uint64_t written;
    // False only when units were handed and none lies at or below the cut, so there is no record
    // to take the base from. An empty ledger still counts as mapped.
    bool mapped;
    std::uint64_t handed_after;
    std::vector<std::uint32_t> retained;
    std::vector<bool> rate_written_off;
  };
  const std::vector<Hand> three{{10, 100}, {11, 200}, {12, 300}};
  const Case cases[] = {
      {"cut below every frame writes off all, unmapped", three, 9, 600, false, 0, {}, {true, true, true}},
      {"cut in the middle", three, 10, 500, true, 100, {10}, {false, true, true}},
      {"cut at the newest", three, 12, 0, true, 600, {10, 11, 12}, {false, false, false}},
      {"cut above every frame", three, 99, 0, true, 600, {10, 11, 12}, {false, false, false}},
      {"nothing handed", {}, 5, 0, true, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteLedger ledger = ledger_with(c.handed);
    const std::uint64_t now = kT0 + 3 * kSec;
    ledger.write_off(c.cut, now);
    // The revision advances once per cut, even when the cut removes nothing.
    EXPECT_EQ(ledger.repair_revision(), 1u);
    // Written-off bytes are booked in the second of the cut, three seconds after these units were
    // handed.
    const auto sec = ledger.seconds().accounting_interval(now / kSec, now / kSec + 1)[0];
    EXPECT_EQ(sec.written_off_bytes, c.written);
    EXPECT_EQ(sec.write_off_base_mapped, c.mapped);
    EXPECT_EQ(ledger.handed_bytes(), c.handed_after);
    EXPECT_EQ(ledger.write_off_base(), (std::pair<std::uint64_t, std::uint64_t>{c.handed_after, now}));
    EXPECT_EQ(retained_fids(ledger), c.retained);
    std::vector<bool> flags;
    // Rate units stay queued after a write-off and are only flagged, unlike the handed records,
    // which are removed. A later report can therefore still credit a written-off unit by its exact
    // frame id.
    for (const auto& u : ledger.rate_units()) flags.push_back(u.written_off);
    EXPECT_EQ(flags, c.rate_written_off);
  }
}

TEST(ByteLedgerWriteOff, FirstKeyMarkedOnlyWhenUndelivered) {
  for (const bool delivered : {false, true}) {
    SCOPED_TRACE(delivered);
    ByteLedger ledger = ledger_with({{10, 100}, {11, 5000}});
    ledger.note_handed_full_key(11, 5000, 1, true, kT0, 0, kT0);
    ASSERT_TRUE(ledger.first_key().has_value());
    // first_key() gives read access only, so the delivery time is set through a cast. The ledger
    // object itself is not const, which makes the write well defined.
    if (delivered) const_cast<FirstKey&>(*ledger.first_key()).key_delivered_wall_us = kT0 + 1;
    // The cut at 10 lies below key 11, so the key falls in the written-off range in both rounds,
    // and only its delivery time decides whether it is marked.
    ledger.write_off(10, kT0 + kSec);
    EXPECT_EQ(ledger.first_key()->written_off, !delivered);
  }
}

// Removing listed units lowers the running total of the records above them: without unit 11,
// record 12 drops from 600 to 400 while record 10 stays at 100. A listed id that is no longer
// retained still lowers the totals, here by 50 for all three records.
TEST(ByteLedgerWriteOff, UnitsTable) {
  using Units = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  struct Case {
    const char* name;
    Units units;
    std::uint64_t revision;
    std::uint64_t handed_after;
    std::vector<std::uint32_t> retained;
    std::vector<std::uint64_t> cumulative;
    std::uint64_t written;
  };
  const Case cases[] = {
      {"empty list changes nothing", {}, 0, 600, {10, 11, 12}, {100, 300, 600}, 0},
      {"middle unit", {{11, 200}}, 1, 400, {10, 12}, {100, 400}, 200},
      {"two units", {{10, 100}, {12, 300}}, 1, 200, {11}, {200}, 400},
      {"unit not retained still lowers totals", {{7, 50}}, 1, 550, {10, 11, 12}, {50, 250, 550}, 50},
      {"oversized bytes saturate at zero", {{12, 10'000}}, 1, 0, {10, 11}, {100, 300}, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteLedger ledger = ledger_with({{10, 100}, {11, 200}, {12, 300}});
    // The listed byte count is used as given. For 10,000 bytes against 600 handed, the total stops
    // at zero instead of wrapping, while the second is still charged the full 10,000.
    ledger.write_off_units(c.units, kT0 + kSec);
    EXPECT_EQ(ledger.repair_revision(), c.revision);
    EXPECT_EQ(ledger.handed_bytes(), c.handed_after);
    EXPECT_EQ(retained_fids(ledger), c.retained);
    EXPECT_EQ(cumulative(ledger), c.cumulative);
    EXPECT_EQ(ledger.seconds().accounting_interval(kT0 / kSec + 1, kT0 / kSec + 2)[0].written_off_bytes, c.written);
  }
}

TEST(ByteLedgerHanded, CountsAndEvictions) {
  ByteLedger ledger;
  ledger.record_handed_after_ingest(1, 10, 0, kT0, true);
  // With already_counted set, the unit is recorded but handed_units stays put, since the caller
  // has counted it. Counting it here too would double it.
  EXPECT_EQ(ledger.handed_units(), 0u);
  EXPECT_EQ(ledger.handed_record_counts().all, 1u);
  EXPECT_EQ(ledger.first_event_us(), kT0);
  // A hand-off sets the accounting start at once, whereas credit_sec alone leaves it empty until
  // an eviction.
  EXPECT_EQ(ledger.seconds().accounting_start_sec(), kT0 / kSec);
  ledger.record_handed_after_ingest(2, 10, 0, kT0, false);
  EXPECT_EQ(ledger.handed_units(), 1u);

  // Fill to the cap; acknowledge the oldest so the first eviction is
  // credited and the second is not.
  for (std::uint32_t fid = 3; fid <= 1024; ++fid) ledger.record_handed_after_ingest(fid, 1, 0, kT0, false);
  // Two units from above plus frame ids 3 to 1024 make exactly 1024, so the next hand-off is the
  // first to evict.
  ASSERT_EQ(ledger.rate_units().size(), 1024u);
  ledger.rate_units().front().acknowledged = true;
  ledger.record_handed_after_ingest(1025, 1, 0, kT0, false);
  EXPECT_EQ(ledger.rate_unit_evictions(), 1u);
  EXPECT_EQ(ledger.uncredited_rate_unit_evictions(), 0u);
  ledger.record_handed_after_ingest(1026, 1, 0, kT0, false);
  EXPECT_EQ(ledger.rate_unit_evictions(), 2u);
  EXPECT_EQ(ledger.uncredited_rate_unit_evictions(), 1u);
  EXPECT_EQ(ledger.handed_records().size(), 1024u);
  // Two hand-offs past the cap pushed out frames 1 and 2. repair_contains agrees with that
  // boundary, and it answers here with no repair handle attached.
  EXPECT_EQ(ledger.handed_records().front().fid, 3u);
  EXPECT_FALSE(ledger.repair_contains(2));
  EXPECT_TRUE(ledger.repair_contains(3));
}

// A key is the same only if frame id, size and source generation all match. Noting the same key
// again must keep its first hand-off time and reason, or its measured delivery latency would come
// out too short.
TEST(ByteLedgerKey, KeyClockRestartsOnlyForAnotherKey) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* name;
    std::uint32_t fid;
    std::uint64_t bytes;
    std::uint64_t gen;
    bool restarts;
  };
  const Case cases[] = {
      {"same key", 5, 9000, 2, false},
      {"other size", 5, 9001, 2, true},
      {"other frame", 6, 9000, 2, true},
      {"other generation", 5, 9000, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteLedger ledger;
    // handed_present is false here, so the first key gets no hand-off time, although the ledger's
    // own key clock starts at kT0.
    ledger.note_handed_full_key(5, 9000, 2, false, 0, 1, kT0);
    // Any value will do: the test only looks at whether it survives the second call.
    ledger.feedback().key_delivery = 42;
    ledger.feedback().flags[1] = ledger.feedback().flags[2] = 1;
    ledger.note_handed_full_key(c.fid, c.bytes, c.gen, true, kT0 + 7, 2, kT0 + kSec);
    // The restarted clock takes now_us, kT0 + kSec, and not the handed_us of kT0 + 7.
    EXPECT_EQ(ledger.key_handed_wall_us(), c.restarts ? kT0 + kSec : kT0);
    EXPECT_EQ(ledger.key_reason(), c.restarts ? 2 : 1);
    EXPECT_EQ(ledger.feedback().key_delivery.has_value(), !c.restarts);
    EXPECT_EQ(ledger.feedback().flags[1], c.restarts ? 0 : 1);
    EXPECT_EQ(ledger.full_key(), (FullKey{c.bytes, c.fid, c.gen}));
    // The first key is set once, by the first call.
    EXPECT_EQ(ledger.first_key()->key_fid, 5u);
    // The second call does carry a hand-off time, yet it must not fill in the first key's empty
    // one.
    EXPECT_FALSE(ledger.first_key()->key_handed_wall_us.has_value());
  }
}

TEST(ByteLedgerView, BacklogAndStaleRate) {
  ByteLedger ledger = ledger_with({{10, 100}, {11, 200}, {12, 300}});
  ledger.feedback().delivery_rate = 1234.5;
  ledger.feedback().last_link_fb_us = kT0;
  EXPECT_EQ(ledger.lane_view(kT0).backlog_bytes, 600u);  // nothing acknowledged
  // Frame 11 ends at running total 300, so 600 - 300 = 300 bytes remain in flight.
  ledger.feedback().acked_fid = 11;
  struct Case {
    std::uint64_t now;
    double rate;
  };
  // The stale limit is inclusive: at exactly five seconds since the last report the rate still
  // holds, and one microsecond later it reads as zero. The backlog does not go stale.
  for (const Case c : {Case{kT0 + 5 * kSec, 1234.5}, Case{kT0 + 5 * kSec + 1, 0.0}}) {
    const LaneView view = ledger.lane_view(c.now);
    EXPECT_EQ(view.backlog_bytes, 300u);
    EXPECT_EQ(view.delivery_rate, c.rate);
    EXPECT_EQ(view.acked_fid, 11u);
  }
  // With no record at or below the acknowledged frame there is no base to subtract, so all 600
  // bytes count as backlog.
  ledger.feedback().acked_fid = 9;  // older than anything retained
  EXPECT_EQ(ledger.lane_view(kT0).backlog_bytes, 600u);
}

// The link signal of a lane: one table over the feedback the viewer sent and
// the state of the lane.
TEST(ByteLedgerSignal, AssembleTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<Hand> handed;
    LinkFeedback fb;
    std::uint64_t now;
    double rate;
    // Queue age runs from the hand-off of the oldest undelivered unit. The excess takes off the
    // received age, capped at 1000 ms, and a further 250 ms, stopping at zero: 2000 - 100 - 250 =
    // 1650 for the first acknowledgement, and 3000 - 1000 - 250 = 1750 without feedback. The rate
    // is the stored bytes per second with its fraction cut off, so 2000.9 becomes 2000.
    std::uint64_t queue_age_ms, excess_ms, undelivered, rate_bps, received_age;
    bool progress, busy;
  };
  const std::vector<Hand> spread{{10, 100, kT0}, {11, 200, kT0 + kSec}, {12, 300, kT0 + 2 * kSec}};
  std::vector<Hand> burst;
  // Frame ids start at 1, so the acknowledged id 0 in the burst cases lies below every unit. That
  // gives no progress and zero undelivered bytes, unlike lane_view, which reports the full backlog
  // for such an id.
  for (std::uint32_t i = 0; i < 6; ++i) burst.push_back({i + 1, 10, kT0 + std::uint64_t{i} * 100'000});
  // Three seconds after the first unit of spread and one second after its last.
  const std::uint64_t now = kT0 + 3 * kSec;
  const Case cases[] = {
      {"no feedback yet", spread, {}, now, 0.0, 3000, 1750, 0, 0, kMax, false, false},
      {"ack of the first frame",
       spread,
       {kT0, now - 100'000, 10},
       now,
       2000.9,
       2000,
       1650,
       500,
       2000,
       100'000,
       true,
       false},
      {"old received time caps at one second",
       spread,
       {kT0, now - 5 * kSec, 11},
       now,
       0.0,
       1000,
       0,
       300,
       0,
       5 * kSec,
       true,
       false},
      {"negative rate reads as zero", spread, {kT0, now, 12}, now, -5.0, 0, 0, 0, 0, 0, true, false},
      {"not-a-number rate reads as zero", spread, {kT0, now, 12}, now, std::nan(""), 0, 0, 0, 0, 0, true, false},
      {"six recent units are busy",
       burst,
       {kT0, kT0 + kSec, 0},
       kT0 + 2 * kSec,
       0.0,
       2000,
       750,
       0,
       0,
       kSec,
       false,
       true},
      {"the sixth unit just outside two seconds",
       burst,
       {kT0, kT0 + kSec, 0},
       kT0 + 2 * kSec + 1,
       0.0,
       2000,
       750,
       0,
       0,
       kSec + 1,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteLedger ledger = ledger_with(c.handed);
    ledger.feedback().delivery_rate = c.rate;
    // Set so that one call can show both effects of clear_counter: the signal reports 4, and the
    // ledger's counter is zero afterwards.
    ledger.feedback().counter = 4;
    const SessionInputs session{7, 8, {true, false, true}};
    const auto s = ledger.assemble(c.fb, c.now, session, true);
    // A first_ts_us of zero means no feedback yet, so the age is reported as zero and not as the
    // whole wall clock.
    EXPECT_EQ(s.feedback_age_us, c.fb.first_ts_us == 0 ? 0 : c.now - c.fb.first_ts_us);
    EXPECT_EQ(s.queue_age_ms, c.queue_age_ms);
    EXPECT_EQ(s.excess_queue_ms, c.excess_ms);
    EXPECT_EQ(s.undelivered_bytes, c.undelivered);
    EXPECT_EQ(s.delivery_rate_bps, c.rate_bps);
    EXPECT_EQ(s.received_age_us, c.received_age);
    EXPECT_EQ(s.progress, c.progress);
    // Six units at most two seconds old make a lane busy. The burst's first unit is exactly that
    // old at kT0 + 2 s; one microsecond later only five remain in range.
    EXPECT_EQ(s.busy, c.busy);
    EXPECT_EQ(s.session_value, 7u);
    EXPECT_EQ(s.session_value2, 8u);
    EXPECT_EQ(s.handed_units, c.handed.size());
    EXPECT_EQ(s.feedback_counter, 4u);
    EXPECT_TRUE(s.session_flags[0] && !s.session_flags[1] && s.session_flags[2]);
    EXPECT_EQ(ledger.feedback().counter, 0u);
  }
}

// Progress is reported once per advance of the acknowledged position.
TEST(ByteLedgerSignal, ProgressOnlyWhenTheAckAdvances) {
  ByteLedger ledger = ledger_with({{10, 100}, {11, 200}, {12, 300}});
  const auto ack = [&](std::uint32_t fid, std::uint64_t now) {
    return ledger.assemble(LinkFeedback{kT0, now, fid}, now, {}, false).progress;
  };
  EXPECT_TRUE(ack(10, kT0 + 1));
  EXPECT_FALSE(ack(10, kT0 + 2));
  EXPECT_TRUE(ack(11, kT0 + 3));
  // assemble itself moves the base to the acknowledged position, 300 bytes at frame 11. A repeated
  // acknowledgement then finds nothing new, so a caller that assembles twice for one report sees
  // progress only the first time.
  EXPECT_EQ(ledger.write_off_base(), (std::pair<std::uint64_t, std::uint64_t>{300, kT0 + 3}));
  EXPECT_FALSE(ack(11, kT0 + 4));
}

TEST(ByteLedgerTables, FrameAndDecodedLookups) {
  ByteLedger ledger;
  ledger.feedback().frame_table = {{5, 30, 40'000}, {7, 29, 50'000}};
  ledger.feedback().decoded_table = {{5, 30, 9}, {6, 28, std::nullopt}};
  // Second 6 is absent from the frame table and reads as zeros, so a gap looks the same as a
  // second with no frames.
  EXPECT_EQ(ledger.frame_secs(5, 8),
            (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{30, 40'000}, {0, 0}, {29, 50'000}}));
  const auto decoded = ledger.decoded_frame_secs(4, 7);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_FALSE(decoded[0].has_value());
  EXPECT_EQ(decoded[1], (std::pair<std::uint32_t, std::uint64_t>{30, 9}));
  // Second 6 has 28 decoded frames but no latency value, and it reads as empty just like second 4,
  // which has no entry at all.
  EXPECT_FALSE(decoded[2].has_value());
}

// A repair handle whose closed state the test switches by hand.
class FakeHandle : public dc_repair::Handle {
 public:
  bool closed = false;
  bool is_closed() const noexcept override { return closed; }
};

TEST(ByteLedgerRepair, OneOpenHandleAtATime) {
  ByteLedger ledger;
  EXPECT_EQ(ledger.repair_handle(), nullptr);
  auto first = std::make_shared<FakeHandle>();
  ASSERT_TRUE(ledger.attach_repair(first).has_value());
  EXPECT_EQ(ledger.repair_handle(), first);

  auto second = std::make_shared<FakeHandle>();
  const auto refused = ledger.attach_repair(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), dc_repair::Refusal::Owner);
  EXPECT_EQ(second.use_count(), 1);  // the offered handle is not kept
  EXPECT_EQ(ledger.repair_handle(), first);

  // Closing needs no call on the ledger. The handle's state is asked on each read, so a closed
  // handle disappears from repair_handle at once and its slot can be taken by the next attach.
  first->closed = true;
  EXPECT_EQ(ledger.repair_handle(), nullptr);
  ASSERT_TRUE(ledger.attach_repair(second).has_value());
  EXPECT_EQ(ledger.repair_handle(), second);
}

}  // namespace
}  // namespace tavric_host::feedback
