// The send rate of one native RTP session decided from its own delivery
// evidence: when to back off (congestion, a stale link, a caller's cut), hold,
// grow during start-up, and probe upward, and whether each probe is
// confirmed or rolled back from the evidence of its own packets.
//
//   Recovery recovery(now, stats.target_bps());
//   auto step = recovery.update_desktop(window.take_all(now), now, current, ceiling, book.tally(), caught_up);
//   if (step.plan) publish(*step.plan); else if (step.ended_probe) clear();
//   if (step.rate != current) stats.set_target_bps(step.rate);
//
// `update_desktop` is the desktop machine (probe plans within a 60-second
// probe budget, optional probe series with statistical loss limits, the
// stale precaution, verification of failed probes); `update` the simpler
// game-mode machine. Both share one state and run on one task (no locking).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/clock.h"

namespace tavric_host::native_rtp_feedback {

namespace recovery_reason {
inline constexpr std::string_view kCongestionBackoff = "congestion-backoff";
inline constexpr std::string_view kStaleBackoff = "stale-backoff";
inline constexpr std::string_view kExternalBackoff = "external-backoff";
inline constexpr std::string_view kHold = "hold";
inline constexpr std::string_view kAppLimited = "app-limited";
inline constexpr std::string_view kCooldown = "cooldown";
inline constexpr std::string_view kStartupIncrease = "startup-increase";
inline constexpr std::string_view kStartupSparse = "startup-sparse";
inline constexpr std::string_view kProbeBudget = "probe-budget";
inline constexpr std::string_view kProbeStart = "probe-start";
inline constexpr std::string_view kProbeGroup = "probe-group";
inline constexpr std::string_view kProbeMeasuring = "probe-measuring";
inline constexpr std::string_view kProbeConfirmed = "probe-confirmed";
inline constexpr std::string_view kProbeRollback = "probe-rollback";
inline constexpr std::string_view kProbeInconclusive = "probe-inconclusive";
inline constexpr std::string_view kInsufficientEvidence = "insufficient-evidence";
}  // namespace recovery_reason

// The behaviour switches, each on only when its variable is exactly "1":
// TAVRIC_NATIVE_LOSS_PROBE_STARTUP, TAVRIC_NATIVE_PROBE_SAFETY,
// TAVRIC_NATIVE_STALE_RESPONSE.
struct RecoverySwitches {
  bool loss_probe_startup = false;
  bool probe_safety = false;
  bool stale_response = false;
  static RecoverySwitches from_environment();
};

// A probe the send path is to run: its window, id and rate.
struct ProbePlan {
  Instant start{};
  Instant end{};
  std::uint32_t probe_id = 0;
  std::uint32_t rate_bps = 0;
  friend bool operator==(const ProbePlan&, const ProbePlan&) = default;
};

struct RecoveryStep {
  std::optional<ProbePlan> plan;
  std::string_view reason;
  std::uint32_t rate = 0;
  // This evaluation ended a running probe (its published plan is cleared).
  bool ended_probe = false;
};

struct GameStep {
  std::uint32_t rate = 0;
  std::string_view reason;
};

class Recovery {
 public:
  static constexpr std::uint32_t kFloorBps = 400'000;
  static constexpr std::uint64_t kProbeBudgetBytes = 4'000'000;
  static constexpr std::uint8_t kSeriesGroups = 16;

  Recovery(Instant now, std::uint32_t start_bps, RecoverySwitches switches = RecoverySwitches::from_environment());

  // One desktop evaluation; `caught_up`: the send book has every write
  // covered and no feedback came since the previous evaluation.
  RecoveryStep update_desktop(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                              std::uint32_t ceiling, const ProbeTally& tally, bool caught_up);
  // The probe timer: a step only when it ended the running probe. `rate`: the
  // caller's rate now; one it cut while the probe ran stands, as at an
  // evaluation (the probe ends at the caller's rate, not the rate before it).
  std::optional<RecoveryStep> expire_desktop_inner(Instant now, const ProbeTally& tally, std::uint32_t rate);
  // Records or clears a failed probe after a step (`update_desktop` calls it
  // itself; the controller calls it after a timer expiry).
  void verification_decision(const RecoveryStep& step, bool probe_was_running, std::uint32_t probe_id,
                             const ProbeTally& tally, Instant now);
  // One game-mode evaluation (no evidence when the window was sparse).
  GameStep update(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                  std::uint32_t ceiling);

  bool probe_running() const noexcept { return probe_.has_value(); }
  // A probe of a non-zero id runs (the desktop machine's).
  bool probing() const noexcept { return probe_ && probe_->probe_id != 0; }
  bool probe_series() const noexcept { return probe_ && probe_->safety_started.has_value(); }
  std::optional<std::uint32_t> probe_id() const;
  std::uint8_t probe_group() const noexcept { return probe_ ? probe_->group : 0; }
  Duration backoff() const noexcept { return backoff_; }
  Instant hold_until() const noexcept { return hold_until_; }
  bool startup() const noexcept { return startup_; }
  bool uncovered() const noexcept { return uncovered_; }
  bool precaution_consumed() const noexcept { return stale_.consumed; }
  std::optional<Instant> verification_failed_at() const noexcept { return verification_.failed_at; }

 private:
  struct Probe {
    Instant started{};
    Instant window_end{};
    std::optional<Instant> safety_started;
    Instant deadline{};
    double series_span_us = 0;
    double series_bits = 0;
    std::uint64_t series_received = 0;
    std::uint64_t series_lost = 0;
    std::uint8_t group = 1;
    double prev_rate = 0;
    double target = 0;
    double span_us = 0;
    double bits = 0;
    std::uint32_t probe_id = 0;
  };
  struct FillerEntry {
    Instant start{};
    std::uint32_t probe_id = 0;
    std::uint64_t bytes = 0;
  };
  struct Verification {
    std::optional<Instant> failed_at;
    std::uint32_t failed_probe_id = 0;
    std::uint32_t target_bps = 0;
    std::optional<Instant> clean_since;
    bool used = false;
  };
  struct Stale {
    std::uint32_t last_rate = 0;
    bool enabled = false;
    bool consumed = false;
  };

  RecoveryStep desktop_step(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                            std::uint32_t ceiling, const ProbeTally& tally, bool caught_up);
  RecoveryStep evaluate_desktop(const DeliveryEvidence& evidence, Instant now, std::uint32_t rate,
                                std::uint32_t ceiling, const ProbeTally& tally);
  std::optional<RecoveryStep> desktop_congestion(const DeliveryEvidence& evidence, Instant now, std::uint32_t rate);
  RecoveryStep single_probe(const DeliveryEvidence& evidence, Instant now, const ProbeTally& tally, double prior);
  RecoveryStep series_probe(const DeliveryEvidence& evidence, Instant now, const ProbeTally& tally, double prior);
  std::optional<RecoveryStep> stop_group(const ProbeEvidence& evidence, Instant now, double prior);
  RecoveryStep next_group(Instant now, const ProbeTally& tally);
  std::optional<RecoveryStep> stale_backoff(const DeliveryEvidence& evidence, Instant now, std::uint32_t rate);
  RecoveryStep idle_desktop(const DeliveryEvidence& evidence, Instant now, std::uint32_t ceiling,
                            const ProbeTally& tally);
  RecoveryStep probe_decision(const DeliveryEvidence& evidence, Instant now, std::uint32_t ceiling,
                              const ProbeTally& tally);
  std::optional<RecoveryStep> expiry_check(Instant now, const ProbeTally& tally);
  void observe_verification(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate);
  RecoveryStep confirm(Instant now, double measured);
  RecoveryStep end_desktop_probe(Instant now, bool rollback);
  std::uint64_t filler_charged(Instant now, std::uint64_t charged_bytes, std::uint32_t probe_id);
  bool within_budget(Instant now, double target, Duration window, const ProbeTally& tally);
  ProbePlan start_probe(Instant now, double target, Duration window);
  void consume(std::string_view cause);
  void rearm() noexcept { stale_.consumed = false; }
  void double_backoff(Duration cap) noexcept;
  RecoveryStep step(std::string_view reason, bool ended = false) const;

  GameStep game_step(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                     std::uint32_t ceiling);
  GameStep game_probe(const DeliveryEvidence& evidence, Instant now);
  GameStep fail_probe(Instant now);

  RecoverySwitches switches_;
  double rate_;
  Duration backoff_;
  Instant hold_until_;
  Instant last_backoff_at_;
  Instant last_clean_at_;
  std::optional<Probe> probe_;
  std::deque<FillerEntry> filler_;
  std::uint32_t probe_counter_ = 0;
  std::uint64_t confirm_streak_ = 0;
  double loss_ewma_ = 0;
  std::optional<Instant> loss_at_;
  std::optional<Instant> sparse_since_;
  bool startup_ = true;
  bool uncovered_ = false;
  bool safety_hold_ = false;
  Verification verification_;
  Stale stale_;
};

// Saturating truncation of a rate to whole bits per second.
std::uint32_t rate_bps(double bps) noexcept;

}  // namespace tavric_host::native_rtp_feedback
