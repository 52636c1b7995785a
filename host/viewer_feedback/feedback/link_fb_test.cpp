// The viewer's link reports: which are refused, what an accepted one tells
// the lane's recovery owner, how the ledger credits delivered bytes into its
// delivery-rate estimate and counts, and the QUIC path sampler's ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/adaptive/decoded.h"
#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::feedback {
namespace {

constexpr std::uint64_t kLinkT0 = 100'000'000;  // wall µs; second 100
constexpr std::uint64_t ms(std::uint64_t v) { return kLinkT0 + v * 1000; }

class FactOwner : public recovery_publication::LaneOwner {
 public:
  struct Fact {
    std::uint32_t epoch;
    std::optional<std::uint64_t> dgen;
    std::uint32_t dfid;
    bool reference;
    bool operator==(const Fact&) const = default;
  };
  void register_reporter(std::uint64_t, std::uint32_t) override {}
  void viewer_fact_observed(std::uint64_t, std::uint32_t epoch, std::optional<std::uint64_t>,
                            const recovery_publication::LaneFacts& facts, bool reference, std::uint64_t) override {
    std::lock_guard lock(mutex);
    seen.push_back({epoch, facts.dgen, facts.last, reference});
  }
  void detach(std::uint64_t, std::uint32_t) override {}
  std::mutex mutex;
  std::vector<Fact> seen;
};

std::string outcome(const std::expected<std::uint64_t, FeedbackReject>& r) {
  return r ? "accepted " + std::to_string(*r) : r.error().diagnostic();
}

TEST(LinkFeedbackReports, RefusedOrAcceptedInOrder) {
  const auto hub = SessionFeedback::create();
  struct Step {
    LinkFbReport report;
    bool negotiate_multistream;
    const char* expected;
  };
  const std::vector<Step> steps = {
      {{.sid = 4}, false, "UnknownStream { sid: 4 }"},
      {{.sid = 0, .epoch = 3}, false, "StaleEpoch { sid: 0, claimed: 3, current: 0 }"},
      {{.sid = 0, .pts = 7, .rfid = 2, .seq = 5}, false, "accepted 1"},
      {{.sid = 0, .rfid = 3, .seq = 5}, false, "StaleSeq { sid: 0, seq: 5, last: 5 }"},
      {{.sid = 0, .rfid = 3, .seq = 0}, false, "accepted 2"},  // unsequenced: never stale
      {{.sid = 0, .seq = 4}, false, "StaleSeq { sid: 0, seq: 4, last: 5 }"},
      {{.sid = 0, .seq = 6}, true, "EpochRequired { sid: 0 }"},
      {{.sid = 0, .epoch = 0, .pts = 9, .rfid = 4, .seq = 6}, true, "accepted 3"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].negotiate_multistream) hub->lane_reports().negotiated_multistream();
    EXPECT_EQ(outcome(hub->lane_reports().apply_link_fb_at(steps[i].report, ms(i))), steps[i].expected) << "step " << i;
  }
  EXPECT_EQ(
      hub->lane_reports().link_fb_counters(),
      (LinkFbCounters{.accepted = 3, .unknown_stream = 1, .stale_epoch = 1, .epoch_required = 1, .stale_seq = 2}));
  // The primary stream's last report is also the session's.
  const LinkFeedback last{9, ms(7), 4, 3, ms(7)};  // its new paint stamp dates the paint
  EXPECT_EQ(hub->lane_reports().stream_link_feedback(0), last);
  EXPECT_EQ(hub->link_reports().primary(), last);
  EXPECT_EQ(hub->ledger_for(0, 0)->lock().ledger.feedback().acked_fid, 4u);

  // A new epoch of the primary stream starts its reports over.
  hub->publish_lane(0, 1);
  EXPECT_EQ(hub->link_reports().primary(), LinkFeedback{});
  EXPECT_EQ(outcome(hub->lane_reports().apply_link_fb_at({.sid = 0, .epoch = 1, .seq = 1}, ms(9))), "accepted 1");
}

// A report that confirms a handed key tells the plan once; a report before
// the key reached the viewer, and one after, tell it nothing.
TEST(LinkFeedbackReports, AConfirmedKeyDeliveryReachesThePlanOnce) {
  struct CountingFacts final : RecoveryFacts {
    int delivered = 0;
    void note_key_delivered() override { ++delivered; }
  };
  auto facts = std::make_shared<CountingFacts>();
  const auto hub = SessionFeedback::create({}, {}, nullptr, nullptr, facts);
  {
    auto lock = hub->ledger_for(0, 0)->lock();
    for (std::uint32_t fid = 1; fid <= 4; ++fid)
      lock.ledger.record_handed_after_ingest(fid, 1'000, ms(fid), ms(fid), false);
    lock.ledger.note_handed_full_key(2, 1'000, 7, true, ms(2), 4, ms(2));
  }
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.sid = 0, .rfid = 1, .seq = 1}, ms(10)));
  EXPECT_EQ(facts->delivered, 0);
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.sid = 0, .rfid = 2, .seq = 2}, ms(11)));
  EXPECT_EQ(facts->delivered, 1);
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.sid = 0, .rfid = 3, .seq = 3}, ms(12)));
  EXPECT_EQ(facts->delivered, 1);
}

// Every session's hub moves the host's stamp it was made with when it
// accepts a report; a refused report leaves the stamp as it was.
TEST(LinkFeedbackReports, AnAcceptedReportMovesTheHostsStamp) {
  const auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto first = SessionFeedback::create({}, {}, stamp);
  const auto second = SessionFeedback::create({}, {}, stamp);
  ASSERT_FALSE(first->lane_reports().apply_link_fb_at({.sid = 4}, ms(0)));
  EXPECT_EQ(stamp->load(), 0u) << "a refused report";
  ASSERT_TRUE(second->lane_reports().apply_link_fb_at({.sid = 0, .seq = 1}, ms(1)));
  const std::uint64_t stamped = stamp->load();
  EXPECT_NE(stamped, 0u) << "the other session's report";
  ASSERT_TRUE(first->lane_reports().apply_link_fb_at({.sid = 0, .seq = 1}, ms(2)));
  EXPECT_GE(stamp->load(), stamped);
  ASSERT_TRUE(SessionFeedback::create()->lane_reports().apply_link_fb_at({.sid = 0, .seq = 1}, ms(3)))
      << "a hub without a stamp";
}

TEST(LinkFeedbackReports, OnlyFreshDecodesReachTheOwner) {
  const auto hub = SessionFeedback::create();
  const auto owner = std::make_shared<FactOwner>();
  hub->set_reference_lane_with_owner(0, 0, 1, owner);
  owner->seen.clear();
  struct Step {
    LinkFbReport report;
    std::optional<FactOwner::Fact> fact;
  };
  const std::vector<Step> steps = {
      {{.rfid = 10, .dfid = 10, .dgen = 5}, FactOwner::Fact{0, 5, 10, true}},
      // An older decoder generation: accepted, but tells nobody what was decoded.
      {{.rfid = 11, .dfid = 11, .dgen = 4}, std::nullopt},
      {{.rfid = 12, .dfid = 12, .dgen = 5}, FactOwner::Fact{0, 5, 12, true}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto before = owner->seen.size();
    ASSERT_TRUE(hub->lane_reports().apply_link_fb_at(steps[i].report, ms(i * 10))) << i;
    if (steps[i].fact) {
      ASSERT_EQ(owner->seen.size(), before + 1) << i;
      EXPECT_EQ(owner->seen.back(), *steps[i].fact) << i;
    } else {
      EXPECT_EQ(owner->seen.size(), before) << i;
    }
    EXPECT_EQ(hub->lane_reports().stream_link_feedback(0)->acked_fid, steps[i].report.rfid);
  }

  // Below a strict floor a decode is stale; at it, fresh but not passing, so
  // a blocked reference stays blocked until a passing decode reaches the
  // release frame.
  hub->lane_reports().set_dgen_floor(0, 0, 6, true);
  hub->lane_reports().set_reference_block(0, 0, true, true, 20);
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.rfid = 13, .dfid = 13, .dgen = 5}, ms(100)));
  EXPECT_EQ(owner->seen.size(), 2u);
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.rfid = 21, .dfid = 21, .dgen = 6}, ms(110)));
  EXPECT_EQ(owner->seen.back(), (FactOwner::Fact{0, 6, 21, false}));
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.rfid = 19, .dfid = 19, .dgen = 7}, ms(120)));
  EXPECT_EQ(owner->seen.back(), (FactOwner::Fact{0, 7, 19, false}));
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.rfid = 22, .dfid = 22, .dgen = 7}, ms(130)));
  EXPECT_EQ(owner->seen.back(), (FactOwner::Fact{0, 7, 22, true}));
  EXPECT_EQ(hub->context().decoded->report(hub->context().reporter_id, 0)->fid, 22u);
}

// Each step hands one unit (its frame id is the step's index + 1) and then
// the viewer reports it received; the estimate after each report.
TEST(LinkFeedbackCredit, DeliveryRateTable) {
  struct Step {
    const char* what;
    std::uint64_t handed_ms, bytes, report_ms;
    double rate;
    bool restart_before = false;
  };
  const std::vector<Step> steps = {
      {"first report: the sample is the rate", 0, 10'000, 100, 100'000},
      {"a burst is clamped to 3x, then blended at 0.15", 100, 1'000'000, 200, 0.85 * 100'000 + 0.15 * 300'000},
      {"clamped again", 200, 10'000, 300, 0.85 * 130'000 + 0.15 * 390'000},
      // The window keeps one report beyond 2 s: (10,000 + 100) bytes over
      // 2.5 s since the unit handed at 200 ms.
      {"a fall below half is blended at 0.5", 2'600, 100, 2'700, 0.5 * 169'000 + 0.5 * 4'040},
      {"after 5 s without credit the sample replaces the rate", 8'000, 50'000, 8'100, 500'000},
      {"a requested restart keeps the rate and discards the credit", 8'100, 20'000, 8'200, 500'000, true},
      {"and measures from the restart", 8'200, 30'000, 8'400, 0.5 * 500'000 + 0.5 * 150'000},
  };
  ByteLedger ledger;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(ledger.feedback().rate_instant);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto fid = static_cast<std::uint32_t>(i + 1);
    ledger.record_handed_after_ingest(fid, s.bytes, ms(s.handed_ms), ms(s.handed_ms), false);
    if (s.restart_before) ledger.feedback().restart_requested = true;
    ledger.credit_link_report({.rfid = fid}, ms(s.report_ms), t0 + std::chrono::milliseconds(s.report_ms));
    EXPECT_NEAR(ledger.feedback().delivery_rate, s.rate, 1e-6) << s.what;
    // The rate instant is the last report that took a sample: a restart's
    // report only re-anchors the window and leaves it where it was.
    const std::uint64_t sampled_ms = s.restart_before ? steps[i - 1].report_ms : s.report_ms;
    EXPECT_EQ(ledger.feedback().rate_instant, t0 + std::chrono::milliseconds(sampled_ms)) << s.what;
    EXPECT_FALSE(ledger.feedback().restart_requested) << s.what;
  }
  // Credited units leave the queue; each second's delivered bytes are kept.
  EXPECT_TRUE(ledger.rate_units().empty());
  EXPECT_EQ(ledger.seconds().rate_secs(100, 101),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'020'000, 1'020'000}}));
  EXPECT_EQ(ledger.feedback().first_credit, (std::pair<std::uint64_t, std::uint64_t>{ms(100), 100}));
  EXPECT_NEAR(ledger.lane_view(ms(8'400)).delivery_rate, 325'000, 1e-6);
  EXPECT_EQ(ledger.lane_view(ms(13'401)).delivery_rate, 0.0);  // more than 5 s after the last report
}

// The window and the estimate start afresh only when the last credited
// report is more than 5 s old: at exactly 5 s the new sample still spans the
// old report's bytes and is blended with the old rate.
TEST(LinkFeedbackCredit, CreditGoesStaleAfterMoreThanFiveSeconds) {
  struct Case {
    std::uint64_t gap_us;
    bool stale;
  };
  const Case cases[] = {{4'999'999, false}, {5'000'000, false}, {5'000'001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gap_us << " us between the reports");
    ByteLedger ledger;
    const std::uint64_t first = ms(100);
    ledger.record_handed_after_ingest(1, 10'000, ms(0), ms(0), false);
    ledger.credit_link_report({.rfid = 1}, first);
    ASSERT_NEAR(ledger.feedback().delivery_rate, 100'000, 1e-6);
    const std::uint64_t second = first + c.gap_us;
    ledger.record_handed_after_ingest(2, 20'000, second - 100'000, second - 100'000, false);
    ledger.credit_link_report({.rfid = 2}, second);
    // Stale: 20,000 bytes over the 100 ms since unit 2 was handed, taken as
    // it is. Fresh: both units since unit 1 was handed, a fall below half
    // blended at 0.5.
    const double blended = 0.5 * 100'000 + 0.5 * (30'000 * 1e6 / static_cast<double>(c.gap_us + 100'000));
    EXPECT_NEAR(ledger.feedback().delivery_rate, c.stale ? 200'000 : blended, 1e-6);
    EXPECT_EQ(ledger.feedback().delivery_window.size(), c.stale ? 1u : 2u);
  }
}

TEST(LinkFeedbackCredit, WrittenOffUnitsCountOnlyWhenReportedExactly) {
  struct Case {
    const char* what;
    std::uint32_t rfid;
    std::vector<std::uint32_t> credited;  // frame ids credited, in order
    std::uint64_t late_bytes;             // written-off bytes delivered after all
    std::vector<std::uint32_t> left;      // only a credited front leaves the queue
  };
  const std::vector<Case> cases = {
      {"below rfid a written-off unit stays uncredited", 4, {1, 2, 4}, 0, {3, 4}},
      {"rfid naming a written-off unit credits it", 3, {1, 2, 3}, 300, {4}},
  };
  for (const Case& c : cases) {
    ByteLedger ledger;
    for (std::uint32_t fid = 1; fid <= 4; ++fid)
      ledger.record_handed_after_ingest(fid, std::uint64_t{fid} * 100, 0, ms(fid), false);
    ledger.write_off_units({{3, 300}}, ms(5));
    ledger.credit_link_report({.rfid = c.rfid}, ms(10));
    std::vector<std::uint32_t> left;
    for (const RateUnit& u : ledger.rate_units()) left.push_back(u.fid);
    std::uint64_t credited_bytes = 0;
    for (const std::uint32_t fid : c.credited) credited_bytes += std::uint64_t{fid} * 100;
    const auto second = ledger.seconds().accounting_interval(100, 101).front();
    EXPECT_EQ(second.delivered_bytes, credited_bytes) << c.what;
    EXPECT_EQ(second.late_abandoned_credit_bytes, c.late_bytes) << c.what;
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST(LinkFeedbackCredit, KeysFramesAndDecodes) {
  auto keys = std::make_shared<tier_select::KeyLedger>();
  ByteLedger ledger;
  ledger.set_key_ledger(keys);
  // Frames handed at 10 ms steps; each was captured 5 ms before handing.
  for (std::uint32_t fid = 1; fid <= 6; ++fid) {
    ledger.record_handed_after_ingest(fid, 1'000, ms(std::uint64_t{fid} * 10 - 5), ms(std::uint64_t{fid} * 10), false);
  }
  ledger.note_handed_full_key(2, 1'000, 7, true, ms(20), 0, ms(20));
  const std::uint64_t key_noted = *ledger.key_handed_wall_us();

  ledger.credit_link_report({.rfid = 1, .dfid = 1, .dcount = 10, .dgen = 3}, ms(100));
  EXPECT_FALSE(ledger.feedback().key_delivery.has_value());
  EXPECT_EQ(ledger.first_key()->key_delivered_wall_us, 0u);

  ledger.credit_link_report({.rfid = 3, .dfid = 3, .dcount = 12, .dgen = 3}, ms(200));
  EXPECT_EQ(ledger.feedback().key_delivery, ms(200));
  EXPECT_EQ(ledger.first_key()->key_delivered_wall_us, ms(200));
  ASSERT_EQ(keys->snapshot().size(), 1u);
  EXPECT_EQ(keys->snapshot()[0].delivered_at_us, ms(200));
  EXPECT_EQ(keys->snapshot()[0].delivery_us, ms(200) - key_noted);
  EXPECT_EQ(keys->snapshot()[0].reason, tier_select::KeyReason::Recovery);
  // Received: frames 1..3 by second 100, the latest 175 ms after its capture.
  EXPECT_EQ(ledger.frame_secs(100, 101), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{3, 175'000}}));
  // Decoded: the first report of a generation only anchors the count.
  EXPECT_EQ(ledger.decoded_frame_secs(100, 101),
            (std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>{std::pair{2u, 175'000ull}}));

  // A new decoder generation starts the count over; a stale report counts nothing.
  ledger.credit_link_report({.rfid = 4, .dfid = 4, .dcount = 1, .dgen = 4}, ms(300));
  ledger.credit_link_report({.rfid = 5, .dfid = 5, .dcount = 9, .dgen = 3, .fresh = false}, ms(400));
  EXPECT_TRUE(ledger.decoded_frame_secs(100, 101)[0] == std::nullopt);
  EXPECT_EQ(ledger.feedback().counted_dgen, 4u);
  EXPECT_EQ(ledger.feedback().decode_snapshot, (DecodeSnapshot{4, 1, 4}));
  EXPECT_EQ(ledger.feedback().decode_snapshots, 3u);
  EXPECT_EQ(ledger.feedback().acked_companion_fid, 5u);
  EXPECT_FALSE(ledger.feedback().decoded_fid_fresh);
  // The same key again is not delivered twice.
  ledger.credit_link_report({.rfid = 6}, ms(500));
  EXPECT_EQ(keys->snapshot().size(), 1u);
}

// Crediting answers true once per handed full key the viewer received, and
// not for a key the lane repaired.
TEST(LinkFeedbackCredit, KeyDeliveryIsAnsweredOncePerKey) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> repair_key;
    std::vector<std::uint32_t> rfids;
    int deliveries;
  };
  const std::vector<Case> cases = {
      {"not yet received", std::nullopt, {1}, 0},
      {"received once, reported twice", std::nullopt, {2, 3}, 1},
      {"a repair of another key", 7u, {3}, 1},
      {"the repaired key itself", 2u, {3}, 0},
  };
  for (const Case& c : cases) {
    const auto hub = SessionFeedback::create();
    auto locked = hub->ledger_for(0, 0)->lock();
    for (std::uint32_t fid = 1; fid <= 3; ++fid) {
      locked.ledger.record_handed_after_ingest(fid, 1'000, ms(fid), ms(fid), false);
    }
    locked.ledger.note_handed_full_key(2, 1'000, 7, true, ms(2), 0, ms(2));
    locked.ledger.feedback().repair_key_fid = c.repair_key;
    int deliveries = 0;
    for (std::size_t i = 0; i < c.rfids.size(); ++i) {
      if (locked.ledger.credit_link_report({.rfid = c.rfids[i]}, ms(100 + i))) ++deliveries;
    }
    EXPECT_EQ(deliveries, c.deliveries) << c.what;
  }
}

// Every accepted report reaches the session's allocator.
TEST(LinkFeedbackReports, AcceptedReportsReachTheSessionAllocator) {
  const auto hub = SessionFeedback::create();
  hub->quality_requests().allocator()->publish_inner_with_intent(3'000'000, {{0, 0}}, 0, 3'000'000, false, false, true,
                                                                 ms(0), 0, std::nullopt);
  const auto age = [&hub](std::uint64_t now) {
    for (const auto& row : hub->quality_requests().allocations()->snapshot(now)) {
      if (row.id == hub->quality_requests().allocator()->id()) return row.age_us;
    }
    return std::uint64_t{0};
  };
  EXPECT_EQ(age(ms(900)), 900'000u);
  ASSERT_TRUE(hub->lane_reports().apply_link_fb_at({.rfid = 1}, ms(900)).has_value());
  EXPECT_EQ(age(ms(900)), 0u);
  // A refused report is not one.
  ASSERT_FALSE(hub->lane_reports().apply_link_fb_at({.sid = 3}, ms(950)).has_value());
  EXPECT_EQ(age(ms(950)), 50'000u);
}

TEST(LinkFeedbackCredit, KeyDecodeWatchSeesTheGenerationMove) {
  ByteLedger ledger;
  ledger.feedback().key_decode_watch = KeyDecodeWatch{std::nullopt, 10, false, 0};
  ledger.credit_link_report({.rfid = 5, .dfid = 5, .dgen = 2}, ms(1));
  EXPECT_EQ(ledger.feedback().key_decode_watch->dgen, 2u);
  ledger.credit_link_report({.rfid = 6, .dfid = 6, .dgen = 2}, ms(2));
  EXPECT_FALSE(ledger.feedback().key_decode_watch->generation_moved);
  ledger.credit_link_report({.rfid = 12, .dfid = 12, .dgen = 3}, ms(3));  // past the key: not watched
  EXPECT_FALSE(ledger.feedback().key_decode_watch->generation_moved);
  ledger.credit_link_report({.rfid = 12, .dfid = 8, .dgen = 3}, ms(4));
  EXPECT_TRUE(ledger.feedback().key_decode_watch->generation_moved);
}

namespace rt = platform::runtime;

TEST(QuicPathSampler, TicksEveryHalfSecondUntilTheHubIsGone) {
  auto runtime = rt::Runtime::virtual_time();
  struct Seen {
    std::vector<rt::Duration> at;
  };
  auto seen = std::make_shared<Seen>();
  runtime.block_on([](std::shared_ptr<Seen> seen) -> rt::Task<void> {
    const rt::Instant start = rt::now();
    auto hub = SessionFeedback::create();
    EXPECT_TRUE(hub->carriers().install_quic_path_sampler([seen, start] {
      seen->at.push_back(rt::now() - start);
      return std::optional<quic_path::QuicPathSample>{};  // nothing to record
    }));
    // A second sampler is refused and starts no second task.
    EXPECT_FALSE(hub->carriers().install_quic_path_sampler([] { return std::optional<quic_path::QuicPathSample>{}; }));
    co_await rt::sleep(std::chrono::milliseconds(1'600));
    hub.reset();
    co_await rt::sleep(std::chrono::seconds(5));
  }(seen));
  using std::chrono::milliseconds;
  EXPECT_EQ(seen->at,
            (std::vector<rt::Duration>{milliseconds(0), milliseconds(500), milliseconds(1000), milliseconds(1500)}));
}

}  // namespace
}  // namespace tavric_host::feedback
