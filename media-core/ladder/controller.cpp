/*
 * Each tick turns one link reading into a rate decision in fixed order: enforce the cap, derive
 * the gates, judge a running trial, step down or else hold or climb, then apply the codec rule to
 * the resulting step. Rungs run from the highest rate at index 0 downwards, so a larger index
 * means a lower rate and climbing decrements `step_`. Desktop climbs go through a trial that
 * publishes the higher rate first and moves `step_` only once delivery is shown, while plain ticks
 * climb directly. Capacity polls run a separate probe that shares `step_` and the capacity clamp
 * with the ticks but leaves the streaks, cool-down and flap score alone.
 */
#include "media-core/ladder/controller.h"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace media_core::ladder {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Bounds how long past oscillation can damp the ladder. From 8, seven decays of five holding ticks
// each, 35 ticks, bring the score below the threshold of 2.
constexpr std::uint32_t kFlapMax = 8;
// Also the minimum spacing between the start of an answered probe and the next start.
constexpr std::uint64_t kProbeBackoffStartUs = 2'000'000;
constexpr std::uint64_t kProbeBackoffMaxUs = 8'000'000;
constexpr std::uint64_t kProbeEvidenceWaitUs = 4'000'000;

// Dividing first detects the overflow before it happens, and the test for zero keeps that division
// defined. Saturating makes a huge input compare as huge instead of wrapping to a small value that
// would pass a limit.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }
std::uint32_t inc_sat(std::uint32_t v) noexcept { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint32_t dec_sat(std::uint32_t v) noexcept { return v == 0 ? 0 : v - 1; }
std::uint32_t to_u32_sat(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Bytes of 90 % of three seconds at `bps`.
std::uint64_t three_second_bytes_90(std::uint32_t bps) noexcept { return std::uint64_t{bps} / 8 * 3 * 90 / 100; }

// Only the exact text "1" turns tracing on; it is asked again on each desktop tick that gets past
// the cap step.
bool gate_trace_on() { return platform::env::read("TAVRIC_LADDER_GATE_TRACE").text() == "1"; }

}  // namespace

// The visitor needs an overload for each alternative of the event, so a new alternative without
// one fails to compile here.
std::string probe_event_text(const ProbeEvent& event) {
  struct Visitor {
    std::string operator()(const ProbeNone&) const { return "None"; }
    std::string operator()(const ProbeStarted& e) const {
      return fmt::format("Started from_bps={} to_bps={} tier={} restrained={}", e.from_bps, e.to_bps, tier_name(e.tier),
                         e.restrained);
    }
    std::string operator()(const ProbeConfirmed& e) const { return fmt::format("Confirmed bps={}", e.bps); }
    std::string operator()(const ProbePartial& e) const {
      return fmt::format("Partial tier={} capacity_bps={} trial_bps={}", tier_name(e.tier), e.capacity_bps,
                         e.trial_bps);
    }
    std::string operator()(const ProbeInconclusive& e) const {
      return fmt::format("Inconclusive bps={} offered_pct={}", e.bps, e.offered_pct);
    }
    std::string operator()(const ProbeFailed& e) const { return fmt::format("Failed bps={} why={}", e.bps, e.why); }
  };
  return std::visit(Visitor{}, event);
}

// The ladder must hold at least one rung: `size() - 1` is unsigned and would wrap on an empty one.
// A start index past the end lands on the lowest rate.
LadderController::LadderController(const LadderConfig& config, std::uint32_t top_bps, std::size_t start_index)
    : config_(config), rungs_(build_ladder(top_bps)) {
  step_ = std::min(start_index, rungs_.size() - 1);
}

// The clamp may lie on either side of the step's own rate: a partial result usually leaves it at
// or above the rung, a confirmed probe can leave it below.
std::uint32_t LadderController::budget_bps() const noexcept {
  return capacity_clamp_bps_ ? *capacity_clamp_bps_ : rungs_[step_];
}

// A probe outranks a trial. Clearing either makes the published rate fall back by itself, with no
// write to `step_`.
std::uint32_t LadderController::target_bps() const noexcept {
  if (probe_) return rungs_[std::min(probe_->rung, last_index())];
  if (trial_) return rungs_[std::min(trial_->rung, last_index())];
  return budget_bps();
}

// While a probe runs, `bps` is the probe's rate but `rung` still names the step, because only a
// trial replaces the rung. `tier` stays empty after a plain tick.
LadderDecision LadderController::decision(bool rung_changed, bool codec_changed, bool codec_changed_again) const {
  LadderDecision d;
  d.rung = trial_ ? trial_->rung : step_;
  d.bps = target_bps();
  d.codec = codec_;
  if (tier_valid_) d.tier = tier_;
  d.chroma_allowed = chroma_allowed_;
  d.rung_changed = rung_changed;
  d.codec_changed = codec_changed;
  d.codec_changed_again = codec_changed_again;
  return d;
}

// Relies on descending rates: with rungs of 8, 5 and 3 Mbit/s, 6 Mbit/s gives index 1. When even
// the lowest rung is too fast, as at 1 Mbit/s, the last index is returned anyway.
std::size_t LadderController::first_index_at_or_below(std::uint64_t bps) const noexcept {
  for (std::size_t i = 0; i < rungs_.size(); ++i) {
    if (rungs_[i] <= bps) return i;
  }
  return last_index();
}

// A reversal costs 2 and a repeated climb 1, so a single up after a down already reaches the score
// at which the holds lengthen. With no earlier move the optional is empty and the cost is 1.
void LadderController::record_up_move() noexcept {
  const std::uint32_t add = last_move_ == LadderMove::Down ? 2 : 1;
  flap_score_ = std::min(flap_score_ + add, kFlapMax);
  last_move_ = LadderMove::Up;
}

bool LadderController::apply_codec_rule(const LinkSignal& s) {
  const std::uint32_t rate = rungs_[step_];
  LadderCodec desired = LadderCodec::H264;
  if (s.av1_capable && s.av1_allowed) {
    if (rate >= 3'000'000) {
      desired = LadderCodec::H264;
    } else if (rate <= 1'500'000) {
      desired = LadderCodec::Av1;
    } else {
      // Between the two thresholds the earlier choice stands, which gives hysteresis: at 2 Mbit/s
      // a stream that came from below stays AV1 and one that came from above stays H.264.
      desired = codec_pending_;
    }
  }
  if (desired != codec_pending_) {
    codec_pending_ = desired;
    codec_debounce_ = 0;
  }
  // The wish has returned to the codec in use, so a half-counted switch is forgotten and a later
  // one starts from zero.
  if (codec_pending_ == codec_) {
    codec_debounce_ = 0;
    return false;
  }
  codec_debounce_ = inc_sat(codec_debounce_);
  // Switching to AV1 is immediate; switching back waits for a second tick.
  if (codec_debounce_ >= 2 || codec_pending_ == LadderCodec::Av1) {
    codec_ = codec_pending_;
    // Chroma permission follows the codec in use, not the pending one, so it changes in the same
    // tick as the codec.
    chroma_allowed_ = codec_ != LadderCodec::Av1;
    codec_debounce_ = 0;
    return true;
  }
  return false;
}

// The discarded event is `ProbeNone` here, since a plain tick neither starts nor advances a trial.
LadderDecision LadderController::tick(const LinkSignal& signal) {
  return run_tick(signal, false, {}, false, std::nullopt).first;
}

// The trial is dropped before the tick so that it is not judged on capacity traffic. The hold is
// forced only around the call and then restored, so the owner's own setting survives. The rates
// still feed the jump rate of a step-down.
LadderDecision LadderController::tick_desktop_capacity_media(const LinkSignal& signal,
                                                             std::span<const RateSecond> rates) {
  trial_.reset();
  const bool old_hold = probe_hold_;
  probe_hold_ = true;
  LadderDecision d = run_tick(signal, true, rates, false, std::nullopt).first;
  probe_hold_ = old_hold;
  if (d.codec_changed) probe_.reset();
  return d;
}

std::pair<LadderDecision, ProbeEvent> LadderController::tick_desktop_with_local_queue(
    const LinkSignal& signal, std::span<const RateSecond> rates, bool rates_valid,
    std::optional<LocalQueuePressure> local) {
  return run_tick(signal, true, rates, rates_valid, local);
}

// What one tick reads off the link before any move.
struct LadderController::TickGates {
  // Over ticks needed before a step-down: 1 on a calm ladder, 4 once the flap score reaches 2.
  // Measured congestion does not wait for it.
  std::uint32_t down_hold = 1;
  bool local_over = false;
  bool measured = false;
  bool allow_step_down = false;
  bool fb_fresh = false;
  bool producing = false;
  bool fps_at_floor = false;
  bool congestion_over = false;
  bool backlog_exemption = false;
  bool no_fb_over = false;
  bool over = false;
  // Whether the delivered rate may choose a drop of more than one rung.
  bool jump_ok = false;
  bool backlog_fresh = false;
  // Bytes per second, like `jump_rate`; both are multiplied by 8 before they are compared with or
  // logged as bit rates.
  std::uint64_t demonstrated = 0;
  std::uint64_t jump_rate = 0;
};

// What the steps of one tick decided so far.
struct LadderController::TickMoves {
  // Also set when a trial starts or ends without moving `step_`, because the published rate
  // changes then too.
  bool rung_changed = false;
  ProbeEvent event = ProbeNone{};
};

std::pair<LadderDecision, ProbeEvent> LadderController::run_tick(const LinkSignal& s, bool desktop,
                                                                 std::span<const RateSecond> rates, bool rates_valid,
                                                                 const std::optional<LocalQueuePressure>& local) {
  // 1. Bookkeeping.
  const bool in_cooldown = since_down_ == 0;
  // The cool-down flag is read just before this increment, so the cool-down covers exactly one
  // tick, the one after a step-down. The initial value of 2 keeps a new controller out of it.
  since_down_ = inc_sat(since_down_);
  // A step-down sets this to 8 and each later tick takes one off first, so a trial started in the
  // next seven ticks still sees a value above zero and is restrained.
  reclimb_shadow_ticks_ = dec_sat(reclimb_shadow_ticks_);
  // Trials, probes and the clamp belong to desktop ticks; left in place they would override the
  // step's rate in a plain decision.
  if (!desktop) {
    trial_.reset();
    probe_.reset();
    capacity_clamp_bps_.reset();
  }
  tier_valid_ = desktop;
  // Taken before any step can end or start a trial, so the later steps can tell a tick that began
  // with one.
  const bool trial_at_start = trial_.has_value();

  // 2. Cap.
  const std::size_t cap = std::min(s.cap_rung, last_index());
  // A step index below the cap is a rate above the allowance. With cap 2, step 1 moves to 2, while
  // step 4 stays unless `pin_cap` also pulls it up. Such a move starts no cool-down and adds
  // nothing to the flap score, as it says nothing about the link.
  if (step_ < cap || (s.pin_cap && step_ != cap)) {
    probe_.reset();
    capacity_clamp_bps_.reset();
    trial_.reset();
    step_ = cap;
    up_streak_ = down_streak_ = down_gap_tolerance_ = flap_decay_ticks_ = 0;
    const bool codec_changed = apply_codec_rule(s);
    return {decision(true, codec_changed, codec_changed), ProbeNone{}};
  }

  // 3. Gates, 4. the desktop jump rate.
  const TickGates g = tick_gates(s, desktop, rates, local);
  if (desktop && gate_trace_on()) trace_gates(s, g, in_cooldown);

  TickMoves moves;
  // 5. Trial.
  if (desktop && trial_at_start && trial_) advance_trial(s, g, rates, rates_valid, moves);
  // 6. Health for step-up.
  const bool healthy = healthy_for_step_up(s, desktop, rates, g);
  // 7. Step down; 8. not over, or over with nothing to do about it. A trial
  // this tick ended as failed carried the overload itself: its end brings the
  // rate back to the step. When the link delivered at least the step's rate
  // meanwhile, the step is carried and the same tick does not also step below
  // it (a link capped between two rungs would otherwise lose a rung it carries
  // to every trial it fails); a step still above what was delivered goes down
  // as ever.
  const bool trial_failed = trial_at_start && !trial_ && std::holds_alternative<ProbeFailed>(moves.event);
  // With a step of 5 Mbit/s, 700'000 bytes/s delivered is 5.6 Mbit/s, so the step is kept.
  const bool step_carried = trial_failed && mul_sat(g.jump_rate, 8) >= effective_bps();
  // The order of the operands matters: `step_down` changes state, so it must run only on an over
  // tick whose step is not already shown to be carried. Its false return sends the tick to the
  // holding path.
  if (!g.over || step_carried || !step_down(desktop, g, in_cooldown, moves)) {
    hold_or_climb(desktop, g, healthy, cap, trial_at_start, moves);
  }

  // 9. Codec, 10. decision.
  const bool codec_changed = apply_codec_rule(s);
  return {decision(moves.rung_changed, codec_changed, codec_changed), moves.event};
}

// Call it once per tick: it stores the encoder's frame total, and a second call would see no new
// frames and clear `producing`.
LadderController::TickGates LadderController::tick_gates(const LinkSignal& s, bool desktop,
                                                         std::span<const RateSecond> rates,
                                                         const std::optional<LocalQueuePressure>& local) {
  TickGates g;
  g.down_hold = flap_score_ < 2 ? 1 : 4;
  const std::uint64_t undelivered_us = mul_sat(s.undelivered_ms, 1000);
  // The tighter limit wins. With the default 600 ms limit and a budget of 200 ms, 250 ms pending
  // counts as overload.
  g.local_over =
      desktop && local &&
      mul_sat(local->pending_ms, 1000) > std::min(config_.undelivered_limit_us, mul_sat(local->budget_ms, 1000));
  g.measured = desktop && s.congestion_signals != 0;
  // Stale feedback alone does not lower the rate while the user is inactive; some evidence of a
  // queue or congestion is needed then.
  g.allow_step_down = s.user_active || undelivered_us > config_.undelivered_limit_us || g.local_over || g.measured;
  // An age of 0 counts as no feedback, so it is neither fresh nor overdue. An age exactly at the
  // stale limit is also neither, as both comparisons are strict.
  g.fb_fresh = s.feedback_age_us != 0 && s.feedback_age_us < config_.feedback_stale_us;
  g.producing = s.enc_frames_total > last_enc_frames_total_;
  // Must follow the comparison above, which needs the previous tick's total.
  last_enc_frames_total_ = s.enc_frames_total;
  // Congestion lowers the bitrate only once the frame interval is this long. With the default,
  // 50'000 us (20 fps) does not qualify and 100'000 us (10 fps) does.
  g.fps_at_floor = s.frame_interval_us >= config_.fps_floor_interval_us;
  g.congestion_over = g.fps_at_floor && g.producing && g.fb_fresh &&
                      (undelivered_us > config_.undelivered_limit_us || g.local_over || g.measured);
  // A backlog this deep, more than 3 s with the default limit, may step down again even inside the
  // cool-down.
  g.backlog_exemption = desktop && g.congestion_over && undelivered_us > mul_sat(5, config_.undelivered_limit_us);
  g.no_fb_over = s.feedback_expected != 0 && s.feedback_age_us > config_.feedback_stale_us;
  g.over = g.congestion_over || g.no_fb_over;
  // A delivered rate describes the link only if data was waiting or congestion was signalled;
  // otherwise it may merely be what the encoder produced.
  g.jump_ok = g.fps_at_floor && g.fb_fresh && (g.measured || s.undelivered_bytes != 0) && s.delivery_bytes_per_s != 0;
  g.backlog_fresh = mul_sat(s.backlog_ms, 1000) < config_.backlog_fresh_us;

  // A plain tick has no rate seconds: the delivery rate alone.
  if (desktop) g.demonstrated = desktop_jump_rate_from(0, s.undelivered_bytes, rates).second;
  // The larger of the two keeps a multi-rung drop from going deeper than the best evidence calls
  // for.
  g.jump_rate = std::max(g.demonstrated, s.delivery_bytes_per_s);
  return g;
}

// Runs before the moves, so the streaks, flap score and step are those the tick started with,
// while `since_down` and the shadow count have already advanced.
void LadderController::trace_gates(const LinkSignal& s, const TickGates& g, bool in_cooldown) const {
  TAVRIC_INFO("media_core::ladder", "desktop ladder gate", {"step", step_}, {"budget_kbps", budget_bps() / 1000},
              {"feedback_age_us", s.feedback_age_us}, {"enc_frames_total", s.enc_frames_total},
              {"producing", g.producing}, {"user_active", s.user_active}, {"ack_advanced", s.ack_advanced},
              {"undelivered_ms", s.undelivered_ms}, {"undelivered_kb", s.undelivered_bytes / 1024},
              {"delivery_kbps", mul_sat(s.delivery_bytes_per_s, 8) / 1000}, {"fb_fresh", g.fb_fresh},
              {"fps_at_floor", g.fps_at_floor}, {"congestion_over", g.congestion_over}, {"local_over", g.local_over},
              {"no_fb_over", g.no_fb_over}, {"over", g.over}, {"allow_step_down", g.allow_step_down},
              {"jump_ok", g.jump_ok}, {"demonstrated_kbps", mul_sat(g.demonstrated, 8) / 1000},
              {"jump_kbps", mul_sat(g.jump_rate, 8) / 1000}, {"backlog_exemption", g.backlog_exemption},
              {"flap_score", flap_score_}, {"down_streak", down_streak_}, {"down_hold", g.down_hold},
              {"down_gap_tolerance", down_gap_tolerance_}, {"since_down", since_down_},
              {"reclimb_shadow_ticks", reclimb_shadow_ticks_}, {"in_cooldown", in_cooldown});
}

// Requires a running trial. Signs of trouble end it at once, ticks without valid rates only use up
// its patience, and ticks with valid rates are measured and count down its hold.
void LadderController::advance_trial(const LinkSignal& s, const TickGates& g, std::span<const RateSecond> rates,
                                     bool rates_valid, TickMoves& moves) {
  RungTrial& t = *trial_;
  // Copied out because `t` refers into `trial_` and must not be read after a reset, while the
  // events below still need the rate.
  const std::uint32_t trial_bps = rungs_[std::min(t.rung, last_index())];
  // 90 % of three seconds in bytes: a trial at 8'000'000 bit/s needs 2'700'000.
  const std::uint64_t need = std::uint64_t{trial_bps} / 8 * 270 / 100;
  const char* failure = nullptr;
  // The order only decides which reason is reported when several apply.
  if (g.over) {
    failure = "congestion";
  } else if (!g.fb_fresh) {
    failure = "feedback stale";
  } else if (s.backlog_ms > 1000) {
    failure = "backlog past freshness";
  }
  if (failure != nullptr) {
    trial_.reset();
    up_streak_ = 0;
    // Counts healthy ticks in a row before the next trial: 2 becomes 4 after a failure and stays
    // there until a trial confirms or ends as partial.
    trial_backoff_ = std::min(trial_backoff_ * 2, 4u);
    moves.event = ProbeFailed{trial_bps, failure};
    moves.rung_changed = true;
  } else if (!rates_valid) {
    // Valid ticks do not reset this, so the limit is three such ticks over the whole trial, not
    // three in a row. The hold does not run down meanwhile.
    t.idle_ticks = inc_sat(t.idle_ticks);
    if (t.idle_ticks >= 3) {
      trial_.reset();
      moves.event = ProbeInconclusive{trial_bps, 0};
      moves.rung_changed = true;
    }
  } else {
    const bool reached = measure_trial_seconds(t, rates, need);
    t.hold_ticks = dec_sat(t.hold_ticks);
    t.good_ticks = inc_sat(t.good_ticks);
    // `reached` covers only windows completed this tick. An ordinary trial may confirm on its
    // first or second judged tick; a restrained one needs five, which is also when its hold of 5
    // runs out, so only that tick can confirm it.
    if (t.good_ticks >= t.required_good_ticks && reached) {
      // Must come before the reset, which destroys the trial `t` refers to.
      step_ = t.rung;
      capacity_clamp_bps_.reset();
      trial_.reset();
      trial_backoff_ = 2;
      record_up_move();
      // Gives the next climb a head start of one tick.
      up_streak_ = 1;
      moves.event = ProbeConfirmed{trial_bps};
      moves.rung_changed = true;
    }
  }
  // Every ending above clears the trial, so one still here has run on.
  if (trial_ && trial_->hold_ticks == 0) end_held_trial(trial_bps, need, moves);
}

// The two previous seconds live in the trial, so windows slide across tick boundaries. The first
// two seconds only fill that history.
bool LadderController::measure_trial_seconds(RungTrial& t, std::span<const RateSecond> rates, std::uint64_t need) {
  // A window offered less than this says little about capacity above the current rate and is kept
  // out of `best_clean_3s`.
  const std::uint64_t effective_need = three_second_bytes_90(effective_bps());
  bool reached = false;
  for (const RateSecond& r : rates) {
    if (t.seconds_seen > 1) {
      const std::uint64_t o3 = add_sat(add_sat(r.offered_bytes, t.prev_offered), t.prev2_offered);
      const std::uint64_t d3 = add_sat(add_sat(r.delivered_bytes, t.prev_delivered), t.prev2_delivered);
      t.max_offered_3s = std::max(t.max_offered_3s, o3);
      if (o3 >= need && d3 >= need) reached = true;
      // Clean means at least 90 % carried: 3'000'000 offered and 2'800'000 delivered passes and
      // counts as 2'800'000. Taking the smaller figure stops delivery of older queued data from
      // inflating the capacity.
      if (o3 >= effective_need && mul_sat(d3, 100) >= mul_sat(o3, 90)) {
        t.best_clean_3s = std::max(t.best_clean_3s, std::min(o3, d3));
      }
    }
    // The older second is overwritten first; the other order would lose it and store the newest
    // one twice.
    t.prev2_offered = t.prev_offered;
    t.prev2_delivered = t.prev_delivered;
    t.prev_offered = r.offered_bytes;
    t.prev_delivered = r.delivered_bytes;
    t.seconds_seen = add_sat(t.seconds_seen, 1);
  }
  return reached;
}

void LadderController::end_held_trial(std::uint32_t trial_bps, std::uint64_t need, TickMoves& moves) {
  // A copy, since the measurements are read after the trial is cleared.
  const RungTrial done = *trial_;
  trial_.reset();
  moves.rung_changed = true;
  const std::uint32_t effective = effective_bps();
  // Enough was offered in some window, so the shortfall is put down to the link and the next trial
  // waits longer.
  if (done.max_offered_3s >= need) {
    moves.event = ProbeFailed{trial_bps, "offered but not delivered"};
    trial_backoff_ = std::min(trial_backoff_ * 2, 4u);
    return;
  }
  // Three seconds of bytes become bits per second: 1'875'000 bytes give 5'000'000.
  const std::uint64_t capacity = std::min<std::uint64_t>(mul_sat(done.best_clean_3s, 8) / 3, trial_bps);
  if (done.best_clean_3s > 0 && capacity > effective) {
    // With a 4 Mbit/s step and an 8 Mbit/s trial, a capacity of 5 Mbit/s keeps the 4 Mbit/s rung
    // if none lies between, but the budget becomes 5 Mbit/s.
    capacity_clamp_bps_ = static_cast<std::uint32_t>(capacity);
    step_ = first_index_at_or_below(capacity);
    trial_backoff_ = 2;
    // Landing on the rung just below a one-rung trial means the step did not move, so no climb is
    // scored.
    if (step_ != done.rung + 1) record_up_move();
    up_streak_ = 1;
    moves.event = ProbePartial{done.tier, static_cast<std::uint32_t>(capacity), trial_bps};
  } else {
    // The floor of 1 prevents a division by zero. For an 8 Mbit/s trial the divisor is 3'000'000
    // bytes, so 1'500'000 offered is reported as 50 %.
    const std::uint64_t denom = std::max<std::uint64_t>(3 * (std::uint64_t{trial_bps} / 8), 1);
    moves.event = ProbeInconclusive{trial_bps, to_u32_sat(mul_sat(done.max_offered_3s, 100) / denom)};
  }
}

bool LadderController::healthy_for_step_up(const LinkSignal& s, bool desktop, std::span<const RateSecond> rates,
                                           const TickGates& g) const {
  // Without rate seconds, an advancing acknowledgement stands in for measured delivery.
  if (!desktop) return g.fb_fresh && s.ack_advanced && g.backlog_fresh;
  if (!(rates.size() >= 3 && g.fb_fresh && s.user_active && g.backlog_fresh)) return false;
  const std::uint64_t need = three_second_bytes_90(effective_bps());
  // An encoder that does not fill its rung (a low rung's decimated frame rate) never delivers `need`, so the ladder
  // would never leave that rung with the link free. Three seconds in which such a source offered less than `need`
  // and the link carried at least 90 % of it are healthy too, while it offered at least half of three seconds at
  // the rung; less is a resting desktop, which must not set off trials. The trial still confirms only on the next
  // rung's rate offered and delivered.
  const std::uint64_t quiet_floor = std::uint64_t{effective_bps()} / 8 * 3 / 2;
  // Written as an addition because `size() - 3` would wrap on a short span.
  for (std::size_t i = 0; i + 3 <= rates.size(); ++i) {
    const std::uint64_t sum =
        add_sat(add_sat(rates[i].delivered_bytes, rates[i + 1].delivered_bytes), rates[i + 2].delivered_bytes);
    if (sum >= need) return true;
    const std::uint64_t offered =
        add_sat(add_sat(rates[i].offered_bytes, rates[i + 1].offered_bytes), rates[i + 2].offered_bytes);
    // At 8 Mbit/s `need` is 2'700'000 and the floor 1'500'000 bytes: 2'000'000 offered with
    // 1'800'000 delivered is healthy, 1'200'000 offered is not.
    if (offered < need && offered >= quiet_floor && mul_sat(sum, 100) >= mul_sat(offered, 90)) return true;
  }
  return false;
}

// True means the tick is dealt with, even if the overload was only counted or absorbed. No trial
// can be running here, since an over tick has already ended it.
bool LadderController::step_down(bool desktop, const TickGates& g, bool in_cooldown, TickMoves& moves) {
  const auto reset_down = [this] { down_gap_tolerance_ = up_streak_ = down_streak_ = flap_decay_ticks_ = 0; };
  // There is nothing lower to go to, so outside the cool-down the tick is treated as one that
  // holds.
  if (step_ == last_index()) {
    if (!in_cooldown) return false;
    reset_down();
    return true;
  }
  // The tick after a step-down ignores overload, so the new rate gets one tick to take effect
  // before another rung is given up.
  if (in_cooldown && !(g.backlog_exemption && g.allow_step_down)) {
    reset_down();
    return true;
  }
  if (!in_cooldown && !g.allow_step_down) return false;
  down_streak_ = inc_sat(down_streak_);
  // Lets one quiet tick pass without losing the count: over, over, quiet, over, over still reaches
  // 4. Two quiet ticks in a row clear it.
  if (desktop && g.down_hold == 4) down_gap_tolerance_ = 1;
  up_streak_ = 0;
  flap_decay_ticks_ = 0;
  if (down_streak_ >= g.down_hold || g.measured) {
    std::size_t target = step_ + 1;
    // The delivered rate can only deepen the drop; at least one rung is given up either way.
    if (g.jump_ok) target = std::max(target, rung_at_or_below_delivery(rungs_, g.jump_rate, config_.delivery_pct));
    target = std::min(target, last_index());
    if (desktop) {
      // Both were set for the rate being abandoned, and either would override the lower step in
      // `target_bps`.
      probe_.reset();
      capacity_clamp_bps_.reset();
    }
    step_ = target;
    down_streak_ = down_gap_tolerance_ = 0;
    // Makes the next tick the cool-down tick.
    since_down_ = 0;
    reclimb_shadow_ticks_ = 8;
    // Going down after a climb is a reversal and costs 2. Repeated downs are free on a desktop, so
    // a long descent there does not lengthen the holds.
    const std::uint32_t add = last_move_ == LadderMove::Up ? 2 : (desktop ? 0 : 1);
    flap_score_ = std::min(flap_score_ + add, kFlapMax);
    last_move_ = LadderMove::Down;
    moves.rung_changed = true;
  }
  return true;
}

void LadderController::hold_or_climb(bool desktop, const TickGates& g, bool healthy, std::size_t cap,
                                     bool trial_at_start, TickMoves& moves) {
  // A tick that began with a trial counts neither towards the next climb nor towards flap decay,
  // whatever became of the trial.
  if (trial_at_start) {
    down_streak_ = down_gap_tolerance_ = 0;
    return;
  }
  if (!(healthy && step_ > cap && !(desktop && probe_hold_))) {
    up_streak_ = 0;
    if (desktop && g.down_hold == 4 && down_gap_tolerance_ != 0 && down_streak_ != 0) {
      down_gap_tolerance_ -= 1;
    } else {
      down_gap_tolerance_ = down_streak_ = 0;
    }
    // Ticks that climb or that `step_down` handles by counting or absorbing restart this count, so
    // decay takes five holding ticks without such an interruption.
    flap_decay_ticks_ = inc_sat(flap_decay_ticks_);
    if (flap_decay_ticks_ >= 5) {
      flap_decay_ticks_ = 0;
      flap_score_ = dec_sat(flap_score_);
    }
    return;
  }
  up_streak_ = inc_sat(up_streak_);
  down_streak_ = down_gap_tolerance_ = flap_decay_ticks_ = 0;
  const std::uint32_t need = flap_score_ >= 2 ? 3 : 2;
  if (desktop) {
    start_trial_when_due(need, cap, moves);
  } else if (up_streak_ >= need) {
    up_streak_ = 0;
    // Cannot wrap: this point is reached only with `step_` above `cap`, hence above 0.
    step_ -= 1;
    record_up_move();
    moves.rung_changed = true;
  }
}

// `step_` stays put while the trial runs; only the published rate rises at once, and a failure
// needs no move back.
void LadderController::start_trial_when_due(std::uint32_t need, std::size_t cap, TickMoves& moves) {
  // An empty optional does not equal true, so a controller that was never armed takes the ordinary
  // path.
  const bool skip_hold = startup_armed_ == true && first_probe_ == StartupFirstProbe::SkipHold;
  if (!skip_hold && up_streak_ < std::max(need, trial_backoff_)) return;
  up_streak_ = 0;
  std::size_t target = step_ - 1;
  // The first start-up trial may skip rungs and aim straight at the cap, the highest rate allowed.
  if (startup_armed_ == true && first_probe_ == StartupFirstProbe::TargetTop) target = cap;
  // Becomes false rather than empty, so `promote_first_key`, which asks only whether a value
  // exists, can still act afterwards.
  if (startup_armed_ == true) startup_armed_ = false;
  if (target >= step_) return;
  const bool restrained = reclimb_shadow_ticks_ > 0;
  RungTrial t;
  t.rung = target;
  // A climb soon after a step-down must last five judged ticks, against at most two otherwise.
  t.hold_ticks = restrained ? 5 : 2;
  t.required_good_ticks = restrained ? 5 : 0;
  t.tier = tier_;
  moves.event = ProbeStarted{effective_bps(), rungs_[target], tier_, restrained};
  trial_ = t;
  moves.rung_changed = true;
}

// The current wait is applied before it is doubled. Inconclusive results leave it alone, and a
// confirmed or partial one resets it.
void LadderController::back_off_probe(std::uint64_t now_us) noexcept {
  probe_not_before_us_ = add_sat(now_us, probe_backoff_us_);
  probe_backoff_us_ = std::min<std::uint64_t>(mul_sat(probe_backoff_us_, 2), kProbeBackoffMaxUs);
}

ProbeEvent LadderController::judge_capacity_window(std::uint64_t now_us, const ProbeWindowEvidence& w,
                                                   const CapacityProbe& probe, std::uint32_t target,
                                                   const LinkSignal& s, bool& rung_changed) {
  // Checked first: a train that built up delay counts as a failure even if its bytes arrived.
  if (s.backlog_ms > 1000 || w.delay_growth_us > 15'000) {
    back_off_probe(now_us);
    return ProbeFailed{target, "capacity delay or backlog"};
  }
  if (w.all_receipts && w.feedback_timely) {
    const std::optional<std::uint32_t> shown = w.demonstrated_bps();
    if (!shown) return ProbeInconclusive{target, 0};
    // A train may show more than was asked, but only the target was tested, so no more is
    // credited.
    const std::uint32_t d = std::min(*shown, target);
    if (w.qualifies(target)) {
      step_ = std::min(probe.rung, last_index());
      // The shown rate becomes the budget even though the rung moves up, so a confirmed probe does
      // not grant more than it demonstrated.
      capacity_clamp_bps_ = d;
      probe_backoff_us_ = kProbeBackoffStartUs;
      rung_changed = true;
      return ProbeConfirmed{d};
    }
    if (d > effective_bps()) {
      capacity_clamp_bps_ = d;
      step_ = first_index_at_or_below(d);
      probe_backoff_us_ = kProbeBackoffStartUs;
      rung_changed = true;
      return ProbePartial{probe.tier, d, target};
    }
    return ProbeInconclusive{target, 0};
  }
  if (w.all_receipts) {
    back_off_probe(now_us);
    return ProbeFailed{target, "capacity feedback late"};
  }
  // With nothing completed there is no evidence against the link, so the next start is not delayed
  // further.
  if (w.completed_bytes == 0) return ProbeInconclusive{target, 0};
  back_off_probe(now_us);
  return ProbeFailed{target, "capacity receipts missing"};
}

std::pair<LadderDecision, ProbeEvent> LadderController::poll_capacity(std::uint64_t now_us, const LinkSignal& s,
                                                                      bool eligible, bool unblocked,
                                                                      bool awaiting_evidence,
                                                                      std::span<const ProbeWindowEvidence> windows) {
  tier_valid_ = true;
  const std::size_t cap = std::min(s.cap_rung, last_index());
  // The first poll has no earlier cap and so reports no change. The stored cap is replaced at
  // once, so a change blocks or ends a probe on one poll only.
  const bool cap_changed = last_capacity_cap_.has_value() && *last_capacity_cap_ != cap;
  last_capacity_cap_ = cap;

  // Windows already seen (an id not above the last one) are ignored, even for
  // the probe in flight.
  const std::uint64_t seen = last_trial_id_;
  for (const ProbeWindowEvidence& w : windows) last_trial_id_ = std::max(last_trial_id_, w.trial_id);

  const bool stale = s.feedback_age_us == 0 || s.feedback_age_us >= config_.feedback_stale_us;
  const bool backlog_fresh = mul_sat(s.backlog_ms, 1000) < config_.backlog_fresh_us;
  bool rung_changed = false;
  ProbeEvent event = ProbeNone{};

  if (!probe_) {
    // `cap < step_` also keeps `step_ - 1` valid, and the id check stops the counter from wrapping
    // to ids already used.
    const bool start = now_us >= probe_not_before_us_ && cap < step_ && !probe_hold_ && backlog_fresh && !stale &&
                       !cap_changed && eligible && unblocked && next_probe_id_ != kU64Max;
    if (start) {
      probe_ = CapacityProbe{next_probe_id_, step_ - 1, now_us, tier_};
      next_probe_id_ += 1;
      // The returned decision already carries the probe's rate in `bps`, although `rung_changed`
      // is false.
      event = ProbeStarted{effective_bps(), rungs_[step_ - 1], tier_, false};
    }
    return {decision(false, false, false), event};
  }

  // A copy, because `probe_` is cleared before the result is judged.
  const CapacityProbe probe = *probe_;
  const std::uint32_t target = rungs_[std::min(probe.rung, last_index())];
  // The conditions the probe started under no longer hold, so a window that has arrived for it is
  // not judged either.
  if (stale || !backlog_fresh || probe_hold_ || cap > probe.rung || cap_changed || tier_ != probe.tier) {
    probe_.reset();
    back_off_probe(now_us);
    return {decision(false, false, false), ProbeFailed{target, "capacity safety changed"}};
  }
  // A window names the probe it answers by its trial id: the plan the lanes
  // ran their train for carries the probe's id. Its probe id is the lanes'
  // own train number, which falls behind whenever a probe ran no train.
  const auto match = std::find_if(windows.begin(), windows.end(), [&](const ProbeWindowEvidence& w) {
    return w.trial_id > seen && w.trial_id == probe.id && w.target_bps == target;
  });
  if (match != windows.end()) {
    probe_.reset();
    // Set before judging so that a failure can replace it with a later time. A probe started at 10
    // s and confirmed at 11 s allows the next one from 12 s.
    probe_not_before_us_ = add_sat(probe.started_us, kProbeBackoffStartUs);
    event = judge_capacity_window(now_us, *match, probe, target, s, rung_changed);
  } else if (now_us > probe.started_us && now_us - probe.started_us > kProbeEvidenceWaitUs && !awaiting_evidence) {
    // The timeout test compares the clocks before subtracting, as an earlier `now_us` would wrap
    // to a huge wait.
    probe_.reset();
    back_off_probe(now_us);
    event = ProbeInconclusive{target, 0};
  }
  return {decision(rung_changed, false, false), event};
}

// Works only after `arm_startup` and can only raise the rate. The cap is not consulted; the next
// tick enforces it.
std::optional<std::uint32_t> LadderController::promote_first_key(std::uint64_t delivered_bytes_per_s) {
  if (!startup_armed_.has_value() || first_key_promoted_) return std::nullopt;
  // Spent before the rate is looked at, so a zero rate also uses up the one chance.
  first_key_promoted_ = true;
  if (delivered_bytes_per_s == 0) return std::nullopt;
  const std::size_t fit = rung_at_or_below_delivery(rungs_, delivered_bytes_per_s, 100);
  // The smaller index is the higher rate, so even slow delivery promotes to the start-up rung: fit
  // 5, start-up rung 3 and step 4 give 3.
  const std::size_t index = std::min(fit, startup_rung_);
  if (index >= step_) return std::nullopt;
  trial_.reset();
  probe_.reset();
  capacity_clamp_bps_.reset();
  up_streak_ = down_streak_ = down_gap_tolerance_ = 0;
  step_ = index;
  return rungs_[step_];
}

void LadderController::arm_startup(std::size_t startup_rung, StartupFirstProbe first_probe) {
  const std::size_t rung = std::min(startup_rung, last_index());
  if (step_ < rung) {
    step_ = rung;
    probe_.reset();
    capacity_clamp_bps_.reset();
    up_streak_ = down_streak_ = down_gap_tolerance_ = flap_decay_ticks_ = 0;
  }
  startup_rung_ = rung;
  first_probe_ = first_probe;
  // Arming again also renews the single first-key promotion.
  first_key_promoted_ = false;
  startup_armed_ = true;
}

void LadderController::set_tier(Tier tier) {
  // Compared before the assignment, which would otherwise hide the change. A running trial goes on
  // and keeps the tier it started with.
  if (tier != tier_) probe_.reset();
  tier_ = tier;
}

// Compared with the budget, clamp included, so a cut to the current rung is accepted when its rate
// fits. It starts the cool-down and the restrained period as a step-down does, but leaves the flap
// score and last move untouched.
bool LadderController::recovery_cut(std::size_t rung) {
  if (rung > last_index() || rungs_[rung] > budget_bps()) return false;
  step_ = rung;
  trial_.reset();
  probe_.reset();
  capacity_clamp_bps_.reset();
  up_streak_ = down_streak_ = down_gap_tolerance_ = 0;
  since_down_ = 0;
  reclimb_shadow_ticks_ = 8;
  return true;
}

void LadderController::reset_codec_state() noexcept {
  codec_pending_ = LadderCodec::H264;
  codec_ = LadderCodec::H264;
  codec_debounce_ = 0;
  chroma_allowed_ = true;
}

}  // namespace media_core::ladder
