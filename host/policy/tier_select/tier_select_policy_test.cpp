/*
 * Drives a tier selector one scripted second at a time and checks the returned event, the tier and
 * the pause that follows. Builder functions describe what the viewer and encoders report, and
 * helpers use them to bring a session to a running trial or a commit, from which the tests go on.
 * Time lives in the session, so the number of ticks a helper spends is part of each scenario. The
 * last tests check the shared rate board directly and feed extreme numbers to the selector.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "host/policy/tier_select/tier_select.h"

namespace tavric_host::tier_select {

// Failures print events as the log does.
template <class T>
requires std::is_constructible_v<Event, T>
void PrintTo(const T& event, std::ostream* os) { *os << event_text(Event{event}); }

namespace {

constexpr std::uint64_t kSec = 1'000'000;

// One session's selector over its own ledger, AV1 ring and rate board, ticked
// in scripted wall-clock time.
struct Session {
  std::shared_ptr<KeyLedger> ledger = std::make_shared<KeyLedger>();
  Av1Ring ring;
  KeySaverRates rates;
  // Declared last because its initialiser uses the three members above. It is therefore also
  // destroyed first, while the ring and the board it refers to still exist.
  TierSelect select{ledger, ring, rates};
  std::uint64_t now = 1'000 * kSec;

  // Stamps the input with the current time and advances the clock before ticking, so a test that
  // needs the time of a tick must read `now` before the call.
  std::optional<Event> tick(TierInput in) {
    in.now_us = now;
    // Stays at the largest value instead of wrapping to a small one, so time never runs backwards
    // in the end-of-time cases.
    now =
        now > std::numeric_limits<std::uint64_t>::max() - kSec ? std::numeric_limits<std::uint64_t>::max() : now + kSec;
    return select.tick(in);
  }
};

// The main encoder collapses at 1,000,000 bit/s: 4 fps against a 5 s window.
TierInput collapsing() {
  TierInput in;
  in.budget_bps = 1'000'000;
  in.window_secs = 5;
  in.main_secs = 5;
  in.main_limited_secs = 5;
  in.main_submitted = 5;
  in.main_fps = 4;
  // With the 5 s window this is 20 / 5 = 4 fps decoded, the reference that the triage trials are
  // judged against.
  in.decoded_frames = 20;
  in.age_ms = 500;
  in.backlog_ms = 100;
  in.av1_available = true;
  in.applied_tier = Tier::Main;
  return in;
}

// AV1 running on the viewer with enough submissions for the window.
TierInput on_av1(TierInput in, std::uint32_t decoded_frames) {
  in.applied_tier = Tier::Av1;
  // One submission per second of the window; the idle test below sets 4 for a 5 s window to fall
  // short of this.
  in.av1_sub = in.window_secs;
  in.av1_fps = 10;
  in.av1_enc_ms = 10;
  in.decoded_frames = decoded_frames;
  return in;
}

// The event as a T (a copy: events are returned by value), or T{} after a failure.
template <class T>
T as(const std::optional<Event>& e) {
  // A non-fatal check, as gtest's fatal assertions cannot be used in a function that returns a
  // value. The default T then lets the caller's comparisons fail with readable output.
  EXPECT_TRUE(e && std::holds_alternative<T>(*e)) << (e ? event_text(*e) : "none");
  return e && std::holds_alternative<T>(*e) ? std::get<T>(*e) : T{};
}

// Two collapse ticks, then the codec applied; returns the start event.
std::optional<Event> start_triage_trial(Session& s) {
  // Spends three ticks. The third only reports the codec as applied and is not judged, so the
  // caller's next tick is the first that counts for or against the trial.
  EXPECT_FALSE(s.tick(collapsing()));
  auto started = s.tick(collapsing());
  EXPECT_FALSE(s.tick(on_av1(collapsing(), 20)));  // the codec is applied: nothing else this tick
  return started;
}

// Same collapse, two timings: without the key saver the second tick starts the trial; with it the
// second tick only arms, the tier stays on main, and the fourth tick starts the trial.
TEST(TierSelect, CollapseStartsATrialAtOnceWithoutTheKeySaverAndArmsFirstWithIt) {
  Session off;
  EXPECT_FALSE(off.tick(collapsing()));
  const auto started = as<TrialStarted>(off.tick(collapsing()));
  EXPECT_EQ(started, (TrialStarted{Tier::Av1, 4.0}));
  EXPECT_EQ(off.select.tier(), Tier::Av1);
  ASSERT_TRUE(off.select.trial());
  EXPECT_EQ(off.select.trial()->mode, Mode::Triage);

  Session on;
  TierInput in = collapsing();
  in.key_saver = true;
  EXPECT_FALSE(on.tick(in));
  EXPECT_EQ(as<Armed>(on.tick(in)), (Armed{Trigger::Cadence}));
  EXPECT_EQ(on.select.tier(), Tier::Main);
  EXPECT_FALSE(on.tick(in));  // first armed tick
  EXPECT_EQ(as<TrialStarted>(on.tick(in)), (TrialStarted{Tier::Av1, 4.0}));
  EXPECT_EQ(on.select.tier(), Tier::Av1);
}

// The reported codec stays on main after the trial starts. Two such ticks are tolerated and the
// third ends the trial as inconclusive, which costs a flat 30 s and does not lengthen later
// back-offs.
TEST(TierSelect, ATrialWhoseCodecIsNeverAppliedPausesThirtySeconds) {
  Session s;
  s.tick(collapsing());
  ASSERT_TRUE(s.tick(collapsing()));
  EXPECT_FALSE(s.tick(collapsing()));
  EXPECT_FALSE(s.tick(collapsing()));
  const std::uint64_t at = s.now;
  EXPECT_EQ(as<Inconclusive>(s.tick(collapsing())), (Inconclusive{Tier::Av1, "codec not applied"}));
  EXPECT_EQ(s.select.tier(), Tier::Main);
  EXPECT_EQ(s.select.next_allowed_us(), at + 30 * kSec);
  EXPECT_EQ(s.select.rejections(), 0U);
}

TEST(TierSelect, RejectionsBackOffAndACommitResetsTheCount) {
  Session s;
  // The repeated 240 shows that the back-off stops growing after the third rejection.
  for (const std::uint64_t expected : {60, 120, 240, 240}) {
    // Jumps to the end of the pause. On the first pass nothing has been rejected yet, so the
    // maximum keeps the session's own start time.
    s.now = std::max(s.now, s.select.next_allowed_us());
    ASSERT_TRUE(start_triage_trial(s));
    const std::uint64_t at = s.now;
    // 4 fps decoded against a reference of 4: short of 1.25 times it.
    const auto rejected = as<Rejected>(s.tick(on_av1(collapsing(), 20)));
    EXPECT_EQ(rejected.why, "cadence");
    EXPECT_EQ(rejected.retry_s, expected);
    EXPECT_EQ(s.select.next_allowed_us(), at + expected * kSec);
    EXPECT_EQ(s.select.tier(), Tier::Main);
  }
  // Starts at the exact microsecond the pause ends, which must already be allowed.
  s.now = s.select.next_allowed_us();
  ASSERT_TRUE(start_triage_trial(s));
  EXPECT_FALSE(s.tick(on_av1(collapsing(), 30)));  // 6 fps: the first good tick
  EXPECT_EQ(as<Accepted>(s.tick(on_av1(collapsing(), 30))), (Accepted{Tier::Av1, 6.0, 4.0, true, true}));
  EXPECT_EQ(s.select.tier(), Tier::Av1);
  EXPECT_EQ(s.select.mode(), Mode::Triage);
  EXPECT_EQ(s.select.rejections(), 0U);
  // The fourth rejection came 244 s before this commit, within the 300 s window, so a single entry
  // shows that the rejected trial was not counted as a switch.
  EXPECT_EQ(s.select.switches().size(), 1U);
}

TEST(TierSelect, ATrialWithoutEvidencePausesOnIdleOrMissingDecodes) {
  Session idle;
  start_triage_trial(idle);
  TierInput none = on_av1(collapsing(), 20);
  none.av1_sub = 4;  // short of the 5 s window
  const std::uint64_t from = idle.now;
  EXPECT_FALSE(idle.tick(none));
  // Sets the clock by hand to one microsecond short of 60 s after the first idle tick, then to
  // exactly 60 s, to pin down the limit. The 30 s pause counts from the end, giving 90 s in all.
  idle.now = from + 60 * kSec - 1;
  EXPECT_FALSE(idle.tick(none));
  idle.now = from + 60 * kSec;
  EXPECT_EQ(as<Inconclusive>(idle.tick(none)), (Inconclusive{Tier::Av1, "idle"}));
  EXPECT_EQ(idle.select.tier(), Tier::Main);
  EXPECT_EQ(idle.select.next_allowed_us(), from + 90 * kSec);

  Session blind;
  start_triage_trial(blind);
  TierInput no_decodes = on_av1(collapsing(), 20);
  // An absent count is not a count of zero: with no measurement the trial ends on its first judged
  // tick and is not held against AV1.
  no_decodes.decoded_frames.reset();
  EXPECT_EQ(as<Inconclusive>(blind.tick(no_decodes)), (Inconclusive{Tier::Av1, "decoded evidence missing"}));
  EXPECT_EQ(blind.select.rejections(), 0U);
}

// Commits a Triage trial to AV1 at 1 Mbit/s with a reference of 4 fps.
void commit_triage(Session& s) {
  // Five ticks in all: three to start and apply the trial, then two good ones at 30 / 5 = 6 fps,
  // above the required 1.25 × 4 = 5.
  start_triage_trial(s);
  s.tick(on_av1(collapsing(), 30));
  ASSERT_TRUE(std::holds_alternative<Accepted>(*s.tick(on_av1(collapsing(), 30))));
}

TEST(TierSelect, OnAv1ACollapsedPictureLeavesWithBackOff) {
  struct Case {
    std::uint32_t deltas;
    std::uint32_t rate_bound;
    double qp50;
    bool leaves;
  };
  // Each row that stays misses one condition. Two deltas are too few although both are rate bound
  // at 60; 49.9 is just under the limit of 50; one rate-bound delta in four is too small a share,
  // where one in three is enough.
  for (const Case c : {Case{3, 1, 50, true}, Case{2, 2, 60, false}, Case{3, 1, 49.9, false}, Case{4, 1, 55, false}}) {
    Session s;
    commit_triage(s);
    TierInput in = on_av1(collapsing(), 30);
    in.av1_deltas = c.deltas;
    in.av1_rb = c.rate_bound;
    in.av1_qp50 = c.qp50;
    const std::uint64_t at = s.now;
    const auto event = s.tick(in);
    if (c.leaves) {
      EXPECT_EQ(as<Left>(event), (Left{Tier::Av1, "picture collapsed"})) << c.deltas;
      // The commit had reset the count, so leaving starts again at the first back-off step of 60
      // s.
      EXPECT_EQ(s.select.next_allowed_us(), at + 60 * kSec);
      EXPECT_EQ(s.select.mode(), std::nullopt);
    } else {
      EXPECT_FALSE(event) << c.deltas << " " << c.rate_bound << " " << c.qp50;
      EXPECT_EQ(s.select.tier(), Tier::Av1);
    }
  }
}

TEST(TierSelect, TriageTriesMainAgainWhenTheBudgetRoseAndMainWouldBeatAv1) {
  Session s;
  commit_triage(s);
  // Puts the clock at the earliest permitted switch, so a pause cannot be the reason why the first
  // tick below stays silent.
  s.now = s.select.next_allowed_us();
  TierInput in = on_av1(collapsing(), 30);  // 6 fps on AV1: 9 on main would be within the floor of 10
  in.main_floor_fps = 10;
  EXPECT_FALSE(s.tick(in));  // same budget as at the commit, 9 above the accepted 4 fps: not worth it
  in.budget_bps = 1'200'000;
  // Roles are swapped in this trial: the reference is what AV1 delivered, 30 / 5 = 6 fps, and main
  // has to beat it.
  EXPECT_EQ(as<TrialStarted>(s.tick(in)), (TrialStarted{Tier::Main, 6.0}));
  EXPECT_EQ(s.select.tier(), Tier::Main);
  TierInput main = collapsing();
  main.budget_bps = 1'200'000;
  main.decoded_frames = 45;    // 9 fps: 1.5 times the reference
  EXPECT_FALSE(s.tick(main));  // applied
  EXPECT_FALSE(s.tick(main));
  EXPECT_EQ(as<Accepted>(s.tick(main)), (Accepted{Tier::Main, 9.0, 6.0, true, true}));
  EXPECT_EQ(s.select.mode(), std::nullopt);
}

TEST(TierSelect, AStaleStartCommitsDegradedAndRecoversAfterTwoFreshTicks) {
  Session s;
  TierInput stale = collapsing();
  stale.age_ms = 2'000;
  s.tick(stale);
  as<TrialStarted>(s.tick(stale));
  s.tick(on_av1(stale, 25));              // applied
  TierInput fresher = on_av1(stale, 25);  // 5 fps, 1.25 times 4
  // Better than the 2,000 ms at the start but still stale, so the trial commits as degraded
  // instead of being accepted or rejected. The 500 ms of `collapsing` counts as fresh.
  fresher.age_ms = 1'800;
  EXPECT_FALSE(s.tick(fresher));
  EXPECT_EQ(as<DegradedHeld>(s.tick(fresher)), (DegradedHeld{5.0, 4.0, true, false}));
  EXPECT_TRUE(s.select.degraded());
  TierInput fresh = on_av1(collapsing(), 25);
  EXPECT_FALSE(s.tick(fresh));
  EXPECT_FALSE(s.tick(fresher));  // a stale tick starts the count again
  EXPECT_FALSE(s.tick(fresh));
  EXPECT_EQ(as<FreshnessRecovered>(s.tick(fresh)), (FreshnessRecovered{Tier::Av1, 5.0}));
  EXPECT_FALSE(s.select.degraded());
}

// Key-cost trigger: 100 ms median delivery and 30 % of the budget.
TierInput costly_keys(std::uint32_t budget, std::uint32_t decoded_frames) {
  // The main encoder's own figures stay at zero, so it is the key cost and not the cadence that
  // arms the selector. A zero main rate also leaves the published rate to the reference or the
  // budget.
  TierInput in;
  in.budget_bps = budget;
  in.window_secs = 5;
  in.decoded_frames = decoded_frames;
  in.age_ms = 400;
  in.backlog_ms = 100;
  in.key_med_ms = 100;
  in.key_share = 0.3;
  in.keys_30s = 2;
  in.av1_available = true;
  in.key_saver = true;
  in.applied_tier = Tier::Main;
  return in;
}

// Trigger, arm and apply a key-saver trial; returns its start time.
std::uint64_t start_key_saver_trial(Session& s, std::uint32_t budget, std::uint32_t decoded_frames) {
  // Recorded before the first tick so that the trial can carry these 200,000 bytes as the size an
  // AV1 key is compared with.
  s.ledger->record({s.now, 200'000, 100'000, KeyReason::Recovery});  // the HEVC key it replaces
  s.tick(costly_keys(budget, decoded_frames));
  EXPECT_EQ(as<Armed>(s.tick(costly_keys(budget, decoded_frames))), (Armed{Trigger::KeyCost}));
  s.tick(costly_keys(budget, decoded_frames));
  // Read before the fourth tick, which starts the trial, because ticking moves the clock on.
  const std::uint64_t started = s.now;
  as<TrialStarted>(s.tick(costly_keys(budget, decoded_frames)));
  EXPECT_EQ(s.select.trial()->mode, Mode::KeySaver);
  EXPECT_EQ(s.select.trial()->hevc_key_bytes, 200'000U);
  return started;
}

// At 1 Mbit/s, 30 s of budget is 3,750,000 bytes, so the rows spend 10 % and 20 % on keys against
// 30 % before. The frame rate only has to hold: 5 fps against a reference of 5 is accepted.
TEST(TierSelect, AKeySaverTrialCommitsOnlyOnItsSixthTickWhenKeysGotCheaper) {
  struct Case {
    const char* name;
    std::uint64_t bytes;  // delivered in the trial at 40 ms; 375,000 is 0.1 of 30 s at 1 Mbit/s
    bool committed;
  };
  for (const Case c : {Case{"a tenth of the budget", 375'000, true}, Case{"a fifth of it", 750'000, false}}) {
    Session s;
    const std::uint64_t started = start_key_saver_trial(s, 1'000'000, 25);
    EXPECT_FALSE(s.tick(on_av1(costly_keys(1'000'000, 25), 25))) << c.name;  // applied
    s.ledger->record({started + 2 * kSec, c.bytes, 40'000, std::nullopt});
    // Five judged ticks pass in silence even though the cheaper key is already on record; a triage
    // trial would have committed on the second.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.tick(on_av1(costly_keys(1'000'000, 25), 25))) << c.name << i;
    EXPECT_EQ(s.rates.published(), 5U) << c.name;  // the trial's reference rate
    const auto last = s.tick(on_av1(costly_keys(1'000'000, 25), 25));
    if (c.committed) {
      EXPECT_EQ(as<Accepted>(last), (Accepted{Tier::Av1, 5.0, 5.0, true, true})) << c.name;
      EXPECT_EQ(s.select.mode(), Mode::KeySaver);
      EXPECT_EQ(s.rates.published(), 5U);
    } else {
      EXPECT_EQ(as<Rejected>(last).why, "key cost") << c.name;
      EXPECT_EQ(s.select.tier(), Tier::Main);
      // A rejected trial also withdraws the rate it had published while running.
      EXPECT_EQ(s.rates.published(), 0U);
    }
  }
}

TEST(TierSelect, AnAv1KeyLargerThanTheHevcKeyRejectsTheKeySaverTrial) {
  Session s;
  const std::uint64_t started = start_key_saver_trial(s, 1'000'000, 25);
  // Stamped just after the start so that it belongs to the trial. At 250,000 bytes against 200,000
  // it rejects on the first judged tick, without waiting for the sixth.
  s.ring.push({started + 1, 250'000, 9'000, 30, 1'000'000, 1, 5});
  EXPECT_FALSE(s.tick(on_av1(costly_keys(1'000'000, 25), 25)));
  const auto rejected = as<Rejected>(s.tick(on_av1(costly_keys(1'000'000, 25), 25)));
  EXPECT_EQ(rejected.why, "key cost");
  EXPECT_EQ(rejected.retry_s, 60U);
}

TEST(TierSelect, KeySaverRateFromTheBudgetWithoutMainRateOrReference) {
  struct Case {
    std::uint32_t budget;
    std::uint32_t fps;
  };
  for (const Case c : {Case{1'200'000, 8}, Case{2'000'000, 15}, Case{700'000, 5}, Case{400'000, 3}}) {
    Session s;
    start_key_saver_trial(s, c.budget, 0);  // nothing decoded: reference 0
    // The rate is on the board as soon as the trial starts, before the codec is reported as
    // applied.
    EXPECT_EQ(s.rates.published(), c.fps) << c.budget;
    s.select.end();
    EXPECT_EQ(s.rates.published(), 0U) << c.budget;
  }
}

TEST(TierSelect, BudgetAboveTheAv1RangeLeavesTriageAtOnceAndKeySaverAfterTwoTicksWithoutHold) {
  Session triage;
  start_triage_trial(triage);
  triage.tick(on_av1(collapsing(), 30));
  as<Accepted>(triage.tick(on_av1(collapsing(), 30)));
  TierInput above = on_av1(collapsing(), 30);
  // One bit per second over the triage limit of 1,500,000; a single tick is enough to leave.
  above.budget_bps = 1'500'001;
  EXPECT_EQ(as<Left>(triage.tick(above)), (Left{Tier::Av1, "budget above AV1 range"}));
  EXPECT_EQ(triage.select.tier(), Tier::Main);

  Session saver;
  start_key_saver_trial(saver, 1'000'000, 25);
  saver.tick(on_av1(costly_keys(1'000'000, 25), 25));
  // Dated inside the trial, so the six ticks that follow can commit it on cheaper keys.
  saver.ledger->record({saver.now, 375'000, 40'000, std::nullopt});
  for (int i = 0; i < 6; ++i) saver.tick(on_av1(costly_keys(1'000'000, 25), 25));
  ASSERT_EQ(saver.select.tier(), Tier::Av1);
  TierInput high = on_av1(costly_keys(3'000'001, 25), 25);
  EXPECT_FALSE(saver.tick(high));
  high.hold = true;
  EXPECT_FALSE(saver.tick(high));  // second tick above, but a probe is in flight
  high.hold = false;
  // The held tick delayed the departure without resetting the count, so the first tick after the
  // hold leaves at once.
  EXPECT_EQ(as<Left>(saver.tick(high)), (Left{Tier::Av1, "budget above AV1 range"}));
  EXPECT_EQ(saver.rates.published(), 0U);
}

TEST(KeySaverRates, OneEntryPerSessionLowestPublishedEndingRemovesOnlyItsOwn) {
  KeySaverRates rates;
  KeySaverRates::Entry a = rates.join();
  // Held by pointer so that the entry can be destroyed in the middle of the test, standing for a
  // session that ends.
  auto b = std::make_unique<KeySaverRates::Entry>(rates.join());
  a.set(8);
  EXPECT_EQ(rates.published(), 8U);
  b->set(15);
  EXPECT_EQ(rates.published(), 8U);  // the lowest running rate
  b->set(5);
  EXPECT_EQ(rates.published(), 5U);
  b.reset();  // that session ends
  EXPECT_EQ(rates.published(), 8U);
  KeySaverRates::Entry moved = std::move(a);
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from entry owns nothing, which is what this checks
  a.clear();
  EXPECT_EQ(rates.published(), 8U);
  moved.clear();
  EXPECT_EQ(rates.published(), 0U);

  // Two selectors: ending one keeps the other's rate.
  Session first;
  // Shares the first session's board but has published nothing, so ending it must leave the rate
  // of 8 in place.
  TierSelect second(first.ledger, first.ring, first.rates);
  start_key_saver_trial(first, 1'200'000, 0);
  EXPECT_EQ(first.rates.published(), 8U);
  second.end();
  EXPECT_EQ(first.rates.published(), 8U);
}

TEST(TierSelect, HostileInputsNeverOverflow) {
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::uint64_t now;
    TierInput in;
  };
  // The window is zero as well as the decoded count, so a plain division of the two would be 0 /
  // 0.
  auto zero = TierInput{};
  zero.av1_available = true;
  zero.key_saver = true;
  zero.decoded_frames = 0;
  auto maxed = zero;
  maxed.main_fps = inf;
  maxed.main_secs = maxed.main_limited_secs = maxed.main_shed_secs = maxed.main_submitted = kU32;
  maxed.decoded_frames = kU32;
  maxed.age_ms = maxed.backlog_ms = maxed.av1_enc_ms = maxed.key_med_ms = kU64;
  maxed.av1_sub = maxed.av1_emit = maxed.av1_fps = maxed.av1_deltas = maxed.av1_rb = kU32;
  maxed.keys_30s = maxed.key_loop_30s = maxed.window_secs = kU32;
  maxed.budget_bps = kU32;
  maxed.key_share = inf;
  maxed.av1_qp50 = inf;
  auto nans = collapsing();
  nans.key_saver = true;
  nans.main_fps = nan;
  nans.key_share = nan;
  nans.av1_qp50 = nan;
  auto slow = costly_keys(0, kU32);
  slow.window_secs = 0;
  // Finite, unlike the infinity above, but far beyond what a 32-bit frame rate can hold.
  slow.main_fps = 1e300;
  const Case cases[] = {
      {"zeros at time 0", 0, zero},
      {"maxima at the end of time", kU64 - 20, maxed},
      {"maxima at time 0", 0, maxed},
      {"NaN rates", 5'000 * kSec, nans},
      {"zero budget and window, huge main rate", kU64 - 20, slow},
  };
  for (const Case& c : cases) {
    Session s;
    s.now = c.now;
    for (int i = 0; i < 12; ++i) {
      TierInput in = c.in;
      // Every third tick reports AV1 as applied, so a trial that has started can also get past the
      // wait for its codec.
      if (i % 3 == 2) in.applied_tier = Tier::Av1;
      (void)s.tick(in);
      // No particular event is expected here, only that each tick returns and the published rate
      // stays within 15, the highest rate in the budget table above.
      EXPECT_LE(s.rates.published(), 15U) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavric_host::tier_select
