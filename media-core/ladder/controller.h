// The bitrate ladder controller: once per link tick it decides which rung of a
// fixed ladder (ladder.h) an encoder aims at.
//
// It climbs one rung at a time through short step-up trials that must prove
// delivery, steps down quickly under congestion (several rungs at once when
// the delivered rate is known), damps oscillation with a flap score and
// cool-downs, honours the cap the bitrate allocation imposes, can be promoted
// once at start-up from the first key frame's delivery rate, and in desktop
// ticks chooses between H.264 and AV1 by rate.
//
// A plain value: it never locks, sleeps or allocates beyond its rung list.
// Its owner (a chain's ladder or a session's link tick) builds a LinkSignal
// each tick, calls one tick variant and acts on the decision:
//
//   LadderController c(LadderConfig{}, 20'000'000, 3);
//   LinkSignal s; s.cap_rung = 0; ...
//   auto [decision, event] = c.tick_desktop_with_local_queue(s, rates, true, std::nullopt);
//   if (decision.rung_changed) publish(decision.bps);
//
// The chain ladder drives it with `pin_cap` set and no measurements: the step
// then follows the allocation's rung exactly and only the codec rule runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media-core/ladder/ladder.h"
#include "media-core/ladder/link_signal.h"
#include "media-core/ladder/probe_window_evidence.h"

namespace media_core::ladder {

// Fixed at construction; the defaults are what the chain ladder passes.
struct LadderConfig {
  std::uint64_t undelivered_limit_us = 600'000;   // undelivered media or local queue beyond this is overload
  std::uint64_t backlog_fresh_us = 300'000;       // backlog below this counts as fresh
  std::uint64_t feedback_stale_us = 2'000'000;    // feedback older than this is stale
  std::uint64_t delivery_pct = 80;                // share of the demonstrated rate a multi-rung drop may target
  std::uint64_t fps_floor_interval_us = 100'000;  // a frame interval at or above this is the frame-rate floor
};

// An in-flight step-up trial.
struct RungTrial {
  std::size_t rung = 0;
  std::uint64_t prev_offered = 0;  // the most recent rate second seen
  std::uint64_t prev_delivered = 0;
  std::uint64_t prev2_offered = 0;  // the one before it
  std::uint64_t prev2_delivered = 0;
  std::uint64_t seconds_seen = 0;
  std::uint64_t max_offered_3s = 0;
  std::uint64_t best_clean_3s = 0;
  std::uint32_t hold_ticks = 0;
  std::uint32_t idle_ticks = 0;
  std::uint32_t required_good_ticks = 0;
  std::uint32_t good_ticks = 0;
  Tier tier = Tier::Main;
};

// An in-flight explicit capacity probe (owned by the capacity poll).
struct CapacityProbe {
  std::uint64_t id = 0;
  std::size_t rung = 0;
  std::uint64_t started_us = 0;
  Tier tier = Tier::Main;
};

struct LadderDecision {
  std::size_t rung = 0;   // the trial's rung while a trial runs, else the step
  std::uint32_t bps = 0;  // target_bps()
  LadderCodec codec = LadderCodec::H264;
  std::optional<Tier> tier{};
  bool chroma_allowed = true;
  bool rung_changed = false;
  bool codec_changed = false;
  bool codec_changed_again = false;  // always equal to codec_changed
  bool operator==(const LadderDecision&) const = default;
};

enum class LadderMove : std::uint8_t { Up, Down };

class LadderController {
 public:
  LadderController(const LadderConfig& config, std::uint32_t top_bps, std::size_t start_index);

  // A plain tick: no rate seconds, no local queue, never a trial.
  LadderDecision tick(const LinkSignal& signal);
  // A desktop tick during capacity media: drops any trial, holds step-up
  // counting for the tick, evaluates no rates; a codec change drops the probe.
  LadderDecision tick_desktop_capacity_media(const LinkSignal& signal, std::span<const RateSecond> rates);
  // A desktop tick; `rates_valid` lets a running trial be judged on `rates`.
  std::pair<LadderDecision, ProbeEvent> tick_desktop_with_local_queue(const LinkSignal& signal,
                                                                      std::span<const RateSecond> rates,
                                                                      bool rates_valid,
                                                                      std::optional<LocalQueuePressure> local);

  // Explicit capacity probes, called instead of a tick while the session
  // collects capacity evidence. With no probe in flight it starts one towards
  // the next rung when the link is quiet; with one in flight it matches the
  // windows received since the previous poll against it and confirms the
  // rung, records a partial capacity, or ends it (`Failed` backs the next
  // start off 2, 4, then 8 s). `now_us` is the link tick's monotonic clock.
  std::pair<LadderDecision, ProbeEvent> poll_capacity(std::uint64_t now_us, const LinkSignal& signal, bool eligible,
                                                      bool unblocked, bool awaiting_evidence,
                                                      std::span<const ProbeWindowEvidence> windows);

  // The one-time start-up promotion from the first key frame's delivery rate
  // (bytes/s). Returns the new rung's rate when it raised the step.
  std::optional<std::uint32_t> promote_first_key(std::uint64_t delivered_bytes_per_s);

  // The step's rate, or the demonstrated capacity that replaces it.
  std::uint32_t budget_bps() const noexcept;
  // The probe's rung rate, else the trial's, else budget_bps().
  std::uint32_t target_bps() const noexcept;
  LadderDecision decision(bool rung_changed, bool codec_changed, bool codec_changed_again) const;

  // The owner's direct writes.
  // Ends start-up: a step above `startup_rung` moves down to it; arms the
  // first step-up with `first_probe`.
  void arm_startup(std::size_t startup_rung, StartupFirstProbe first_probe);
  // A tier change drops the capacity probe.
  void set_tier(Tier tier);
  void set_probe_hold(bool hold) noexcept { probe_hold_ = hold; }
  // A recovery cut straight to `rung`; refused (false) when that rung's rate is
  // above the current effective rate or the index is past the last rung.
  bool recovery_cut(std::size_t rung);
  // Back to the codec state a new controller has.
  void reset_codec_state() noexcept;
  void set_capacity_probe(std::optional<CapacityProbe> probe) noexcept { probe_ = probe; }
  void set_capacity_clamp(std::optional<std::uint32_t> bps) noexcept { capacity_clamp_bps_ = bps; }

  // Read-outs.
  const std::vector<std::uint32_t>& rungs() const noexcept { return rungs_; }
  std::size_t step() const noexcept { return step_; }
  std::size_t last_index() const noexcept { return rungs_.size() - 1; }
  const std::optional<RungTrial>& trial() const noexcept { return trial_; }
  const std::optional<CapacityProbe>& probe() const noexcept { return probe_; }
  std::optional<std::uint32_t> capacity_clamp_bps() const noexcept { return capacity_clamp_bps_; }
  std::optional<bool> startup_armed() const noexcept { return startup_armed_; }
  bool first_key_promoted() const noexcept { return first_key_promoted_; }
  std::uint32_t flap_score() const noexcept { return flap_score_; }
  std::uint32_t up_streak() const noexcept { return up_streak_; }
  std::uint32_t down_streak() const noexcept { return down_streak_; }
  std::uint32_t since_down() const noexcept { return since_down_; }
  std::uint32_t reclimb_shadow_ticks() const noexcept { return reclimb_shadow_ticks_; }
  std::uint32_t trial_backoff() const noexcept { return trial_backoff_; }
  LadderCodec codec() const noexcept { return codec_; }
  LadderCodec codec_pending() const noexcept { return codec_pending_; }
  bool chroma_allowed() const noexcept { return chroma_allowed_; }
  Tier tier() const noexcept { return tier_; }
  bool probe_hold() const noexcept { return probe_hold_; }
  std::uint64_t next_probe_id() const noexcept { return next_probe_id_; }
  std::uint64_t probe_not_before_us() const noexcept { return probe_not_before_us_; }
  std::uint64_t probe_backoff_us() const noexcept { return probe_backoff_us_; }
  std::uint64_t last_trial_id() const noexcept { return last_trial_id_; }
  const LadderConfig& config() const noexcept { return config_; }

 private:
  std::pair<LadderDecision, ProbeEvent> run_tick(const LinkSignal& s, bool desktop, std::span<const RateSecond> rates,
                                                 bool rates_valid, const std::optional<LocalQueuePressure>& local);
  // The steps of a tick, in order (controller.cpp).
  struct TickGates;
  struct TickMoves;
  TickGates tick_gates(const LinkSignal& s, bool desktop, std::span<const RateSecond> rates,
                       const std::optional<LocalQueuePressure>& local);
  void trace_gates(const LinkSignal& s, const TickGates& g, bool in_cooldown) const;
  // A running trial confirms, fails, goes inconclusive or runs on.
  void advance_trial(const LinkSignal& s, const TickGates& g, std::span<const RateSecond> rates, bool rates_valid,
                     TickMoves& moves);
  // Folds the rate seconds into the trial's three-second windows; whether one
  // carried `need` both offered and delivered.
  bool measure_trial_seconds(RungTrial& t, std::span<const RateSecond> rates, std::uint64_t need);
  // A trial whose hold ran out: failed, partial (a capacity clamp) or inconclusive.
  void end_held_trial(std::uint32_t trial_bps, std::uint64_t need, TickMoves& moves);
  bool healthy_for_step_up(const LinkSignal& s, bool desktop, std::span<const RateSecond> rates,
                           const TickGates& g) const;
  // An over tick: false when it leaves the tick to the not-over step.
  bool step_down(bool desktop, const TickGates& g, bool in_cooldown, TickMoves& moves);
  void hold_or_climb(bool desktop, const TickGates& g, bool healthy, std::size_t cap, bool trial_at_start,
                     TickMoves& moves);
  void start_trial_when_due(std::uint32_t need, std::size_t cap, TickMoves& moves);
  bool apply_codec_rule(const LinkSignal& s);
  void record_up_move() noexcept;
  std::uint32_t effective_bps() const noexcept { return budget_bps(); }
  std::size_t first_index_at_or_below(std::uint64_t bps) const noexcept;
  ProbeEvent judge_capacity_window(std::uint64_t now_us, const ProbeWindowEvidence& w, const CapacityProbe& probe,
                                   std::uint32_t target, const LinkSignal& s, bool& rung_changed);
  void back_off_probe(std::uint64_t now_us) noexcept;

  LadderConfig config_{};
  std::vector<std::uint32_t> rungs_{};
  std::optional<std::uint32_t> capacity_clamp_bps_{};
  std::size_t startup_rung_ = 0;
  StartupFirstProbe first_probe_ = StartupFirstProbe::Ordinary;
  bool first_key_promoted_ = false;
  std::optional<bool> startup_armed_{};
  std::optional<CapacityProbe> probe_{};
  std::optional<std::size_t> last_capacity_cap_{};
  std::uint64_t next_probe_id_ = 1;
  std::uint64_t probe_not_before_us_ = 0;
  std::uint64_t probe_backoff_us_ = 2'000'000;
  std::uint64_t last_trial_id_ = 0;
  std::optional<RungTrial> trial_{};
  std::size_t step_ = 0;
  std::uint64_t last_enc_frames_total_ = 0;
  std::uint32_t up_streak_ = 0;
  std::uint32_t down_streak_ = 0;
  std::uint32_t down_gap_tolerance_ = 0;
  std::uint32_t flap_score_ = 0;
  std::uint32_t flap_decay_ticks_ = 0;
  std::uint32_t since_down_ = 2;
  std::uint32_t reclimb_shadow_ticks_ = 0;
  std::uint32_t codec_debounce_ = 0;
  std::uint32_t trial_backoff_ = 2;
  std::optional<LadderMove> last_move_{};
  bool chroma_allowed_ = true;
  Tier tier_ = Tier::Main;
  bool probe_hold_ = false;
  bool tier_valid_ = false;
  LadderCodec codec_pending_ = LadderCodec::H264;
  LadderCodec codec_ = LadderCodec::H264;
};

}  // namespace media_core::ladder
