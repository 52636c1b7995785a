/*
 * Pins down the settle id set, its statistics, the idle-key arm, the key-frame policy and the
 * retained capture time, each through its public calls on one thread. Locking is therefore not
 * exercised here. The arm gets its submission as a lambda, so no encoder is needed, and the tests
 * with many conditions run tables in which each row departs from the working case in one respect.
 */
#include "host/encode/av1_worker/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tavric_host::av1_worker {
namespace {

// Ids 0 to 256 fill the set to 257. Id 257 finds it over the limit, empties it and stands alone,
// and ids 258 to 299 bring it to 43, which is 300 - 257.
TEST(SettleOrigins, NeverHoldsMoreThan257Ids) {
  SettleOrigins origins;
  std::size_t largest = 0;
  for (std::uint32_t fid = 0; fid < 300; ++fid) {
    origins.reserve(fid);
    // Sampled after each insert, so a brief overshoot would show here even though the final size
    // is small.
    largest = std::max(largest, origins.size());
    if (fid == 256) EXPECT_EQ(origins.size(), 257u);
    if (fid == 257) EXPECT_EQ(origins.size(), 1u);  // the 258th emptied it first
  }
  EXPECT_EQ(largest, 257u);
  EXPECT_EQ(origins.size(), 300u - 257u);
  // The emptied ids are gone; the newest are there.
  EXPECT_FALSE(origins.consume(3, false));
  // Id 299 came after the emptying, so it is still held, while id 3 was lost with the first 257.
  EXPECT_TRUE(origins.consume(299, false));
}

// Walks one set through each way an id can leave: consumed as a key, consumed as a delta,
// discarded and cleared. After any of them a second look must find nothing, or one reservation
// could flag two units.
TEST(SettleOrigins, OnlyAReservedDeltaIsAnIdleRefreshAndOnlyOnce) {
  SettleOrigins origins;
  origins.reserve(5);
  // The set holds an id once, so a single consume is enough to remove it however often it was
  // reserved.
  origins.reserve(5);  // kept once
  origins.reserve(6);
  origins.reserve(7);
  EXPECT_EQ(origins.size(), 3u);
  EXPECT_FALSE(origins.consume(5, true));  // a key is no idle refresh, but takes the id
  EXPECT_FALSE(origins.consume(5, false));
  EXPECT_TRUE(origins.consume(6, false));
  EXPECT_FALSE(origins.consume(6, false));
  EXPECT_FALSE(origins.consume(8, false));  // never reserved
  origins.discard(7);
  // Discarding an unknown id must be harmless, since the worker also discards for inputs that were
  // never reserved.
  origins.discard(9);  // nothing to discard
  EXPECT_FALSE(origins.consume(7, false));
  origins.reserve(10);
  origins.clear();
  EXPECT_FALSE(origins.consume(10, false));
  EXPECT_EQ(origins.size(), 0u);
}

// The middle unit lowers the minimum qp to 25 and raises the maximum preset to 12, and the last
// raises the maximum qp to 40, so both ends of a range are seen to move. The bytes add up as 1000
// + 200 + 30 = 1230.
TEST(SettleOrigins, SettleStatisticsWidenAndStartAgainAfterATake) {
  SettleOrigins origins;
  origins.note_settle_au(30, 1000, 10);
  origins.note_settle_au(25, 200, 12);
  origins.note_settle_au(40, 30, 11);
  const SettleAus taken = origins.take_settle_aus();
  EXPECT_EQ(taken.aus, 3u);
  EXPECT_EQ(taken.bytes, 1230u);
  EXPECT_EQ(taken.qp, (std::pair<std::uint32_t, std::uint32_t>{25, 40}));
  EXPECT_EQ(taken.preset, (std::pair<std::uint32_t, std::uint32_t>{10, 12}));
  // The second take equals a fresh value, with the ranges absent again rather than (0, 0).
  EXPECT_EQ(origins.take_settle_aus(), SettleAus{});
}

// Each row breaks one condition of a set of facts that would otherwise submit, so a check dropped
// from try_submit fails the row that names it.
TEST(IdleKeyArm, SubmitsOnlyWhenArmedReadyUnstagedAndTheStillIsCurrent) {
  const RetainedStill still{4, 17, 123'456};
  const IdleKeyFacts ok{false, still, 4, true};
  struct Case {
    const char* what;
    bool armed;
    IdleKeyFacts facts;
  };
  IdleKeyFacts staged = ok;
  staged.staged = true;
  IdleKeyFacts stopping = ok;
  stopping.ready = false;
  IdleKeyFacts no_still = ok;
  no_still.still.reset();
  IdleKeyFacts old_still = ok;
  // The still is of generation 4; moving the current one to 5 makes it outdated without touching
  // the still itself.
  old_still.current_generation = 5;
  for (const Case& c : std::vector<Case>{{"not armed", false, ok},
                                         {"a frame is staged", true, staged},
                                         {"the chain is stopping", true, stopping},
                                         {"no still", true, no_still},
                                         {"the still is of an older generation", true, old_still}}) {
    IdleKeyArm arm;
    if (c.armed) arm.arm();
    // Counting the calls shows that the guard stops before the encoder is reached, which the
    // result kind alone would not prove.
    int submits = 0;
    const auto r = arm.try_submit(c.facts, [&] {
      ++submits;
      return SubmitOutcome::submitted();
    });
    EXPECT_EQ(r.kind, IdleKeyResult::Kind::NotAttempted) << c.what;
    EXPECT_EQ(submits, 0) << c.what;
    EXPECT_EQ(arm.armed(), c.armed) << c.what;  // the arm is left as it was
  }
}

// One arm goes through failure, skip and acceptance in turn. It must stay armed after the first
// two, or the third could not submit.
TEST(IdleKeyArm, RefusedSubmissionsKeepTheArmAndAnAcceptedOneClearsIt) {
  const RetainedStill still{4, 17, 123'456};
  const IdleKeyFacts facts{false, still, 4, true};
  IdleKeyArm arm;
  arm.arm();
  EXPECT_EQ(arm.try_submit(facts, [] { return SubmitOutcome::failed("SVT-AV1 send: error 0x1"); }).kind,
            IdleKeyResult::Kind::Refused);
  EXPECT_TRUE(arm.armed());
  EXPECT_EQ(arm.try_submit(facts, [] { return SubmitOutcome::skipped(); }).kind, IdleKeyResult::Kind::Refused);
  EXPECT_TRUE(arm.armed());
  const auto r = arm.try_submit(facts, [] { return SubmitOutcome::submitted(); });
  EXPECT_EQ(r.kind, IdleKeyResult::Kind::Submitted);
  // The result carries the still from the facts, so the caller learns which frame was repeated.
  EXPECT_EQ(r.submitted.generation, 4u);
  EXPECT_EQ(r.submitted.source_fid, 17u);
  EXPECT_EQ(r.submitted.capture_us, 123'456u);
  EXPECT_FALSE(arm.armed());
  // The facts are still good, so only the spent arm can hold this one back.
  EXPECT_EQ(arm.try_submit(facts, [] { return SubmitOutcome::submitted(); }).kind, IdleKeyResult::Kind::NotAttempted);
}

// The first row is the only one that keeps the old period of 239; each of the others fails one
// condition and must return the request untouched.
TEST(GopPolicy, CreationPeriodStaysWhileTheSameReservationChangesRatesLive) {
  const auto finite = [](std::uint64_t r, std::int32_t p) { return GopPolicy::native_finite(r, p); };
  const std::optional<CreationGop> live7{CreationGop{finite(7, 239), true}};
  // The same policy as live7 but without live rates, to show that a matching reservation is not
  // enough by itself.
  const std::optional<CreationGop> rebuilt7{CreationGop{finite(7, 239), false}};
  struct Case {
    const char* what;
    std::optional<CreationGop> previous;
    GopPolicy requested;
    bool live;
    GopPolicy expected;
  };
  for (const Case& c : std::vector<Case>{
           {"same reservation, live rates", live7, finite(7, 149), true, finite(7, 239)},
           {"another reservation", live7, finite(8, 149), true, finite(8, 149)},
           {"no previous config", std::nullopt, finite(7, 149), true, finite(7, 149)},
           {"previous config without live rates", rebuilt7, finite(7, 149), true, finite(7, 149)},
           {"new config without live rates", live7, finite(7, 149), false, finite(7, 149)},
           {"no longer finite", live7, GopPolicy::adaptive_no_periodic(), true, GopPolicy::adaptive_no_periodic()},
           {"previous not finite", CreationGop{GopPolicy::default_policy(), true}, finite(7, 149), true,
            finite(7, 149)},
       }) {
    EXPECT_EQ(keep_creation_gop(c.previous, c.requested, c.live), c.expected) << c.what;
  }
}

// The three policies differ in what they answer: only AdaptiveNoPeriodic declines a settle key,
// and only NativeFinite goes unfenced. A new kind needs its own answers here.
TEST(GopPolicy, PolicyDecidesIntraPeriodSettleKeysAndFencing) {
  EXPECT_EQ(GopPolicy::default_policy().intra_period(), std::nullopt);
  EXPECT_EQ(GopPolicy::adaptive_no_periodic().intra_period(), -1);
  EXPECT_EQ(GopPolicy::native_finite(7, 239).intra_period(), 239);
  EXPECT_TRUE(GopPolicy::default_policy().settle_asks_key());
  EXPECT_FALSE(GopPolicy::adaptive_no_periodic().settle_asks_key());
  EXPECT_TRUE(GopPolicy::native_finite(7, 239).settle_asks_key());
  EXPECT_TRUE(GopPolicy::default_policy().fenced());
  EXPECT_TRUE(GopPolicy::adaptive_no_periodic().fenced());
  EXPECT_FALSE(GopPolicy::native_finite(7, 239).fenced());
  EXPECT_EQ(debug_string(GopPolicy::native_finite(7, 239)), "NativeFinite { reservation: 7, period: 239 }");
  EXPECT_EQ(debug_string(GopPolicy::adaptive_no_periodic()), "AdaptiveNoPeriodic");
}

TEST(RetainedCapture, ReEncodeKeepsTheRetainedCaptureTime) {
  // The clock would return 99, so 42 shows that the retained time wins over it.
  EXPECT_EQ(av1_retained_capture_us(std::uint64_t{42}, [] { return std::uint64_t{99}; }), 42u);
  EXPECT_EQ(av1_retained_capture_us(std::nullopt, [] { return std::uint64_t{99}; }), 99u);
}

}  // namespace
}  // namespace tavric_host::av1_worker
