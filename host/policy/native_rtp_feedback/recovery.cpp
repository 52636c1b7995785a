/*
 * Decides the send rate from delivery evidence, with time, the caller's current rate and a ceiling
 * passed in. The desktop path leaves the rate alone while probing and returns plans for extra
 * traffic, charged to a byte budget, whereas the game path raises the rate itself to the probe
 * target. Both paths take over the caller's rate when no probe runs, check for congestion before
 * they judge a probe, and share the probe, backoff, hold and start-up state. A probe ends
 * confirmed, rolled back, inconclusive or cut from outside, and the hold set at that point delays
 * the next one.
 */
#include "host/policy/native_rtp_feedback/recovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "host/policy/native_rtp_feedback/switches.h"
#include "platform/log/log.h"

namespace tavric_host::native_rtp_feedback {
namespace {

using namespace std::chrono_literals;
namespace why = recovery_reason;

constexpr std::string_view kRecoveryTarget = "tavric_host::native_rtp_feedback::recovery";
constexpr Duration kFirstBackoff = 2s;
constexpr Duration kDesktopBackoffCap = 8s;
constexpr Duration kGameBackoffCap = 16s;
// In a desktop series this life restarts with each group, while kSeriesSpan limits the series as a
// whole.
constexpr Duration kProbeLife = 2s;
constexpr Duration kProbeMinAge = 500ms;
constexpr Duration kSeriesSpan = 20s;
constexpr Duration kSingleWindow = 300ms;
constexpr Duration kStaleAfter = 30s;
constexpr Duration kLossMemory = 10s;
constexpr Duration kBackoffReset = 10s;
constexpr Duration kFillerMemory = 60s;
constexpr Duration kFillerSettled = 300ms;
// Microseconds of good delivery that a probe must show before it can be confirmed.
constexpr double kMinSpanUs = 250'000;
// Indexed by the streak of confirmed desktop probes, so the steps upward grow while probes keep
// succeeding.
constexpr std::array<double, 3> kMultipliers = {1.25, 1.5, 2.0};

// now − then, zero when `then` is later.
Duration age(Instant now, Instant then) { return now > then ? now - then : Duration::zero(); }

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

// The divisor is at least 1, so a report with no packets gives a ratio of 0 and not a NaN.
double loss_ratio(std::uint64_t received, std::uint64_t lost) {
  const std::uint64_t total = received + lost;
  return static_cast<double>(lost) / static_cast<double>(std::max<std::uint64_t>(total, 1));
}

// Takes the deeper of two cuts: bases of 4,000,000 and 3,000,000 give min(3,400,000, 2,700,000) =
// 2,700,000. With equal bases the 0.85 factor decides. The floor is applied last, so a base
// already near it can come out higher than it went in.
double decrease(double base1, double base2) {
  return std::max(std::min(0.85 * base1, 0.9 * base2), static_cast<double>(Recovery::kFloorBps));
}

// Loss needs a ratio and a count together: 5 lost of 62 (8.06%) is congestion, 5 of 63 (7.94%) is
// not, and 4 lost is not at any ratio. Delay growth is believed only with 20 packets received.
bool congested(std::uint64_t received, std::uint64_t lost, double delay_growth_ms) {
  const bool lossy = loss_ratio(received, lost) > 0.08 && received + lost >= 20 && lost >= 5;
  return lossy || (received >= 20 && delay_growth_ms > 30);
}

// Feedback had covered the probe's packets up to its tail.
bool covered_to_tail(const ProbeTally& tally) {
  // Without these three times coverage can't be judged, and the answer is no. Otherwise the newest
  // covered packet may lag the last sent one by up to one tail interval.
  if (!tally.last_sent_at || !tally.last_covered_sent_at || !tally.last_covered_at) return false;
  return *tally.last_covered_sent_at + ProbeTally::tail_interval(tally.max_packet_bytes, tally.rate_bps) >=
         *tally.last_sent_at;
}

bool ends_in_failure(std::string_view reason) {
  return reason == why::kProbeRollback || reason == why::kProbeInconclusive;
}

// A probe rollback is not in this list; verification_decision catches it through ended_probe
// instead.
bool is_backoff(std::string_view reason) {
  return reason == why::kStaleBackoff || reason == why::kExternalBackoff || reason == why::kCongestionBackoff;
}

}  // namespace

RecoverySwitches RecoverySwitches::from_environment() {
  return {.loss_probe_startup = native_rtp_feedback::loss_probe_startup(),
          .probe_safety = native_rtp_feedback::probe_safety(),
          .stale_response = native_rtp_feedback::stale_response()};
}

std::uint32_t rate_bps(double bps) noexcept {
  // Written as a negation so that NaN also gives 0, along with zero and negative rates. Together
  // with the upper clamp this keeps the cast in range, since converting an out-of-range double is
  // undefined behaviour.
  if (!(bps > 0)) return 0;
  constexpr double kTop = std::numeric_limits<std::uint32_t>::max();
  return bps >= kTop ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(bps);
}

// The hold starts at the present instant, so it blocks nothing at first, and the stale period is
// counted from construction.
Recovery::Recovery(Instant now, std::uint32_t start_bps, RecoverySwitches switches)
    : switches_(switches),
      rate_(start_bps),
      backoff_(kFirstBackoff),
      hold_until_(now),
      last_backoff_at_(now),
      last_clean_at_(now) {
  stale_.last_rate = start_bps;
  stale_.enabled = switches.stale_response;
}

std::optional<std::uint32_t> Recovery::probe_id() const {
  return probe_ ? std::optional<std::uint32_t>(probe_->probe_id) : std::nullopt;
}

// Copies rate_ at the time of the call. Set rate_ first; code that lowers it afterwards has to
// patch the step's rate as well, as stop_group and expire_desktop_inner do.
RecoveryStep Recovery::step(std::string_view reason, bool ended) const {
  return {.reason = reason, .rate = rate_bps(rate_), .ended_probe = ended};
}

// A latch: the first cause is logged and later ones are ignored while it stays set. While it is
// set, stale_backoff makes no cut.
void Recovery::consume(std::string_view cause) {
  if (!stale_.enabled || stale_.consumed) return;
  stale_.consumed = true;
  TAVRIC_DEBUG(kRecoveryTarget, "native stale precaution consumed", {"reason", cause});
}

void Recovery::double_backoff(Duration cap) noexcept { backoff_ = std::min(2 * backoff_, cap); }

// Returns the bytes charged to probes begun in the last 60 seconds. Entries are appended in start
// order, so expiry needs to look just at the front. It changes the ledger as it counts, so asking
// about the budget is not a pure query.
std::uint64_t Recovery::filler_charged(Instant now, std::uint64_t charged_bytes, std::uint32_t probe_id) {
  while (!filler_.empty() && age(now, filler_.front().start) >= kFillerMemory) filler_.pop_front();
  if (probe_id != 0) {
    const auto it = std::ranges::find(filler_, probe_id, &FillerEntry::probe_id);
    // For its first 300 ms an entry keeps the planned estimate, so a count taken before the
    // packets have gone out can't make the probe look cheap.
    if (it != filler_.end() && age(now, it->start) >= kFillerSettled) it->bytes = charged_bytes;
  }
  std::uint64_t sum = 0;
  for (const auto& entry : filler_) sum += entry.bytes;
  return sum;
}

bool Recovery::within_budget(Instant now, double target, Duration window, const ProbeTally& tally) {
  // The factor 0.125 turns bits into bytes: 2,000,000 bps for 300 ms plans about 75,000 bytes.
  const auto planned = static_cast<std::uint64_t>(target * seconds_of(window) * 0.125);
  return planned + filler_charged(now, tally.booked_bytes, tally.probe_id) <= kProbeBudgetBytes;
}

// Needs probe_ to be set. A later group of a series reuses the same Probe with a new id, start and
// window end, while prev_rate, the deadline and the series sums carry over. The ledger is charged
// with the planned bytes at once.
ProbePlan Recovery::start_probe(Instant now, double target, Duration window) {
  Probe& p = *probe_;
  p.probe_id = ++probe_counter_;
  p.started = now;
  p.window_end = now + window;
  p.target = target;
  filler_.push_back(
      {.start = now, .probe_id = p.probe_id, .bytes = static_cast<std::uint64_t>(target * seconds_of(window) * 0.125)});
  return {.start = now, .end = p.window_end, .probe_id = p.probe_id, .rate_bps = rate_bps(target)};
}

RecoveryStep Recovery::end_desktop_probe(Instant now, bool rollback) {
  // The earlier rate must be read before the reset destroys the probe.
  rate_ = probe_->prev_rate;
  probe_.reset();
  confirm_streak_ = 0;
  if (rollback) {
    // Doubled before the hold is computed, so a rollback at a 2 s backoff already waits 4 s. An
    // inconclusive end waits the unchanged backoff.
    double_backoff(kDesktopBackoffCap);
    last_backoff_at_ = now;
  }
  hold_until_ = now + backoff_;
  return step(rollback ? why::kProbeRollback : why::kProbeInconclusive, true);
}

RecoveryStep Recovery::confirm(Instant now, double measured) {
  // A measurement above the target doesn't lift the rate past what was probed, and one slightly
  // below it lowers the result: target 2,500,000 with 2,400,000 measured gives 2,400,000.
  rate_ = std::min(probe_->target, measured);
  probe_.reset();
  confirm_streak_ = std::min<std::uint64_t>(confirm_streak_ + 1, 2);
  last_clean_at_ = now;
  rearm();
  hold_until_ = now + kProbeMinAge;
  // The backoff returns to 2 s only if the last backoff is at least 10 s old; a success soon after
  // one keeps the longer wait.
  if (age(now, last_backoff_at_) >= kBackoffReset) backoff_ = kFirstBackoff;
  return step(why::kProbeConfirmed, true);
}

RecoveryStep Recovery::update_desktop(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                                      std::uint32_t ceiling, const ProbeTally& tally, bool caught_up) {
  // Taken before the step, which may destroy the probe or start another. verification_decision
  // needs the probe that was running on entry.
  const bool was_running = probing();
  const std::uint32_t running_id = was_running ? probe_->probe_id : 0;
  RecoveryStep result = desktop_step(evidence, now, rate, ceiling, tally, caught_up);
  verification_decision(result, was_running, running_id, tally, now);
  return result;
}

RecoveryStep Recovery::desktop_step(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                                    std::uint32_t ceiling, const ProbeTally& tally, bool caught_up) {
  // Compares with the rate passed on the previous call, so it notices a cut made by the caller
  // even when no probe runs.
  if (rate < stale_.last_rate) {
    if (switches_.loss_probe_startup) startup_ = false;
    consume("caller-decrease");
  }
  stale_.last_rate = rate;
  observe_verification(evidence, now, rate);
  // A desktop probe leaves the media rate at prev_rate, so a lower rate from the caller is an
  // outside cut. The probe's result would no longer apply, and the cut is adopted as it stands.
  if (probe_ && rate < rate_bps(probe_->prev_rate)) {
    probe_.reset();
    confirm_streak_ = 0;
    rate_ = rate;
    startup_ = false;
    consume("external-probe-cut");
    if (switches_.probe_safety) safety_hold_ = true;
    hold_until_ = now + backoff_;
    return step(why::kExternalBackoff, true);
  }
  if (!probe_) rate_ = rate;
  if (!evidence) {
    // Expiry is checked without evidence too; otherwise a probe whose feedback stopped would stay
    // open and block later ones.
    if (auto expired = expiry_check(now, tally)) return *expired;
    // When idle and caught up, a sparse record holding just the time stands in for evidence, so
    // start-up and probing can move on. After a probe expired with packets uncovered this is
    // barred until real evidence arrives.
    if (probe_ || !caught_up || uncovered_) return step(why::kInsufficientEvidence);
    return evaluate_desktop(DeliveryEvidence{.at = now, .sparse = true}, now, rate, ceiling, tally);
  }
  uncovered_ = false;
  return evaluate_desktop(*evidence, now, rate, ceiling, tally);
}

// The order matters: congestion overrides a running probe, a probe shuts out the stale check, and
// growth is considered last.
RecoveryStep Recovery::evaluate_desktop(const DeliveryEvidence& evidence, Instant now, std::uint32_t rate,
                                        std::uint32_t ceiling, const ProbeTally& tally) {
  if (auto backed_off = desktop_congestion(evidence, now, rate)) return *backed_off;
  // Recent background loss, capped at 2%, is handed to the probe loss threshold. It counts as 0
  // once it is more than 10 s old.
  const double prior = loss_at_ && age(now, *loss_at_) <= kLossMemory ? std::min(loss_ewma_, 0.02) : 0.0;
  if (probing() && probe_->safety_started) return series_probe(evidence, now, tally, prior);
  if (probe_) return single_probe(evidence, now, tally, prior);
  if (auto backed_off = stale_backoff(evidence, now, rate)) return *backed_off;
  return idle_desktop(evidence, now, ceiling, tally);
}

std::optional<RecoveryStep> Recovery::desktop_congestion(const DeliveryEvidence& evidence, Instant now,
                                                         std::uint32_t rate) {
  if (!congested(evidence.received, evidence.lost, evidence.delay_growth_ms)) return std::nullopt;
  const bool running = probe_.has_value();
  // While a probe runs, the cut starts from the rate before it. This and base2 read the probe, so
  // both must come before the reset below.
  const double base1 = running ? probe_->prev_rate : static_cast<double>(rate);
  double base2 = base1;
  if (evidence.acked_bps) {
    base2 = *evidence.acked_bps;
  } else if (running && probe_->safety_started && evidence.probe && evidence.probe->probe_id == probe_->probe_id &&
             evidence.probe->capacity_bps) {
    base2 = *evidence.probe->capacity_bps;
  }
  // Only congestion during a probe lengthens the backoff; without a probe the current one is
  // reused.
  if (running) double_backoff(kDesktopBackoffCap);
  probe_.reset();
  rate_ = decrease(base1, base2);
  startup_ = false;
  confirm_streak_ = 0;
  hold_until_ = now + backoff_;
  last_backoff_at_ = now;
  consume("strong-congestion");
  if (switches_.probe_safety) safety_hold_ = true;
  return step(why::kCongestionBackoff, running);
}

// Judges a probe made of one window. Failure signs are acted on at once, but success waits until
// the window has ended, the probe is 500 ms old and feedback covers its sent packets.
RecoveryStep Recovery::single_probe(const DeliveryEvidence& evidence, Instant now, const ProbeTally& tally,
                                    double prior) {
  Probe& p = *probe_;
  const bool for_probe = evidence.probe && evidence.probe->probe_id == p.probe_id;
  if (for_probe) {
    const ProbeEvidence& pe = *evidence.probe;
    const auto threshold = probe_loss_threshold(pe.received + pe.lost, prior);
    if (pe.lost >= threshold || (pe.received >= 20 && pe.delay_growth_ms > 15)) return end_desktop_probe(now, true);
    if (pe.delay_growth_ms < 10 && pe.delivered_bps >= 0.95 * p.target) {
      // Replaces the earlier reading and does not add to it, so the latest evidence for the probe
      // must itself span 250 ms. A weaker reading clears the credit, although delay growth from 10
      // to 15 ms is no rollback.
      p.span_us = pe.span_us;
      p.bits = pe.span_us * pe.delivered_bps / 1'000'000;
    } else {
      p.span_us = 0;
      p.bits = 0;
    }
  }
  const Duration probe_age = age(now, p.started);
  if (probe_age >= kProbeLife) return end_desktop_probe(now, false);
  const bool complete =
      tally.probe_id == p.probe_id && tally.sent_packets != 0 && tally.covered_packets >= tally.sent_packets;
  const bool measured = complete && now >= p.window_end && probe_age >= kProbeMinAge;
  if (measured && p.span_us >= kMinSpanUs) return confirm(now, p.bits * 1'000'000 / p.span_us);
  // The probe is fully covered and its evidence is here, yet falls short, so waiting on is
  // pointless. Without evidence for this probe it stays open until its life runs out.
  if (measured && for_probe) return end_desktop_probe(now, false);
  return step(why::kProbeMeasuring);
}

std::optional<RecoveryStep> Recovery::stop_group(const ProbeEvidence& pe, Instant now, double prior) {
  Probe& p = *probe_;
  // Loss is judged over the series so far plus this group, so small losses spread over several
  // groups still add up. Delay is judged on this group alone.
  const std::uint64_t n = pe.lost + pe.received + p.series_received + p.series_lost;
  std::string_view cause;
  if (pe.delay_growth_ms > 15 && pe.received >= 20) {
    cause = "delay";
  } else if (pe.lost + p.series_lost >= probe_loss_threshold(n, prior)) {
    cause = "loss";
  } else {
    return std::nullopt;
  }
  TAVRIC_INFO(kRecoveryTarget, "native probe group stopped", {"probe_id", p.probe_id},
              {"group", static_cast<std::uint32_t>(p.group)}, {"reason", cause}, {"received", pe.received},
              {"lost", pe.lost}, {"delay_growth_ms", pe.delay_growth_ms},
              {"capacity_bps", pe.capacity_bps.value_or(0.0)});
  safety_hold_ = true;
  // end_desktop_probe destroys the object p refers to, so the earlier rate is copied first.
  const double prev = p.prev_rate;
  RecoveryStep stopped = end_desktop_probe(now, true);
  if (pe.capacity_bps) {
    // With prev at 4,000,000, a capacity of 3,000,000 gives 2,700,000, while 5,000,000 leaves
    // 4,000,000. The outer minimum keeps the floor from raising the rate.
    rate_ = std::min(rate_, std::max(std::min(prev, 0.9 * *pe.capacity_bps), static_cast<double>(kFloorBps)));
    if (rate_ < prev) {
      if (switches_.loss_probe_startup) startup_ = false;
      consume("probe-capacity-cut");
    }
    stopped.rate = rate_bps(rate_);
  }
  return stopped;
}

// Judges one group of a series and adds good ones together until they cover 250 ms. Callers must
// have checked safety_started, which is dereferenced here.
RecoveryStep Recovery::series_probe(const DeliveryEvidence& evidence, Instant now, const ProbeTally& tally,
                                    double prior) {
  if (auto expired = expiry_check(now, tally)) return *expired;
  Probe& p = *probe_;
  const bool for_probe = evidence.probe && evidence.probe->probe_id == p.probe_id;
  if (for_probe) {
    if (auto stopped = stop_group(*evidence.probe, now, prior)) return *stopped;
  }
  // The 500 ms minimum runs from the start of the series, so later groups need not wait it out
  // again.
  const bool ready = now >= p.window_end && tally.probe_id == p.probe_id && tally.sent_packets != 0 &&
                     tally.sent_packets == tally.covered_packets && now >= *p.safety_started + kProbeMinAge;
  if (!ready) return step(why::kProbeMeasuring);
  // The group is fully covered, so its booked bytes replace the estimate now, ahead of the budget
  // check in next_group.
  if (const auto it = std::ranges::find(filler_, p.probe_id, &FillerEntry::probe_id); it != filler_.end()) {
    it->bytes = tally.booked_bytes;
  }
  if (!for_probe || evidence.probe->received < 20 || evidence.probe->delivered_bps < 0.95 * p.target ||
      evidence.probe->delay_growth_ms >= 10) {
    return end_desktop_probe(now, false);
  }
  const ProbeEvidence& pe = *evidence.probe;
  p.series_received += pe.received;
  p.series_lost += pe.lost;
  const double window_us = std::chrono::duration<double, std::micro>(probe_group_window(rate_bps(p.target))).count();
  // Credits a group with no more time than its window. A group delivering 2,000,000 bps over a
  // credited 100,000 µs adds 200,000 bits, and at that size the third group passes the 250,000 µs
  // needed.
  const double d = std::min(pe.group_span_us, window_us);
  p.series_span_us += d;
  p.series_bits += pe.delivered_bps * d / 1'000'000;
  if (p.series_span_us >= kMinSpanUs) {
    safety_hold_ = false;
    return confirm(now, p.series_bits * 1'000'000 / p.series_span_us);
  }
  return next_group(now, tally);
}

// Starts another group at the same target, or ends the series as inconclusive when the deadline,
// group count or byte budget is used up. That end does not lengthen the backoff.
RecoveryStep Recovery::next_group(Instant now, const ProbeTally& tally) {
  Probe& p = *probe_;
  const Duration window = probe_group_window(rate_bps(p.target));
  if (now >= p.deadline || p.group >= kSeriesGroups || !within_budget(now, p.target, window, tally)) {
    return end_desktop_probe(now, false);
  }
  ++p.group;
  RecoveryStep next = step(why::kProbeGroup);
  next.plan = start_probe(now, p.target, window);
  return next;
}

std::optional<RecoveryStep> Recovery::stale_backoff(const DeliveryEvidence& evidence, Instant now, std::uint32_t rate) {
  // Applies after 30 s without a clean period, when weaker signs than congestion suffice. With the
  // stale response enabled, a consumed latch stops it from cutting again and again on the same
  // signs.
  if (age(now, last_clean_at_) <= kStaleAfter || (stale_.enabled && stale_.consumed)) return std::nullopt;
  const bool delayed = evidence.delay_growth_ms > 15 && evidence.received >= 20;
  const bool lossy = loss_ratio(evidence.received, evidence.lost) > 0.02 && evidence.lost >= 2;
  if (!delayed && !lossy) return std::nullopt;
  consume("weak-stale");
  // With the stale response enabled the acknowledged rate is left out, so the cut is 15%:
  // 2,000,000 becomes 1,700,000, floor aside.
  const double base2 = evidence.acked_bps && !stale_.enabled ? *evidence.acked_bps : static_cast<double>(rate);
  rate_ = decrease(rate, base2);
  confirm_streak_ = 0;
  hold_until_ = now + backoff_;
  last_backoff_at_ = now;
  if (switches_.probe_safety) safety_hold_ = true;
  return step(why::kStaleBackoff);
}

RecoveryStep Recovery::idle_desktop(const DeliveryEvidence& evidence, Instant now, std::uint32_t ceiling,
                                    const ProbeTally& tally) {
  const std::uint64_t total = evidence.received + evidence.lost;
  const double ratio = loss_ratio(evidence.received, evidence.lost);
  if (total >= 20) {
    // A remembered 1% and a new 6% give 0.8 × 1% + 0.2 × 6% = 2%. A memory older than 10 s is
    // dropped and the new ratio taken whole.
    loss_ewma_ = loss_at_ && age(now, *loss_at_) <= kLossMemory ? 0.8 * loss_ewma_ + 0.2 * ratio : ratio;
    loss_at_ = now;
  }
  // Steady loss of 2 to 8% in start-up, with enough sent and no delay growth, skips both the hold
  // and the start-up increase and goes to the probe decision.
  const bool startup_lossy = switches_.loss_probe_startup && startup_ && total >= 20 && ratio >= 0.02 &&
                             ratio <= 0.08 && !evidence.sparse && evidence.media_sent_bps >= 0.8 * rate_ &&
                             evidence.delay_growth_ms < 10;
  if ((ratio >= 0.02 && !startup_lossy) || evidence.delay_growth_ms >= 10) return step(why::kHold);
  // A low loss ratio counts as clean only if media filled at least 80% of the rate; a lighter load
  // says little about it.
  if (ratio < 0.02 && evidence.media_sent_bps >= 0.8 * rate_) {
    last_clean_at_ = now;
    rearm();
  }
  if (!evidence.sparse) {
    sparse_since_.reset();
  } else if (!sparse_since_) {
    sparse_since_ = now;
  }
  if (startup_ && !startup_lossy) {
    if (evidence.sparse && age(now, *sparse_since_) < kProbeLife) return step(why::kStartupSparse);
    // At 1,000,000 bps, a delivered 900,000 gives 1,350,000, while a delivered 500,000 would give
    // 750,000 and so leaves the rate unchanged.
    if (evidence.media_sent_bps >= 0.8 * rate_) {
      // Start-up only grows (up to the ceiling): a delivered rate that lags
      // what was sent holds the rate rather than cutting it.
      rate_ = std::min(std::max(rate_, std::min(1.5 * rate_, 1.5 * evidence.media_delivered_bps)),
                       static_cast<double>(ceiling));
      return step(why::kStartupIncrease);
    }
    startup_ = false;
  }
  return probe_decision(evidence, now, ceiling, tally);
}

RecoveryStep Recovery::probe_decision(const DeliveryEvidence& evidence, Instant now, std::uint32_t ceiling,
                                      const ProbeTally& tally) {
  double multiplier = kMultipliers[std::min<std::uint64_t>(confirm_streak_, 2)];
  // After a setback, or with no clean period for 30 s, the streak is ignored and the smallest step
  // is used.
  if (switches_.probe_safety && (safety_hold_ || age(now, last_clean_at_) > kStaleAfter)) multiplier = 1.25;
  const double target = std::min(multiplier * rate_, static_cast<double>(ceiling));
  // Skips probes with little to gain: at 9,600,000 under a ceiling of 10,000,000, 95% of the
  // target is 9,500,000, so none starts.
  if (now >= hold_until_ && rate_ < 0.95 * target) {
    const Duration window = switches_.probe_safety ? probe_group_window(rate_bps(target)) : kSingleWindow;
    if (!within_budget(now, target, window, tally)) return step(why::kProbeBudget);
    probe_ = Probe{.prev_rate = rate_};
    if (switches_.probe_safety) {
      probe_->safety_started = now;
      probe_->deadline = now + kSeriesSpan;
    }
    // The step still reports the old rate; the higher target appears only in the plan.
    RecoveryStep started = step(why::kProbeStart);
    started.plan = start_probe(now, target, window);
    // Must follow start_probe, which sets window_end.
    if (!switches_.probe_safety) probe_->deadline = probe_->window_end;
    return started;
  }
  return step(evidence.media_sent_bps < 0.8 * rate_ ? why::kAppLimited : why::kCooldown);
}

std::optional<RecoveryStep> Recovery::expire_desktop_inner(Instant now, const ProbeTally& tally, std::uint32_t rate) {
  // Read before expiry_check, which destroys an expired probe. If the caller has cut below the
  // earlier rate, its rate replaces the restored one.
  const bool cut = probing() && rate < rate_bps(probe_->prev_rate);
  auto expired = expiry_check(now, tally);
  if (expired && cut) {
    rate_ = rate;
    expired->rate = rate_bps(rate_);
  }
  return expired;
}

std::optional<RecoveryStep> Recovery::expiry_check(Instant now, const ProbeTally& tally) {
  if (!probing()) return std::nullopt;
  const Probe& p = *probe_;
  const bool expired = age(now, p.started) >= kProbeLife || (p.safety_started && now >= p.deadline);
  if (!expired) return std::nullopt;
  // Remembers that the probe ended with its tail unreported, which stops desktop_step from
  // treating the silence as idleness.
  if (tally.probe_id == p.probe_id && tally.covered_packets < tally.sent_packets && !covered_to_tail(tally)) {
    uncovered_ = true;
  }
  rate_ = p.prev_rate;
  probe_.reset();
  confirm_streak_ = 0;
  hold_until_ = now + backoff_;
  return step(why::kProbeInconclusive, true);
}

void Recovery::verification_decision(const RecoveryStep& result, bool probe_was_running, std::uint32_t probe_id,
                                     const ProbeTally& tally, Instant now) {
  if (probe_id == tally.probe_id && probe_was_running && result.ended_probe) {
    // A failure is recorded only when feedback reached the probe's tail, so one that expired
    // through missing feedback opens no early retry.
    if (ends_in_failure(result.reason) && covered_to_tail(tally)) {
      verification_.failed_at = now;
      verification_.failed_probe_id = probe_id;
      verification_.target_bps = result.rate;
      verification_.clean_since.reset();
      return;
    }
    if (result.reason == why::kProbeConfirmed) {
      verification_.failed_at.reset();
      verification_.clean_since.reset();
      // A confirmed probe makes the early retry available again.
      verification_.used = false;
      return;
    }
  }
  if (is_backoff(result.reason) || result.ended_probe) {
    verification_.failed_at.reset();
    verification_.clean_since.reset();
  }
}

// Can end the hold early after a failed probe, given 2 s of clean evidence. If the hold runs to 8
// s and calls are clean from 1 s on, the call at 3 s moves it to 3 s, and a probe may start in
// that same call.
void Recovery::observe_verification(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate) {
  auto& v = verification_;
  if (!v.failed_at) return;
  if (rate < v.target_bps) {
    v.failed_at.reset();
    v.clean_since.reset();
    return;
  }
  const double r = rate;
  const bool clean = evidence && !evidence->sparse && evidence->at > *v.failed_at && evidence->received >= 20 &&
                     evidence->lost == 0 && evidence->delay_growth_ms < 10 && !probe_ &&
                     evidence->media_sent_bps >= 0.8 * r && evidence->media_delivered_bps >= 0.95 * r;
  // One call with no evidence, or with evidence that isn't clean, restarts the 2 s count.
  if (!clean) {
    v.clean_since.reset();
    return;
  }
  if (!v.clean_since) v.clean_since = now;
  if (v.used || age(now, *v.clean_since) < kProbeLife || now >= hold_until_) return;
  TAVRIC_INFO(kRecoveryTarget, "native probe verification opportunity advanced", {"failed_probe_id", v.failed_probe_id},
              {"target_bps", rate},
              {"clean_ms", std::chrono::duration_cast<std::chrono::milliseconds>(age(now, *v.clean_since)).count()},
              {"saved_wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(hold_until_ - now).count()},
              {"media_delivered_bps", evidence->media_delivered_bps}, {"media_sent_bps", evidence->media_sent_bps},
              {"delay_growth_ms", evidence->delay_growth_ms});
  hold_until_ = now;
  v.used = true;
}

// Drops a failure recorded on the desktop path, so it can't shorten a hold after the game path has
// been used.
GameStep Recovery::update(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                          std::uint32_t ceiling) {
  verification_.failed_at.reset();
  verification_.clean_since.reset();
  return game_step(evidence, now, rate, ceiling);
}

GameStep Recovery::fail_probe(Instant now) {
  rate_ = probe_->prev_rate;
  probe_.reset();
  hold_until_ = now + backoff_;
  return {rate_bps(rate_), why::kProbeInconclusive};
}

GameStep Recovery::game_step(const std::optional<DeliveryEvidence>& evidence, Instant now, std::uint32_t rate,
                             std::uint32_t ceiling) {
  // Here the probe raised the rate to its target, so the caller's rate is compared with that and
  // not with prev_rate as on the desktop path.
  if (probe_ && rate < rate_bps(probe_->target)) {
    probe_.reset();
    rate_ = rate;
    startup_ = false;
    hold_until_ = now + backoff_;
    return {rate_bps(rate_), why::kExternalBackoff};
  }
  if (!probe_) rate_ = rate;
  if (!evidence) {
    if (!probe_ || age(now, probe_->started) < kProbeLife) return {rate_bps(rate_), why::kInsufficientEvidence};
    return fail_probe(now);
  }
  const DeliveryEvidence& e = *evidence;
  if (congested(e.received, e.lost, e.delay_growth_ms)) {
    const bool running = probe_.has_value();
    if (running) double_backoff(kGameBackoffCap);
    // The cut starts from the rate before the probe, as the raised rate had not been confirmed.
    const double base1 = running ? probe_->prev_rate : static_cast<double>(rate);
    rate_ = decrease(base1, e.trains_bps > 0 ? e.trains_bps : base1);
    probe_.reset();
    startup_ = false;
    hold_until_ = now + backoff_;
    last_backoff_at_ = now;
    return {rate_bps(rate_), why::kCongestionBackoff};
  }
  if (probe_) return game_probe(e, now);
  if (e.delay_growth_ms >= 10 || e.delivered_bps < 200'000 || loss_ratio(e.received, e.lost) >= 0.02) {
    return {rate_bps(rate_), why::kHold};
  }
  if (startup_) {
    if (e.sent_bps < 0.8 * rate_) return {rate_bps(rate_), why::kAppLimited};
    rate_ = std::min(std::max(rate_, std::min(1.5 * rate_, 1.5 * e.delivered_bps)), static_cast<double>(ceiling));
    return {rate_bps(rate_), why::kStartupIncrease};
  }
  if (rate_ >= ceiling || now < hold_until_) return {rate_bps(rate_), why::kCooldown};
  // The rate itself now becomes the target, with no plan or filler, so the application's own
  // traffic has to fill it.
  probe_ = Probe{.started = now, .prev_rate = rate_, .target = std::min(1.25 * rate_, static_cast<double>(ceiling))};
  rate_ = probe_->target;
  return {rate_bps(rate_), why::kProbeStart};
}

GameStep Recovery::game_probe(const DeliveryEvidence& e, Instant now) {
  Probe& p = *probe_;
  const double ratio = loss_ratio(e.received, e.lost);
  // One lost packet doesn't roll the probe back, however high its ratio; it takes at least two.
  if (e.delay_growth_ms > 15 || (ratio > 0.02 && e.lost > 1)) {
    rate_ = p.prev_rate;
    probe_.reset();
    double_backoff(kGameBackoffCap);
    last_backoff_at_ = now;
    hold_until_ = now + backoff_;
    return {rate_bps(rate_), why::kProbeRollback};
  }
  const Duration probe_age = age(now, p.started);
  if (probe_age >= kProbeLife) return fail_probe(now);
  // Evidence from before the probe describes the old rate and earns no credit. Good spans add up,
  // so two of 125,000 µs suffice once the probe is 500 ms old.
  if (e.at >= p.started && ratio < 0.02 && e.delay_growth_ms < 10 && e.trains_bps >= 0.98 * p.target) {
    p.span_us += e.trains_span_us;
    if (p.span_us >= kMinSpanUs && probe_age >= kProbeMinAge) {
      rate_ = p.target;
      probe_.reset();
      hold_until_ = now + kProbeMinAge;
      if (age(now, last_backoff_at_) >= kBackoffReset) backoff_ = kFirstBackoff;
      return {rate_bps(rate_), why::kProbeConfirmed};
    }
  }
  return {rate_bps(rate_), why::kProbeMeasuring};
}

}  // namespace tavric_host::native_rtp_feedback
