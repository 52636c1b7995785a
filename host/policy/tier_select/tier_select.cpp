/*
 * Runs a tick-driven state machine that moves a session between the main encoder and AV1. Unless
 * the test switch holds AV1, each tick takes the stored armed or trial state out and gives it to
 * one handler, which stores it again only if it is to continue. On the main tier, two bad ticks in
 * a row start a trial, or arm one first when the key saver is on. A trial switches the tier
 * provisionally and ends accepted, rejected with a growing back-off, or paused as inconclusive.
 * The resulting state then decides which key-saver rate is published.
 */
#include "host/policy/tier_select/tier_select.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::tier_select {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPauseUs = 30'000'000;
constexpr std::uint64_t kIdleLimitUs = 60'000'000;
constexpr std::uint32_t kKeySaverGoodTicks = 6;

bool key_saver_from(const platform::env::Value& v) { return v.text() == "1"; }
constinit platform::env::Switch<bool> kKeySaver("TAVRIC_AV1_KEY_SAVER", key_saver_from);
// Test-only: "av1" holds a session on the AV1 tier while AV1 is available.
bool test_tier_av1_from(const platform::env::Value& v) { return v.text() == "av1"; }
constinit platform::env::Switch<bool> kTestTierAv1("TAVRIC_TEST_TIER", test_tier_av1_from);

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }
// Clamping at 0 gives a timestamp later than now an age of zero instead of a huge one.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
std::uint32_t inc_sat(std::uint32_t v) noexcept { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// The frame rate below which the main encoder counts as collapsed.
double collapse_fps(std::uint32_t budget) noexcept {
  if (budget <= 400'000) return 3;
  if (budget <= 750'000) return 5;
  return 8;
}

// Needs more than half of the seconds limited, so 6 of 10 but not 5, and at least one encode begun
// per second on average, so that a nearly idle encoder does not pass for a collapsed one. A rate
// of 0 means nothing was measured and does not count either.
bool main_collapses(const TierInput& in) noexcept {
  return in.budget_bps <= 1'500'000 && std::uint64_t{in.main_limited_secs} * 2 > in.main_secs &&
         in.main_submitted >= in.window_secs && in.main_fps > 0 && in.main_fps < collapse_fps(in.budget_bps);
}

// The halving rounds down: of 3 deltas one rate-bound delta is enough, of 4 or 5 it takes two.
// Fewer than 3 deltas are too little evidence.
bool av1_collapses(const TierInput& in) noexcept {
  return in.av1_deltas >= 3 && in.av1_rb >= in.av1_deltas / 2 && in.av1_qp50 >= 50;
}

// Compares the encode time with the whole milliseconds between frames: at 15 fps that is 66, so 66
// ms still keeps up and 67 ms does not. The lower bound of 1 avoids dividing by zero.
bool av1_too_slow(const TierInput& in) noexcept { return 1000 / std::max(in.av1_fps, 1u) < in.av1_enc_ms; }

bool key_cost_high(const TierInput& in) noexcept {
  return in.key_med_ms > 1000 || in.key_share > 0.25 || in.key_loop_30s >= 3;
}

const char* tier_text(Tier t) noexcept { return media_core::ladder::tier_name(t); }

}  // namespace

// Freezes the figures of the tick on which a trigger fired, so that later ticks of a trial are
// measured against the state that caused it.
TierReference TierReference::of(const TierInput& in, double decoded_fps) {
  return {.fps = decoded_fps,
          .age_ms = in.age_ms,
          .backlog_ms = in.backlog_ms,
          .key_med_ms = in.key_med_ms,
          .key_share = in.key_share,
          .keys = in.keys_30s,
          .budget_bps = in.budget_bps};
}

std::string_view name_of(Mode mode) noexcept { return mode == Mode::Triage ? "Triage" : "KeySaver"; }
std::string_view name_of(Trigger trigger) noexcept { return trigger == Trigger::KeyCost ? "KeyCost" : "Cadence"; }

bool key_saver_enabled() { return kKeySaver.get(); }
bool test_tier_av1() { return kTestTierAv1.get(); }

std::string event_text(const Event& event) {
  // There is one overload per event kind, so a new kind without its own text fails to compile.
  struct Visitor {
    std::string operator()(const Armed& e) const { return fmt::format("Armed trigger={}", name_of(e.trigger)); }
    std::string operator()(const TrialStarted& e) const {
      return fmt::format("TrialStarted to={} reference_fps={}", tier_text(e.to), e.reference_fps);
    }
    std::string operator()(const Accepted& e) const {
      return fmt::format("Accepted to={} fps={} reference_fps={} better={} trial_bound={}", tier_text(e.to), e.fps,
                         e.reference_fps, e.better, e.trial_bound);
    }
    std::string operator()(const DegradedHeld& e) const {
      return fmt::format("DegradedHeld fps={} reference_fps={} better={} trial_bound={}", e.fps, e.reference_fps,
                         e.better, e.trial_bound);
    }
    std::string operator()(const FreshnessRecovered& e) const {
      return fmt::format("FreshnessRecovered to={} fps={}", tier_text(e.to), e.fps);
    }
    std::string operator()(const Rejected& e) const {
      return fmt::format("Rejected to={} why={} fps={} reference_fps={} retry_s={} better={} trial_bound={}",
                         tier_text(e.to), e.why, e.fps, e.reference_fps, e.retry_s, e.better, e.trial_bound);
    }
    std::string operator()(const Inconclusive& e) const {
      return fmt::format("Inconclusive to={} why={}", tier_text(e.to), e.why);
    }
    std::string operator()(const Left& e) const { return fmt::format("Left from={} why={}", tier_text(e.from), e.why); }
  };
  return std::visit(Visitor{}, event);
}

// Only a pointer to the ring is kept, and the joined entry points back at the rates, so both must
// outlive this object.
TierSelect::TierSelect(std::shared_ptr<const KeyLedger> key_ledger, const Av1Ring& av1, KeySaverRates& rates)
    : key_ledger_(std::move(key_ledger)), av1_(&av1), fps_entry_(rates.join()) {}

void TierSelect::record_switch(std::uint64_t now_us) {
  switches_.push_back(now_us);
  std::erase_if(switches_, [now_us](std::uint64_t t) { return sub_sat(now_us, t) >= kSwitchWindowUs; });
}

// Busy means two switches inside the window, or one within the last 30 s. The ages are checked
// again here because the list is pruned only when a switch is recorded.
bool TierSelect::switch_busy(std::uint64_t now_us) const {
  if (switches_.empty()) return false;
  const auto recent = std::count_if(switches_.begin(), switches_.end(),
                                    [now_us](std::uint64_t t) { return sub_sat(now_us, t) < kSwitchWindowUs; });
  const std::uint64_t newest = *std::max_element(switches_.begin(), switches_.end());
  return recent >= 2 || sub_sat(now_us, newest) < kPauseUs;
}

// The wait doubles with each rejection up to the third: 60 s, 120 s, then 240 s from there on. An
// accepted trial sets the count back to 0.
std::uint64_t TierSelect::back_off(std::uint64_t now_us) {
  rejections_ = std::min(rejections_ + 1, 8u);
  const std::uint64_t secs = 30ULL << std::min(rejections_, 3u);
  next_allowed_us_ = add_sat(now_us, secs * 1'000'000);
  return secs;
}

// The tier changes at once, before there is any evidence; a trial that fails must therefore put
// its origin tier back.
Event TierSelect::start_trial(TierTrial trial) {
  tier_ = trial.to;
  const TrialStarted event{trial.to, trial.reference.fps};
  trial_ = trial;
  return event;
}

// Sets no waiting time by itself, so callers that want to keep AV1 away for a while call back_off
// first.
Event TierSelect::leave_to_main(Tier from, const char* why) {
  tier_ = Tier::Main;
  degraded_ = false;
  mode_.reset();
  return Left{from, why};
}

std::optional<Event> TierSelect::tick(const TierInput& in) {
  // A missing count also reads as 0 fps here, so handlers that must tell the two apart look at
  // decoded_frames itself.
  const double decoded_fps =
      in.decoded_frames ? static_cast<double>(*in.decoded_frames) / std::max(in.window_secs, 1u) : 0.0;
  if (test_tier_av1()) return forced_av1(in, decoded_fps);
  // Both states are emptied before a handler runs, so a handler ends an armed tier or a trial
  // simply by returning without storing it again.
  std::optional<ArmedTier> armed = std::exchange(armed_, std::nullopt);
  std::optional<TierTrial> trial = std::exchange(trial_, std::nullopt);
  std::optional<Event> event;
  if (trial) {
    event = run_trial(in, *trial, decoded_fps);
  } else if (armed) {
    event = run_armed(in, *armed);
  } else if (tier_ == Tier::Main) {
    event = main_idle(in, decoded_fps);
  } else {
    event = av1_idle(in, decoded_fps);
  }
  publish_key_saver_fps(in);
  return event;
}

std::optional<Event> TierSelect::forced_av1(const TierInput& in, double decoded_fps) {
  if (tier_ == Tier::Main && in.av1_available) {
    tier_ = Tier::Av1;
    mode_ = Mode::Triage;
    av1_accepted_ = true;
    record_switch(in.now_us);
    // Nothing was measured for this event: the reference of 0 and the two true flags are fixed
    // values.
    return Accepted{Tier::Av1, decoded_fps, 0, true, true};
  }
  if (tier_ == Tier::Av1 && !in.av1_available) return leave_to_main(Tier::Av1, "AV1 unavailable");
  return std::nullopt;
}

std::optional<Event> TierSelect::main_idle(const TierInput& in, double decoded_fps) {
  // The last rate the main encoder held under a limit is remembered past the switch, because
  // publish_key_saver_fps prefers it to every other source.
  if (in.main_limited_secs > 0 && in.main_fps > 0) main_fps_ = in.main_fps;
  const bool decoded = in.decoded_frames.has_value();
  // Both counters count ticks in a row; a single tick that misses its condition starts them again
  // from 0.
  keycost_ticks_ = in.key_saver && in.av1_available && in.budget_bps <= 3'000'000 && decoded && key_cost_high(in)
                       ? inc_sat(keycost_ticks_)
                       : 0;
  cadence_ticks_ = decoded && in.av1_available && main_collapses(in) ? inc_sat(cadence_ticks_) : 0;
  std::optional<Trigger> trigger;
  // Key cost wins when both triggers are due, which selects the key-saver mode.
  if (keycost_ticks_ >= 2) {
    trigger = Trigger::KeyCost;
  } else if (cadence_ticks_ >= 2) {
    trigger = Trigger::Cadence;
  }
  if (!trigger) return std::nullopt;
  // The counters are left standing here, so if the trouble lasts, the trigger fires on the first
  // tick that is no longer blocked.
  if (in.hold || in.now_us < next_allowed_us_ || (in.key_saver && switch_busy(in.now_us))) return std::nullopt;
  const Mode mode = *trigger == Trigger::KeyCost ? Mode::KeySaver : Mode::Triage;
  // At this point the newest key stems from the tier about to be replaced; the trial holds the
  // first AV1 key against its size.
  const std::optional<std::uint64_t> hevc = key_ledger_ ? key_ledger_->newest_key_bytes() : std::nullopt;
  if (in.key_saver) {
    armed_ = ArmedTier{
        .hevc_key_bytes = hevc, .reference = TierReference::of(in, decoded_fps), .trigger = *trigger, .mode = mode};
    return Armed{*trigger};
  }
  TierTrial t;
  t.hevc_key_bytes = hevc;
  t.started_us = in.now_us;
  t.reference = TierReference::of(in, decoded_fps);
  t.to = Tier::Av1;
  t.from = Tier::Main;
  t.mode = mode;
  return start_trial(t);
}

std::optional<Event> TierSelect::run_armed(const TierInput& in, ArmedTier a) {
  if (in.hold || !in.av1_available) {
    // Clearing the counters means two new bad ticks are needed before it can arm again, unlike the
    // exits below, which leave them as they are.
    cadence_ticks_ = keycost_ticks_ = 0;
    return std::nullopt;
  }
  bool clear = false;
  if (a.trigger == Trigger::KeyCost) {
    clear = in.budget_bps > 3'000'000 || !in.key_saver || !key_cost_high(in);
  } else {
    clear = !main_collapses(in);
  }
  // One clear tick is tolerated and still counts towards the armed ticks; two in a row disarm.
  a.clear_ticks = clear ? inc_sat(a.clear_ticks) : 0;
  if (a.clear_ticks >= 2 || in.budget_bps > av1_budget_limit(a.mode)) return std::nullopt;
  a.armed_ticks = inc_sat(a.armed_ticks);
  // The first armed tick is stored and waits, the second goes on to start the trial.
  if (a.armed_ticks < 2) {
    armed_ = a;
    return std::nullopt;
  }
  if (switch_busy(in.now_us)) return std::nullopt;
  TierTrial t;
  t.hevc_key_bytes = a.hevc_key_bytes;
  t.reference = a.reference;
  if (a.mode == Mode::KeySaver) {
    if (key_ledger_) {
      // A key may have arrived while the tier was armed, so its size replaces the one noted at the
      // trigger.
      if (auto newest = key_ledger_->newest_key_bytes()) t.hevc_key_bytes = newest;
    }
    // The key-saver rate is published at 15 fps at most, so a faster reference could never be
    // matched: 30 fps becomes 15, and the cadence test then passes from 14.
    t.reference.fps = std::min(t.reference.fps, 15.0);
  }
  t.started_us = in.now_us;
  t.to = Tier::Av1;
  t.from = Tier::Main;
  t.mode = a.mode;
  return start_trial(t);
}

TierSelect::Verdict TierSelect::key_saver_verdict(const TierInput& in, const TierTrial& t, double decoded_fps) const {
  // The limits stretch to the reference when that was already worse: a trial begun at an age of
  // 4,000 ms tolerates 4,000, but anything above 1,500 marks it degraded.
  if (in.age_ms > std::max<std::uint64_t>(t.reference.age_ms, 1500) ||
      in.backlog_ms > std::max<std::uint64_t>(t.reference.backlog_ms, 1000)) {
    return {false, false, "age or backlog"};
  }
  if (decoded_fps <= 0 || in.applied_tier != Tier::Av1 || decoded_fps < t.reference.fps - 1) {
    return {false, false, "cadence"};
  }
  const bool degraded = in.age_ms > 1500 || in.backlog_ms > 1000;
  // good_ticks counts only earlier ticks, hence the + 1: with five behind it, this sixth tick is
  // the one that must also prove the cost.
  if (t.good_ticks + 1 < kKeySaverGoodTicks) return {true, degraded, ""};
  const KeyCostSummary cost = key_ledger_ ? key_ledger_->key_cost_since(t.started_us, in.budget_bps) : KeyCostSummary{};
  if (cost.keys == 0) return {false, false, "no keys measured"};
  // Both figures must at least halve. From a median of 1,200 ms and a share of 0.30, AV1 keys may
  // take 600 ms and 0.15 at most.
  const bool cheaper =
      static_cast<double>(t.reference.key_med_ms) >= 2.0 * static_cast<double>(cost.median_delivery_ms) &&
      t.reference.key_share >= 2.0 * cost.budget_share;
  if (!cheaper) return {false, false, "key cost"};
  return {true, degraded, ""};
}

std::optional<Event> TierSelect::run_trial(const TierInput& in, TierTrial t, double decoded_fps) {
  const std::uint64_t now = in.now_us;
  if (!in.av1_available || in.budget_bps > av1_budget_limit(t.mode)) {
    cadence_ticks_ = keycost_ticks_ = 0;
    return leave_to_main(t.to, !in.av1_available ? "AV1 unavailable" : "budget above AV1 range");
  }
  // An inconclusive trial returns to its origin for 30 s and leaves the rejection count alone,
  // since it proved nothing against the tier.
  const auto pause = [&](const char* why) -> Event {
    tier_ = t.from;
    next_allowed_us_ = add_sat(now, kPauseUs);
    return Inconclusive{t.to, why};
  };
  // No figure is judged until the client side reports the new tier. Two mismatched ticks are
  // waited out and the third gives up; the tick that matches only sets the flag, so judging starts
  // on the next one.
  if (!t.applied) {
    if (in.applied_tier != t.to) {
      t.apply_wait_ticks = inc_sat(t.apply_wait_ticks);
      if (t.apply_wait_ticks > 2) return pause("codec not applied");
    } else {
      t.applied = true;
    }
    trial_ = t;
    return std::nullopt;
  }

  // This test allows for a reference that was already stale, while trial_bound below uses the
  // fixed limits alone.
  const bool better = in.age_ms <= std::max<std::uint64_t>(t.reference.age_ms, 1500) &&
                      in.backlog_ms <= std::max<std::uint64_t>(t.reference.backlog_ms, 1000);
  const bool trial_bound = in.age_ms <= 1500 && in.backlog_ms <= 1000;
  const bool key_saver_trial = t.to == Tier::Av1 && t.mode == Mode::KeySaver;
  const auto reject = [&](const char* why, double fps, bool is_better) -> Event {
    tier_ = t.from;
    cadence_ticks_ = keycost_ticks_ = 0;
    const std::uint64_t retry = back_off(now);
    return Rejected{t.to, why, fps, t.reference.fps, retry, is_better, trial_bound};
  };

  // Checked on every judged tick and before the idle test, so an oversized first key ends the
  // trial even when few frames are submitted. A key of equal size passes.
  if (key_saver_trial && t.hevc_key_bytes) {
    const std::optional<std::uint64_t> av1_key = av1_->first_key_since(t.started_us, now);
    if (av1_key && *av1_key > *t.hevc_key_bytes) {
      TAVRIC_WARN("tavric_host::tier_select",
                  "tier select: key-cost falsifier — the first AV1 key is larger than the HEVC key it replaced",
                  {"av1_key_bytes", *av1_key}, {"hevc_key_bytes", *t.hevc_key_bytes});
      return reject("key cost", decoded_fps, better);
    }
  }

  const std::uint32_t submitted = t.to == Tier::Av1 ? in.av1_sub : in.main_submitted;
  // Less than one frame per second is no evidence either way: the tick counts neither as good nor
  // as bad, and 60 s of it pauses the trial.
  if (submitted < in.window_secs) {
    if (!t.idle_since_us) t.idle_since_us = now;
    if (sub_sat(now, *t.idle_since_us) >= kIdleLimitUs) return pause("idle");
    trial_ = t;
    return std::nullopt;
  }
  // Activity restarts the idle clock, so only unbroken idleness adds up to the limit.
  t.idle_since_us.reset();

  // A missing count pauses the trial, while a reported count of 0 in a key-saver trial rejects it.
  if (!in.decoded_frames) return pause("decoded evidence missing");
  if (key_saver_trial && *in.decoded_frames == 0) return reject("key not decoded", 0, false);

  Verdict verdict;
  if (t.to == Tier::Main) {
    // Strictly more than half of the seconds must shed, so 5 of 10 still pass.
    if (std::uint64_t{in.main_shed_secs} * 2 > in.main_secs) {
      verdict = {false, false, "encoder sheds"};
    } else if (!trial_bound) {
      verdict = {false, false, "age or backlog"};
    } else if (decoded_fps >= 1.5 * t.reference.fps) {
      // Returning to the main tier must pay off clearly: from 8 fps on AV1 it takes 12.
      verdict = {true, false, ""};
    } else {
      verdict = {false, false, "cadence"};
    }
  } else {
    const double f = t.mode == Mode::Triage ? 1.25 : 1.0;
    const bool started_stale = t.reference.age_ms > 1500 || t.reference.backlog_ms > 1000;
    // Lets a trial that started stale pass before it meets the fixed limits, provided neither
    // delay grew and the cadence holds. In triage, a start at 5,000 ms age, 800 ms backlog and 4
    // fps accepts 3,000 ms, 700 ms and 5 fps, as degraded.
    const bool fresh_again = in.applied_tier == Tier::Av1 && in.age_ms <= t.reference.age_ms && started_stale &&
                             in.backlog_ms <= t.reference.backlog_ms && decoded_fps > 0 &&
                             decoded_fps >= f * t.reference.fps;
    // Picture and encoder speed come before freshness and cadence, so a smooth but unreadable or
    // overloaded AV1 stream is rejected in both modes.
    if (av1_collapses(in)) {
      verdict = {false, false, "picture collapsed"};
    } else if (av1_too_slow(in)) {
      verdict = {false, false, "encoder too slow"};
    } else if (t.mode == Mode::Triage) {
      if (trial_bound) {
        verdict = decoded_fps >= 1.25 * t.reference.fps ? Verdict{true, false, ""} : Verdict{false, false, "cadence"};
      } else {
        verdict = fresh_again ? Verdict{true, true, ""} : Verdict{false, false, "age or backlog"};
      }
    } else {
      verdict = key_saver_verdict(in, t, decoded_fps);
    }
  }
  // A single failed tick rejects the trial, whatever good ticks it had gathered.
  if (!verdict.accept) return reject(verdict.why, decoded_fps, better);

  // One degraded tick marks the whole trial, even if the later ones are fresh.
  t.degraded = t.degraded || verdict.degraded;
  t.good_ticks = inc_sat(t.good_ticks);
  if (t.good_ticks < (key_saver_trial ? kKeySaverGoodTicks : 2)) {
    trial_ = t;
    return std::nullopt;
  }
  tier_ = t.to;
  degraded_ = t.degraded;
  // av1_idle measures recovery from a degraded start against this rate.
  reference_fps_ = t.reference.fps;
  recover_ticks_ = 0;
  next_allowed_us_ = add_sat(now, kPauseUs);
  cadence_ticks_ = keycost_ticks_ = rejections_ = above_ticks_ = 0;
  // The switch is recorded on acceptance and not when the trial starts, so a rejected trial does
  // not make switch_busy hold back the next one.
  record_switch(now);
  if (t.to == Tier::Av1) {
    last_decoded_fps_ = decoded_fps;
    budget_at_accept_ = t.reference.budget_bps;
    fps_at_accept_ = t.reference.fps;
    mode_ = t.mode;
    av1_accepted_ = true;
  } else {
    mode_.reset();
    av1_accepted_ = false;
  }
  if (t.degraded) return DegradedHeld{decoded_fps, t.reference.fps, better, false};
  return Accepted{t.to, decoded_fps, t.reference.fps, better, trial_bound};
}

std::optional<Event> TierSelect::av1_idle(const TierInput& in, double decoded_fps) {
  const std::uint64_t now = in.now_us;
  if (!in.av1_available) {
    above_ticks_ = 0;
    return leave_to_main(Tier::Av1, "AV1 unavailable");
  }
  // The back-off is set before leaving, so main_idle cannot try AV1 again for at least 60 s.
  if (in.av1_deltas > 2 && in.av1_rb >= in.av1_deltas / 2 && in.av1_qp50 >= 50) {
    above_ticks_ = 0;
    back_off(now);
    return leave_to_main(Tier::Av1, "picture collapsed");
  }
  const Mode mode = mode_.value_or(Mode::Triage);
  if (in.budget_bps > av1_budget_limit(mode)) {
    // Triage leaves on the first tick above its limit. The key saver waits for a second one in a
    // row without a hold, and its departure counts as a switch.
    if (mode == Mode::Triage) return leave_to_main(Tier::Av1, "budget above AV1 range");
    above_ticks_ = inc_sat(above_ticks_);
    if (above_ticks_ >= 2 && !in.hold) {
      above_ticks_ = 0;
      record_switch(now);
      return leave_to_main(Tier::Av1, "budget above AV1 range");
    }
  } else {
    above_ticks_ = 0;
  }
  // A slow encoder ends only a degraded stay; a stay accepted as fresh is kept.
  if (in.av1_sub >= in.window_secs && degraded_ && av1_too_slow(in)) {
    back_off(now);
    return leave_to_main(Tier::Av1, "degraded encoder too slow");
  }
  if (in.av1_sub < in.window_secs || !in.decoded_frames) {
    // Recovery needs two fresh ticks in a row, and a tick without evidence breaks the row.
    if (degraded_) recover_ticks_ = 0;
    return std::nullopt;
  }
  last_decoded_fps_ = decoded_fps;
  if (degraded_) {
    const double f = mode == Mode::Triage ? 1.25 : 1.0;
    const bool fresh = in.applied_tier == Tier::Av1 && in.age_ms <= 1500 && in.backlog_ms <= 1000 && decoded_fps > 0 &&
                       decoded_fps >= f * reference_fps_;
    recover_ticks_ = fresh ? inc_sat(recover_ticks_) : 0;
    if (recover_ticks_ >= 2) {
      degraded_ = false;
      recover_ticks_ = 0;
      return FreshnessRecovered{Tier::Av1, decoded_fps};
    }
    return std::nullopt;
  }
  // Only triage probes the way back; a key-saver stay ends through the exits above.
  if (mode != Mode::Triage) return std::nullopt;
  // This is the rate run_trial will demand of the main tier, so a trial is pointless while the
  // floor rate lies below it: 8 fps decoded needs a floor of at least 12.
  const double x = 1.5 * decoded_fps;
  const double floor = in.main_floor_fps.value_or(0.0);
  const bool worth_trying = !av1_accepted_ || x <= fps_at_accept_ ||
                            (in.budget_bps > 750'000 && budget_at_accept_ < in.budget_bps) || degraded_;
  if (x > floor || !worth_trying || in.hold || now < next_allowed_us_ || (in.key_saver && switch_busy(now))) {
    return std::nullopt;
  }
  TierTrial t;
  t.started_us = now;
  t.reference.fps = decoded_fps;
  t.reference.budget_bps = in.budget_bps;
  t.to = Tier::Main;
  t.from = Tier::Av1;
  t.mode = Mode::Triage;
  return start_trial(t);
}

void TierSelect::publish_key_saver_fps(const TierInput& in) {
  std::optional<Mode> mode;
  // While armed the tier is still main, so nothing is published until the trial begins.
  if (armed_) {
    mode = armed_->mode;
  } else if (trial_) {
    mode = trial_->mode;
  } else if (tier_ == Tier::Av1) {
    mode = mode_;
  }
  const Tier target = trial_ ? trial_->to : tier_;
  if (mode == Mode::KeySaver && target == Tier::Av1) {
    const bool trial_to_av1 = trial_ && trial_->to == Tier::Av1;
    const double reference = trial_to_av1 ? trial_->reference.fps : fps_at_accept_;
    double fps = 0;
    // The sources go from measured to assumed: the remembered main rate, the reference, then a
    // guess by budget. A main rate of 9.7 publishes 9, and the 60 of the last branch ends up as
    // 15.
    if (main_fps_ > 0) {
      fps = main_fps_;
    } else if ((trial_to_av1 || av1_accepted_) && reference > 0) {
      fps = reference;
    } else if (in.budget_bps <= 400'000) {
      fps = 3;
    } else if (in.budget_bps <= 750'000) {
      fps = 5;
    } else if (in.budget_bps <= 1'500'000) {
      fps = 8;
    } else {
      fps = 60;
    }
    // NaN or a huge rate still lands in 1..=15.
    const double clamped = std::isnan(fps) ? 1.0 : std::clamp(std::trunc(fps), 1.0, 15.0);
    fps_entry_.set(static_cast<std::uint32_t>(clamped));
    fps_published_ = true;
  } else if (fps_published_) {
    fps_entry_.clear();
    fps_published_ = false;
  }
}

}  // namespace tavric_host::tier_select
