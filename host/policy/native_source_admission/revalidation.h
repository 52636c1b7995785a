// Native revalidation grants: when the envelopes of a plan's services have
// expired and the plan offers no base allowance, the key frame a viewer's
// recovery claim waits for would never be sent. A grant lets that frame
// through on a bounded per-work budget (one `RecoveryLimit` per work) inside
// a short recovery window; the chain ladder installs it in the plan after
// repeating the plan checks under its own mutex.
//
//   if (native_revalidation(budget, ports, works, sid, source, plan, selection, receipt, now))
//     plan = ports.source_plan(sid);           // now in grant mode
//
// Denials are logged without flooding: a DEBUG line each, an INFO line when
// the code changes, and one "still denied" summary a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/policy/native_source_admission/budget.h"
#include "host/policy/native_source_admission/ports.h"

namespace tavric_host::native_source_admission {

// Why no grant was asked for, in the order the tests run.
enum class Denial : std::uint8_t {
  NoWorks = 1,
  ForeignSource = 2,
  DataChannelTrial = 3,
  AlreadyGranted = 4,
  MarkerNotKeyOnly = 5,
  BaseOffered = 6,
  NoExpiredEnvelope = 7,
  Restricted = 8,
  NoClaim = 9,
  NoReceiptOwner = 10,
  NotTheRecoveryOwner = 11,
  WindowClosed = 12,
  NoAllowance = 13,
  AllowanceMismatch = 14,
  BelowQuantum = 15,
  NoService = 16,
  SealedOverLimit = 17,
  NoWindow = 18,
  SumOverflow = 19,
  AccrualOverflow = 20,
};

struct RecoveryWindow {
  std::optional<Instant> pinned;
  Instant lease_end{};
  std::optional<Instant> closes_at;

  // The window of `receipt`'s claim under `marker`; may pin a receiver
  // window on the receipt.
  static RecoveryWindow open(const std::optional<source_plan::Marker>& marker, const ReceiptLink& receipt,
                             std::uint64_t source, std::uint64_t revision, Instant now);
};

// The denial limiter, one per host (its admission counters hold it): three
// separate atomics; two threads that deny at once may both log.
class DenialLimiter {
 public:
  // Logs the denial and records the timelines' code.
  void deny(Denial code, std::uint64_t source, std::uint64_t revision, std::uint64_t wall_us);
  // An adoption: the next denial is logged in full.
  void adopted() noexcept { last_code_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> last_code_{0};
  std::atomic<std::uint64_t> summary_us_{0};
  std::atomic<std::uint64_t> attempts_{0};
};

// The envelope was granted with exactly this allowance.
bool envelope_matches(const source_plan::ServiceEnvelope& envelope,
                      const ladder_alloc::network::NativeVideoAllowance& allowance);

// Asks the ladder for a grant when the plan needs one and every work can take
// one frame under it; true when the ladder installed it.
bool native_revalidation(const Budget& budget, AdmissionPorts& ports, const std::vector<Work>& works, std::uint32_t sid,
                         std::uint64_t source, const SourcePlan& plan, const SelectionLink& selection, Instant now,
                         DenialLimiter& limiter);

}  // namespace tavric_host::native_source_admission
