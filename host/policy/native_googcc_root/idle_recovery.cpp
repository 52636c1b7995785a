/*
 * Keeps a session's idle primary source covered by a recovery claim until the claimed output is
 * presented, and ends with an error once that can no longer happen. defer_and_require() handles
 * withholding and tells whether recovery is needed; IdleRecovery::service() does the work of a
 * pass. A pass settles a presented claim, adopts the plan's revalidation receipt or claims a new
 * one, then services what it holds. The receipt, retry state and reopen flag live in RecoveryBlock
 * and carry over between passes, while the ports supply the current plan and producer.
 */
#include "host/policy/native_googcc_root/idle_recovery.h"

#include <algorithm>
#include <array>
#include <utility>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/selection.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_root {
namespace {

namespace rp = recovery_publication;

constexpr const char* kIdleLog = "tavric_host::native_googcc_root";
constexpr auto kIdleAbsent = static_cast<std::uint64_t>(native_recovery_timeline::Timeline::kAbsent);

constexpr const char* kExhaustedCap = "idle source revalidation exhausted original recovery owner cap";

// Gives the absent marker both when no timeline is current and when the timeline has no stamp for
// the instant, so callers can put the result straight into a record.
std::uint64_t idle_stamp(std::uint64_t root, IdleInstant at) {
  const auto timeline = native_recovery_timeline::current();
  if (!timeline) return kIdleAbsent;
  const auto s = timeline->stamp(root, at);
  return s ? static_cast<std::uint64_t>(*s) : kIdleAbsent;
}

void freeze_root(std::uint64_t root) {
  if (const auto timeline = native_recovery_timeline::current()) timeline->freeze(root);
}

// A custody the owner can no longer serve: no owner, nothing pending with it
// and no deadline left, or its output retired unpresented.
bool custody_exhausted(const std::optional<rp::Owner>& owner, const std::optional<rp::Deadline>& next,
                       const rp::NativeReceiptState& snap) {
  if (!owner) return true;
  // Both must be missing. An owner with nothing pending but a deadline still ahead has work to
  // come and is not exhausted.
  if (!owner->pending_native_diagnostic() && !next) return true;
  return snap.output == rp::NativeOutput::Retired;
}

// Holds only references plus one instant, so it must not outlive the call that builds it. Using a
// single `now` keeps the deadline checks of a pass consistent with each other.
struct Custody {
  RecoveryBlock& recovery;
  IdleRecoveryPorts& ports;
  const native_source_work::Work& work;
  IdleInstant now;

  std::uint64_t root() const { return recovery.timeline_root(); }

  bool required() const {
    // Withholding overrides every other ground. Passing on whether a receipt is held keeps a claim
    // required even after the plan stops listing this session.
    return !recovery.withheld && requires_idle_recovery(ports, work, root(), recovery.receipt.has_value(), now);
  }

  // The revalidation's receipt, taken only while its output is live and
  // nothing of it was presented.
  void adopt() {
    const auto plan = ports.primary_plan();
    if (!plan || !plan->revalidation || !plan->serves(root())) return;
    const rp::NativeReceiptState snap = plan->revalidation->snapshot();
    if (snap.output == rp::NativeOutput::Retired || snap.presented_at) return;
    recovery.receipt = *plan->revalidation;
    recovery.serial = snap.serial;
    // Custody has been obtained without a claim, so earlier refusals no longer count against this
    // session.
    recovery.retry.clear();
  }

  // The window only lowers the log level. Whether to go on is decided by the retry state: an empty
  // result means a later pass may try again, an error is handed up to end recovery, after the
  // discovery facts are logged.
  std::expected<void, std::string> refuse(const char* step, bool window) {
    if (window) {
      TAVRIC_DEBUG(kIdleLog, "idle recovery custody claim refused", {"step", step});
    } else {
      TAVRIC_WARN(kIdleLog, "idle recovery custody claim refused", {"step", step});
    }
    auto go_on = recovery.retry.refused(now);
    if (!go_on) log_idle_discovery_snapshot(ports, work);
    return go_on;
  }

  // Each step can refuse, and nothing is stored in `recovery` until the native claim is armed, so
  // a refused attempt leaves no half-made receipt behind.
  std::expected<void, std::string> claim() {
    const bool window = recovery.retry.window_open(now);
    const ProducerLookup lookup = ports.primary_producer();
    if (!lookup.feedback) return refuse("feedback", window);
    if (!lookup.producer) return refuse("actor_recovery", window);
    // A fresh key only outside the window: inside it the viewer holds a
    // presented one.
    auto prepared = lookup.producer->prepare_with(kIdleClaimPurpose, !window);
    if (!prepared) return refuse("prepare", window);
    auto armed = std::move(*prepared).arm_native();
    if (!armed) return refuse("arm_native", window);
    recovery.receipt = std::move(armed);
    const rp::NativeReceiptState snap = recovery.receipt->snapshot();
    recovery.serial = snap.serial;
    // The claim was made now.
    native_recovery_timeline::record(root(), 3, 30, {snap.serial, snap.source, idle_stamp(root(), now)});
    recovery.retry.acquired(snap.serial);
    // Services the new claim in the same pass, so an output that is already presented or retired
    // is dealt with at once.
    return service_held(true);
  }

  std::expected<void, std::string> service_held(bool required) {
    // A copy, because the branches below may reset `recovery.receipt` while this receipt is still
    // in use.
    const rp::NativeReceipt receipt = *recovery.receipt;
    const std::optional<rp::Owner> owner = receipt.owner();
    std::optional<rp::Deadline> next;
    if (owner) next = owner->service(now);
    // Taken after the owner was serviced, so it includes whatever that call changed.
    const rp::NativeReceiptState snap = receipt.snapshot();
    // Tested before exhaustion: a presented claim may have nothing pending and no deadline, and
    // would otherwise be taken for a failure.
    if (snap.presented_at) {
      release_presented_claim(recovery, ports, root());
      return {};
    }
    if (!required) {
      // A claim that is no longer needed is kept while its owner still reports a deadline and
      // dropped once there is none.
      if (!next) recovery.receipt.reset();
      return {};
    }
    if (!custody_exhausted(owner, next, snap)) {
      recovery.reopen_pending = false;
      return {};
    }
    // The flag excuses one exhausted custody after withholding ends. It is cleared here, so if the
    // next custody is exhausted as well, the terminal path below is taken.
    if (recovery.reopen_pending) {
      // The reopened revalidation brings its own custody.
      recovery.reopen_pending = false;
      recovery.receipt.reset();
      native_recovery_timeline::record(root(), 3, 77, {});
      return {};
    }
    // Marking the retry state makes later passes stop at the terminal check in service(). The
    // closing record is written before the timeline is frozen.
    recovery.retry.mark_terminal();
    native_recovery_timeline::record(
        root(), 3, 79,
        {snap.serial, snap.source, snap.registered_attempts, snap.failed_attempts,
         static_cast<std::uint64_t>(snap.output), idle_stamp(root(), snap.claim_deadline)});
    freeze_root(root());
    log_cap_snapshot(owner, snap);
    log_idle_discovery_snapshot(ports, work);
    return std::unexpected(std::string(kExhaustedCap));
  }

  void log_cap_snapshot(const std::optional<rp::Owner>& owner, const rp::NativeReceiptState& snap) {
    const auto pending = owner ? owner->pending_native_diagnostic() : std::nullopt;
    const auto plan = ports.primary_plan();
    const DiscoveryFacts facts = ports.discovery_facts(work);
    const bool at_cutoff = snap.retired && snap.retired->kind == rp::Retirement::Kind::Cutoff;
    TAVRIC_WARN(kIdleLog, "native idle recovery cap terminal snapshot", {"held_serial", recovery.serial},
                {"held_receipt", rp::diagnostic(snap)}, {"held_current_output", rp::output_diagnostic(snap)},
                {"retired_at_cutoff", at_cutoff}, {"owner_present", owner.has_value()},
                {"current_pending", pending ? rp::diagnostic(pending->first) : std::string("None")},
                {"primary_marker", plan ? plan->marker : std::string("None")},
                {"primary_grant", plan ? plan->grant : std::string("None")},
                {"zero_marker_origin", facts.zero_marker_origin},
                {"discovery_owner_count", facts.discovery_owner_count},
                {"discovery_first_two", facts.discovery_first_two}, {"sampling", facts.sampling});
  }
};

}  // namespace

void log_idle_discovery_snapshot(IdleRecoveryPorts& ports, const native_source_work::Work& work) {
  const DiscoveryFacts facts = ports.discovery_facts(work);
  TAVRIC_WARN(kIdleLog, "native idle recovery discovery terminal snapshot", {"discovery", facts.discovery},
              {"sampling", facts.sampling});
}

bool IdlePlan::serves(std::uint64_t session_key) const {
  return std::find(services.begin(), services.end(), session_key) != services.end();
}

// The code is an index, so the order of the table matters: 3 gives "dc_managed", while 10 is past
// the end and gives "unknown".
std::string_view reopen_refusal(std::uint8_t code) noexcept {
  static constexpr std::array<std::string_view, 10> kReasons{
      "no_ladder",     "lease_still_open", "live_grant",         "dc_managed",    "no_source",
      "zero_lifetime", "empty_service",    "not_native_bounded", "media_blocked", "no_stale_envelope"};
  return code < kReasons.size() ? kReasons[code] : std::string_view("unknown");
}

bool requires_idle_recovery(IdleRecoveryPorts& ports, const native_source_work::Work& work, std::uint64_t session_key,
                            bool receipt_held, IdleInstant now) {
  if (!ports.admission_applies() || !ports.primary_source_work(work)) return false;
  const auto plan = ports.primary_plan();
  if (!plan) return false;
  if (!receipt_held && !plan->serves(session_key)) return false;
  // Without an idle deadline the stale check is not reached either.
  if (!plan->idle_deadline) return false;
  // The deadline itself counts as reached. With a deadline of 500 and `stale_at` 300, an instant
  // of 350 requires recovery only if the stale check is on and no service is live; at 500 it is
  // required regardless.
  if (now >= *plan->idle_deadline) return true;
  return plan->stale_check && !plan->any_service_live && now >= plan->stale_at;
}

// Works on the held receipt or, if none is held, on the plan's revalidation when it serves this
// session. The second path covers output that was presented before adopt() could take it, since
// adopt() refuses presented receipts. Unpresented claims are left untouched.
void release_presented_claim(RecoveryBlock& recovery, IdleRecoveryPorts& ports, std::uint64_t session_key) {
  std::optional<recovery_publication::NativeReceipt> receipt = recovery.receipt;
  if (!receipt) {
    const auto plan = ports.primary_plan();
    if (!plan || !plan->revalidation || !plan->serves(session_key)) return;
    receipt = plan->revalidation;
  }
  const recovery_publication::NativeReceiptState snap = receipt->snapshot();
  if (!snap.presented_at) return;
  recovery.receipt.reset();
  recovery.retry.presented(*snap.presented_at);
  ports.renew_after_presentation(*receipt, snap, *snap.presented_at);
}

bool defer_and_require(RecoveryBlock& recovery, IdleRecoveryPorts& ports, const native_source_work::Work& work,
                       IdleInstant now) {
  bool withheld = false;
  // No producer, or one that gives no answer, counts as not withheld.
  if (const ProducerLookup lookup = ports.primary_producer(); lookup.producer) {
    withheld = lookup.producer->withholding().value_or(false);
  }
  // Acts only on a change. When withholding begins the receipt is dropped; when it ends the lease
  // is reopened, and `reopen_pending` is set whether or not the reopening succeeds.
  if (withheld != recovery.withheld) {
    recovery.withheld = withheld;
    if (withheld) {
      recovery.receipt.reset();
    } else {
      recovery.reopen_pending = true;
    }
    TAVRIC_INFO(kIdleLog, "native idle recovery deferral changed", {"withheld", withheld});
    if (!withheld) {
      if (const auto refused = ports.reopen_after_withholding(now, work); refused) {
        TAVRIC_INFO(kIdleLog, "native revalidation lease after withholding", {"reopened", false},
                    {"reason", std::string(*refused)});
      } else {
        TAVRIC_INFO(kIdleLog, "native revalidation lease after withholding", {"reopened", true});
      }
    }
  }
  release_presented_claim(recovery, ports, recovery.timeline_root());
  return Custody{recovery, ports, work, now}.required();
}

std::expected<void, std::string> IdleRecovery::service(RecoveryBlock& recovery, IdleRecoveryPorts& ports,
                                                       const native_source_work::Work& work, IdleInstant now) {
  Custody custody{recovery, ports, work, now};
  // Comes first so that a claim already presented is gone before the need for recovery is judged.
  release_presented_claim(recovery, ports, recovery.timeline_root());
  const bool required = custody.required();
  // Adopting clears the retry state, so it comes before the terminal check that reads it.
  if (required && !recovery.receipt) custody.adopt();
  if (recovery.retry.terminal()) {
    auto ended = recovery.retry.check_not_terminal();
    return ended;
  }
  if (!required) {
    // Reached only when the state is not terminal: recovery no longer being required wipes earlier
    // refusals, but a pass that finds the state terminal has already returned above.
    recovery.retry.clear();
    if (!recovery.receipt) return {};
    return custody.service_held(false);
  }
  if (!recovery.receipt) return custody.claim();
  return custody.service_held(true);
}

}  // namespace tavric_host::native_googcc_root
