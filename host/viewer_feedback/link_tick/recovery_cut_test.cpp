/*
 * Holds the rules for cutting a chain's rate before a recovery key to their exact boundaries, for
 * the data-channel route and the WebTransport route. The two verdict tables begin from a fixture
 * that yields a cut, and a row's setup changes the inputs its verdict turns on, so the expected
 * reason can be traced to that change. The decisions take the time as an argument, so no test
 * waits on a clock. The owned route also reads an environment switch and asks its inputs for the
 * measured lanes twice, which is why its fake counts those reads.
 */
#include "host/viewer_feedback/link_tick/recovery_cut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media-core/ladder/ladder.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::link_tick {
namespace {

// 100 s in microseconds: far enough from zero that subtracting the 5,000,001 us used below cannot
// wrap the unsigned value.
constexpr std::uint64_t kCutNow = 100'000'000;
constexpr std::uint64_t kU64Top = std::numeric_limits<std::uint64_t>::max();

// Runs both rate functions over the same rows, since they differ on purpose: an unanchored rate,
// or one anchored after now, still reads as fresh but is not available.
TEST(AnchoredRate, FreshAndAvailable) {
  struct Case {
    const char* what;
    AnchoredRate rate;
    std::uint64_t fresh;
    std::optional<std::uint64_t> available;
    // Last and defaulted, so that only the row needing another clock has to name one.
    std::uint64_t now = kCutNow;
  };
  // The age limit is inclusive: 5,000,000 us still gives 1,234 (1,234.9 truncated), one
  // microsecond more gives 0. An anchor one microsecond after now must not wrap to a huge age, or
  // the fresh rate would read 0 instead of 1,234. A rate of 0.5 truncates to 0 and so is not
  // available either.
  const std::vector<Case> cases = {
      {"anchored 5 s ago", {true, kCutNow - 5'000'000, 1'234.9}, 1'234, 1'234},
      {"anchored 5,000,001 us ago", {true, kCutNow - 5'000'001, 1'234.9}, 0, std::nullopt},
      {"anchored at time 0 never ages", {true, 0, 1'234.9}, 1'234, 1'234},
      {"not anchored", {false, kCutNow, 1'234.9}, 1'234, std::nullopt},
      {"anchored after now", {true, kCutNow + 1, 1'234.9}, 1'234, std::nullopt},
      {"a zero rate", {true, kCutNow, 0.0}, 0, std::nullopt},
      {"below one byte", {true, kCutNow, 0.5}, 0, std::nullopt},
      {"negative", {true, kCutNow, -5.0}, 0, std::nullopt},
      {"not a number", {true, kCutNow, std::nan("")}, 0, std::nullopt},
      {"infinite", {true, kCutNow, std::numeric_limits<double>::infinity()}, kU64Top, kU64Top},
      {"past 64 bits", {true, kCutNow, 1e30}, kU64Top, kU64Top},
      {"anchor at the type maximum, now 0", {true, kU64Top, 10.0}, 10, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fresh_anchored_rate(c.rate, c.now), c.fresh) << c.what;
    EXPECT_EQ(available_fresh_rate(c.rate, c.now), c.available) << c.what;
  }
}

// ---- The owned budget ----

// Stream 2's lane at epoch 1 asks; stream 5's lane is also measured.
struct FakeOwned : OwnedCutInputs {
  bool bound = true;
  // Pairs of stream and lane epoch, matching the keys of `records`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lanes{{2, 1}, {5, 3}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lanes_second_read;  // empty: same as the first
  // A lane missing here stands for one without a ledger.
  std::map<std::pair<std::uint32_t, std::uint32_t>, OwnedLaneRecords> records;
  bool eligible = true;
  // Has to agree with the handed key of lane {2, 1} on 300,000 bytes, generation 9 and key 40, and
  // its last value with `target_budget`. Changing one side alone gives a mismatch verdict. The
  // generation comes before the key id here, while `FullKey` has them the other way round.
  std::optional<key_budget::KeyEvidence> evidence = key_budget::KeyEvidence{"avc1", 300'000, 9, 40, 1920, 1080, 77};
  std::optional<std::uint32_t> target_budget = 77;
  int lane_reads = 0;

  // The rates add up to the 150,000 that the cutting rows expect. Stream 2's key of 300,000 bytes
  // is above both the 262,144 floor and its lane's 100,000 bytes per second. Stream 5's key of
  // 50,000 bytes is below the floor and has no delivered record, yet the fixture still cuts: that
  // lane adds its rate, and its key is not judged.
  FakeOwned() {
    records[{2, 1}] = {feedback::FullKey{300'000, 40, 9}, DeliveredKey{9, kCutNow - 1'000, 40, false},
                       AnchoredRate{true, kCutNow - 1'000, 100'000.0}};
    records[{5, 3}] = {feedback::FullKey{50'000, 8, 4}, std::nullopt, AnchoredRate{true, kCutNow - 1'000, 50'000.0}};
  }
  bool dc_bound() override { return bound; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override {
    // The counter goes up on each call, because it is the left operand. The first read gives
    // `lanes`; later reads give the second list when a row has set one.
    return lane_reads++ > 0 && !lanes_second_read.empty() ? lanes_second_read : lanes;
  }
  std::optional<OwnedLaneRecords> lane_records(std::uint32_t sid, std::uint32_t epoch) override {
    const auto it = records.find({sid, epoch});
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  bool budget_eligible(std::uint32_t, std::uint64_t) override { return eligible; }
  std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t sid, std::uint32_t fid,
                                                      std::uint64_t gen) override {
    // Answers for stream 2 with the exact key id and generation, so a decision that asks with the
    // wrong identity gets no evidence instead of a lucky match.
    if (!evidence || sid != 2 || fid != evidence->fid || gen != evidence->source_generation) return std::nullopt;
    return evidence;
  }
  std::optional<std::uint32_t> target_key_budget(std::uint32_t) override { return target_budget; }
};

// Carries no freshness evidence, so the delivered-key record does not come into the verdict unless
// a row sets `freshness`.
OwnedCutClaim ready_claim() { return {2, true, 9, std::nullopt}; }

TEST(RecoveryCutDecision, EveryVerdict) {
  struct Case {
    const char* what;
    // None leaves the variable unset, which is a different case from a wrong value such as "1 "
    // with its trailing space.
    std::optional<std::string> budget_switch;
    std::function<void(FakeOwned&, OwnedCutClaim&)> setup;
    std::expected<std::uint64_t, std::string_view> result;
  };
  using V = std::unexpected<std::string_view>;
  const std::vector<Case> cases = {
      {"cuts with the sum of both lanes", "1", [](FakeOwned&, OwnedCutClaim&) {}, 150'000},
      {"a WebTransport session", "1", [](FakeOwned& f, OwnedCutClaim&) { f.bound = false; }, V("disabled")},
      {"switch unset", std::nullopt, [](FakeOwned&, OwnedCutClaim&) {}, V("disabled")},
      {"switch \"1 \"", "1 ", [](FakeOwned&, OwnedCutClaim&) {}, V("disabled")},
      {"switch \"true\"", "true", [](FakeOwned&, OwnedCutClaim&) {}, V("disabled")},
      {"not ready", "1", [](FakeOwned&, OwnedCutClaim& c) { c.ready_to_arm = false; }, V("request-not-ready")},
      {"ineligible", "1", [](FakeOwned& f, OwnedCutClaim&) { f.eligible = false; }, V("allocation-ineligible")},
      {"no generation", "1", [](FakeOwned&, OwnedCutClaim& c) { c.source_gen.reset(); },
       V("source-generation-unavailable")},
      {"requesting lane not measured", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // Stream 2 is still measured, but at epoch 2 while the request is for epoch 1. A lane is
         // its stream and epoch together, so this one does not count.
         f.lanes = {{2, 2}, {5, 3}};
       },
       V("requesting-lane-unmeasured")},
      {"another lane without a ledger", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // The missing ledger is not the requester's. The cut is still withheld, because the sum
         // has to cover all measured lanes.
         f.records.erase({5, 3});
       },
       V("lane-ledger-unavailable")},
      {"a stale anchored rate", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // One stale lane withholds the cut; the sum does not fall back to the 100,000 of the
         // other lane.
         f.records[{5, 3}].anchored.anchor_us = kCutNow - 5'000'001;
       },
       V("fresh-anchored-rate-unavailable")},
      {"a second lane of the stream without a handed key", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         f.lanes = {{2, 1}, {2, 4}};
         // Anchored at time 0, which never goes stale, so the lane passes the rate check and the
         // missing handed key decides.
         f.records[{2, 4}] = {std::nullopt, std::nullopt, AnchoredRate{true, 0, 10.0}};
       },
       V("handed-full-key-unavailable")},
      {"another generation's key", "1", [](FakeOwned&, OwnedCutClaim& c) { c.source_gen = 10; },
       V("key-source-generation-mismatch")},
      {"no applied-key evidence", "1", [](FakeOwned& f, OwnedCutClaim&) { f.evidence.reset(); },
       V("applied-key-evidence-unavailable")},
      {"no targets", "1", [](FakeOwned& f, OwnedCutClaim&) { f.target_budget.reset(); }, V("target-unavailable")},
      {"budgets differ", "1", [](FakeOwned& f, OwnedCutClaim&) { f.target_budget = 78; }, V("key-budget-mismatch")},
      {"bytes differ", "1", [](FakeOwned& f, OwnedCutClaim&) { f.evidence->key_bytes = 299'999; },
       V("key-bytes-mismatch")},
      {"a key of exactly 262,144 bytes", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // The handed key and the evidence change together so that their bytes still agree and the
         // floor alone decides. A key of exactly the floor is not above it.
         f.records[{2, 1}].handed->key_bytes = 262'144;
         f.evidence->key_bytes = 262'144;
       },
       V("key-not-above-floor")},
      {"a key of 262,145 bytes passes the floor", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         f.records[{2, 1}].handed->key_bytes = 262'145;
         f.evidence->key_bytes = 262'145;
       },
       150'000},
      {"a key no larger than the lane's rate", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // The key is also 300,000 bytes, so it equals the lane's rate and is not above it.
         f.records[{2, 1}].anchored.bytes_per_s = 300'000.0;
       },
       V("key-not-above-rate")},
      {"fresh delivered-key evidence", "1",
       [](FakeOwned&, OwnedCutClaim& c) {
         // Equal to the fixture's delivered record in generation, time and key id; the match needs
         // all three.
         c.freshness = DcFreshness{9, kCutNow - 1'000, 40};
       },
       150'000},
      {"consumed delivered-key evidence", "1",
       [](FakeOwned& f, OwnedCutClaim& c) {
         c.freshness = DcFreshness{9, kCutNow - 1'000, 40};
         // The evidence still equals the record, so the consumed mark alone refuses it. One
         // delivered key can feed one cut.
         f.records[{2, 1}].delivered->consumed = true;
       },
       V("key-freshness-evidence-mismatch")},
      {"delivered-key evidence over 5 s old", "1",
       [](FakeOwned& f, OwnedCutClaim& c) {
         // Evidence and record move to the same time, which keeps them equal and leaves the age as
         // the only reason to refuse.
         c.freshness = DcFreshness{9, kCutNow - 5'000'001, 40};
         f.records[{2, 1}].delivered->delivered_us = kCutNow - 5'000'001;
       },
       V("key-freshness-evidence-mismatch")},
      {"delivered-key evidence exactly 5 s old", "1",
       [](FakeOwned& f, OwnedCutClaim& c) {
         c.freshness = DcFreshness{9, kCutNow - 5'000'000, 40};
         f.records[{2, 1}].delivered->delivered_us = kCutNow - 5'000'000;
       },
       150'000},
      {"evidence for another delivery", "1",
       [](FakeOwned&, OwnedCutClaim& c) {
         // Same generation and key, but delivered 2,000 us ago where the record says 1,000. The
         // time is part of the identity.
         c.freshness = DcFreshness{9, kCutNow - 2'000, 40};
       },
       V("key-freshness-evidence-mismatch")},
      {"a lane joins between the reads", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // Stream 6 has no record in the fake. The verdict is nevertheless about the changed
         // lanes, not a missing ledger, so the two lists are compared before anything is asked of
         // the new lane.
         f.lanes_second_read = {{2, 1}, {5, 3}, {6, 1}};
       },
       V("measured-lanes-changed")},
      {"rates at the type maximum saturate", "1",
       [](FakeOwned& f, OwnedCutClaim&) {
         // 1e300 becomes the 64-bit maximum, and the largest possible key is then equal to the
         // rate, not above it. The evidence gets the same size so that the byte check does not
         // answer first.
         f.records[{2, 1}].anchored.bytes_per_s = 1e300;
         f.records[{2, 1}].handed->key_bytes = kU64Top;
         f.evidence->key_bytes = kU64Top;
         f.records[{5, 3}].anchored.bytes_per_s = 1e300;
       },
       V("key-not-above-rate")},
  };
  for (const Case& c : cases) {
    // The decision reads the switch at every call, so it must be in place before the call, and a
    // row sets its own value.
    platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", c.budget_switch);
    // Built anew for each row: the setups edit it, and its read counter has to start at 0 for the
    // second-read row to work.
    FakeOwned f;
    OwnedCutClaim claim = ready_claim();
    c.setup(f, claim);
    EXPECT_EQ(recovery_cut_decision(f, claim, 1, kCutNow), c.result) << c.what;
  }
}

TEST(RecoveryCutDecision, OwnedCutTarget) {
  const auto rungs = media_core::ladder::build_ladder(24'000'000);  // 24, 12, 6, 3, 1.5, 0.75, 0.4 Mbit/s
  struct Case {
    const char* what;
    std::size_t current;
    std::uint32_t current_bps;
    std::uint64_t total;
    std::optional<std::size_t> target;
  };
  // The total is in bytes per second and the rungs in bits. 500,000 bytes are 4 Mbit/s, 80 % of
  // that is 3.2, and the first rung at or below it is 3 Mbit/s at index 3. With 10,000,000 bytes
  // the limit is 64 Mbit/s, above all rungs, so the step is the minimum of one. In the pinned row
  // the next rung is 6 Mbit/s, which would raise a rate of 2.
  const std::vector<Case> cases = {
      {"plenty of rate: one rung down", 0, 24'000'000, 10'000'000, 1},
      {"to the rung at or below 80 %", 0, 24'000'000, 500'000, 3},  // 3.2 Mbit/s
      {"already at the last rung", 6, 400'000, 1'000, std::nullopt},
      {"a pinned rate below the target rung", 1, 2'000'000, 10'000'000, std::nullopt},
      {"a total at the type maximum", 2, 6'000'000, kU64Top, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(owned_cut_target(rungs, c.current, c.current_bps, c.total), c.target) << c.what;
  // An empty ladder gives no target, and no rung may be read from it.
  EXPECT_EQ(owned_cut_target({}, 0, 1, 1), std::nullopt);
}

// ---- The WebTransport cut before key ----

// A lane at the 24 Mbit/s top rung that carried 200,000 bytes/s for three
// seconds, whose viewer's decoder replaced itself after it acknowledged key 40.
DiscardCutInputs wt_inputs() {
  DiscardCutInputs in;
  // Deliberately larger than the 300,000 of the estimate below: the expected cuts carry the
  // estimate, not the size of this key.
  in.lane.handed = feedback::FullKey{500'000, 40, 9};
  in.lane.discard = DiscardEvidence{9, kCutNow - 1'000, 1, 40};
  in.lane.delivered_mark = true;
  in.lane.anchored = AnchoredRate{true, kCutNow - 1'000, 200'000.0};
  // Must equal the lane's discard record field by field. Rows that age the record therefore set
  // both times.
  in.evidence = DiscardEvidence{9, kCutNow - 1'000, 1, 40};
  in.epoch = 1;
  in.claim_current = true;
  in.producer_gen = 9;
  in.estimate = key_budget::KeySizeEstimate{300'000, 9, 1};
  in.rate_seconds = {{250'000, 200'000}, {250'000, 200'000}, {250'000, 200'000}};
  in.path = quic_path::PathReading{0, 0, 40'000, 20'000, 3'000'000};
  in.rungs = media_core::ladder::build_ladder(24'000'000);
  in.current_index = 0;
  // The ladder has seven rungs, so this is 6.
  in.last_index = in.rungs.size() - 1;
  // Equal to the rung at the current index. Rows for a pinned rate lower it without moving the
  // index.
  in.current_bps = 24'000'000;
  in.now_us = kCutNow;
  return in;
}

TEST(DiscardCutVerdict, EveryVerdict) {
  struct Case {
    const char* what;
    std::function<void(DiscardCutInputs&)> setup;
    DiscardCutVerdict verdict;
  };
  const auto path = quic_path::PathReading{0, 0, 40'000, 20'000, 3'000'000};
  // Differs from the clean reading by one lost packet, which is enough to lift the one-rung limit:
  // 200,000 bytes/s are 1.6 Mbit/s, 80 % of that is 1.28, and the first rung at or below it is
  // 0.75 Mbit/s at index 5.
  const auto lossy = quic_path::PathReading{1, 0, 40'000, 20'000, 3'000'000};
  const std::vector<Case> cases = {
      // 200,000 bytes/s would allow the 750 kbit/s rung; a clean path cuts one rung only.
      {"a clean 3-second path reading: exactly one rung", [](DiscardCutInputs&) {},
       DiscardCut{path, 1, 200'000, 300'000}},
      {"one lost packet: at least to the 80 % rung", [&](DiscardCutInputs& in) { in.path = lossy; },
       DiscardCut{lossy, 5, 200'000, 300'000}},
      {"no path reading", [](DiscardCutInputs& in) { in.path.reset(); }, DiscardCut{std::nullopt, 5, 200'000, 300'000}},
      {"a congestion event", [](DiscardCutInputs& in) { in.path->congestion_events = 1; },
       DiscardCut{quic_path::PathReading{0, 1, 40'000, 20'000, 3'000'000}, 5, 200'000, 300'000}},
      {"evidence for another lane epoch", [](DiscardCutInputs& in) { in.evidence.epoch = 2; },
       DiscardDrop{"lane-epoch-mismatch"}},
      {"no discard record", [](DiscardCutInputs& in) { in.lane.discard.reset(); },
       DiscardDrop{"delivered-key-superseded"}},
      {"superseded", [](DiscardCutInputs& in) { in.lane.superseded = true; }, DiscardDrop{"delivered-key-superseded"}},
      {"key not acknowledged", [](DiscardCutInputs& in) { in.lane.delivered_mark = false; },
       DiscardDrop{"delivered-key-superseded"}},
      {"a record over 5 s old",
       [](DiscardCutInputs& in) { in.lane.discard->at_us = in.evidence.at_us = kCutNow - 5'000'001; },
       DiscardDrop{"delivered-key-superseded"}},
      {"a record exactly 5 s old",
       [](DiscardCutInputs& in) { in.lane.discard->at_us = in.evidence.at_us = kCutNow - 5'000'000; },
       DiscardCut{path, 1, 200'000, 300'000}},
      {"a record for another key", [](DiscardCutInputs& in) { in.lane.handed->key_fid = 41; },
       DiscardDrop{"delivered-key-superseded"}},
      {"a record of another lane epoch", [](DiscardCutInputs& in) { in.lane.discard->epoch = 2; },
       DiscardDrop{"delivered-key-superseded"}},
      {"the claim is not current", [](DiscardCutInputs& in) { in.claim_current = false; },
       DiscardWithhold{"producer-generation-mismatch"}},
      {"the producer moved on", [](DiscardCutInputs& in) { in.producer_gen = 10; },
       DiscardWithhold{"producer-generation-mismatch"}},
      {"no key-size estimate", [](DiscardCutInputs& in) { in.estimate.reset(); },
       DiscardWithhold{"key-size-estimate-unavailable"}},
      {"an estimate of another generation", [](DiscardCutInputs& in) { in.estimate->source_gen = 8; },
       DiscardWithhold{"key-size-estimate-unavailable"}},
      {"warm-up holds", [](DiscardCutInputs& in) { in.warmup_gate = true; }, DiscardWithhold{"warmup-hold"}},
      {"warm-up escapes an overloaded link",
       [](DiscardCutInputs& in) {
         // The gate alone gives "warmup-hold" in the row above. With this warm-up view added, the
         // verdict is the fixture's own cut again.
         in.warmup_gate = true;
         in.warmup_view = {true, 3'000, 200'000, 500'000, 4};
       },
       DiscardCut{path, 1, 200'000, 300'000}},
      {"stale anchored rate", [](DiscardCutInputs& in) { in.lane.anchored.anchor_us = kCutNow - 5'000'001; },
       DiscardWithhold{"fresh-anchored-rate-unavailable"}},
      {"the key fits one second at the demonstrated rate", [](DiscardCutInputs& in) { in.estimate->bytes = 200'000; },
       DiscardWithhold{"key-fits-demonstrated-rate"}},
      {"already at the last rung",
       [](DiscardCutInputs& in) {
         in.current_index = in.last_index;
         in.current_bps = in.rungs.back();
       },
       DiscardWithhold{"no-lower-rung"}},
      {"a pinned rate below the next rung", [](DiscardCutInputs& in) { in.current_bps = 10'000'000; },
       DiscardWithhold{"no-lower-rung"}},
      {"a last index past the rungs",
       [](DiscardCutInputs& in) {
         // The last index is 10 on a ladder whose last rung is 6. The search has to be bounded by
         // the rungs themselves, or index 7 would be read past the end.
         in.current_index = in.rungs.size() - 1;
         in.last_index = in.rungs.size() + 3;
       },
       DiscardWithhold{"no-lower-rung"}},
      {"hostile rates at the type maximum",
       [](DiscardCutInputs& in) {
         in.lane.anchored.bytes_per_s = 1e300;
         in.rate_seconds = {{kU64Top, kU64Top}, {kU64Top, kU64Top}, {kU64Top, kU64Top}};
         in.estimate->bytes = kU64Top;
       },
       DiscardCut{path, 1, kU64Top, kU64Top}},
      {"a hostile index at the type maximum",
       [](DiscardCutInputs& in) {
         // One more than this index wraps to 0, which would pass for the top rung as the next one
         // down. The expected answer is that there is no lower rung.
         in.current_index = std::numeric_limits<std::size_t>::max();
         in.last_index = std::numeric_limits<std::size_t>::max();
       },
       DiscardWithhold{"no-lower-rung"}},
  };
  for (const Case& c : cases) {
    DiscardCutInputs in = wt_inputs();
    c.setup(in);
    // Compares the kind of verdict as well as its contents, so withholding a cut and dropping the
    // request stay distinct. For a cut, the path reading it was decided on has to match too.
    EXPECT_EQ(discard_cut_verdict(in), c.verdict) << c.what;
  }
}

TEST(DiscardCutVerdict, CapacityTrialWithdrawal) {
  struct Case {
    bool active;
    bool still_same;
    std::uint64_t current;
    bool suppressed;
    bool logged;
  };
  // The logged trial is always 7. A controller that still runs trial 7 keeps the row silent, while
  // one that has moved on to trial 8 does not, so the flag is not enough without the id.
  const std::vector<Case> cases = {
      {true, false, 0, false, true}, {false, false, 0, false, false}, {true, true, 7, false, false},
      {true, true, 8, false, true},  {true, false, 0, true, false},
  };
  for (const Case& c : cases) {
    // A new recorder for each row, so that a line logged by an earlier row cannot be counted
    // again.
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    log_capacity_trial_withdrawal(c.active, 7, c.still_same, c.current, c.suppressed, "owned_recovery_cut");
    // The global receiver is put back before the check; the local pointer keeps the recorded lines
    // readable.
    platform::log::testing::reset_global();
    EXPECT_EQ(log->count(R"(capacity trial withdrawn trial_id=7 reason="owned_recovery_cut")"), c.logged ? 1U : 0U)
        << c.active << c.still_same << c.current << c.suppressed;
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
