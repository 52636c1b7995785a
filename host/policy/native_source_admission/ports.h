// What native source admission reads and asks of its neighbours, as small
// interfaces: the native policy's primary works and caps, the adaptive
// hints, the chain ladder that owns each stream's source plan (and installs,
// retires and watches its grants), the stream's recovery owner, and the
// clocks. The ladder sits in a later stage than this module, so it is reached
// through `AdmissionPorts` only; the capture side hands its adapter in.
//
// A recovery selection is seen through `SelectionLink` and its claim's
// receipt through `ReceiptLink`: the handle (`SelectionHandle`) owns the
// selection itself, so dropping it hands the claim back to its owner.
//
// Tests script both with testing/fake_ports.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/native_source_work/work.h"
#include "host/policy/source_plan/source_plan.h"

namespace tavric_host::native_source_admission {

using native_source_work::Duration;
using native_source_work::Instant;
using native_source_work::Work;
using source_plan::SourcePlan;

// A wake the capture side makes; works and plans keep only weak references.
using ControlWake = std::shared_ptr<const std::function<void()>>;

// The plan's diagnostic view of the plan, as a decision leaves it in the
// receipt. The field order is the printed order.
struct NativePlanObservation {
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> source;
  std::uint32_t target_base_bps = 0;
  bool native_key_only = false;
  std::optional<source_plan::Marker> marker;
  std::optional<source_plan::ZeroMarkerOrigin> zero_marker_origin;
  bool grant_matches = false;
  std::optional<Instant> grant_send_until;
  std::uint64_t grant_max_bytes = 0;
  std::uint64_t grant_committed_bytes = 0;
  bool operator==(const NativePlanObservation&) const = default;
};

// Plan observation kinds.
enum class PlanObservationKind : std::uint8_t {
  Start = 0,      // a decision starts with native works or a data-channel trial
  Unmanaged = 1,  // the source is not managed
  Refused = 2,    // the plan refused the source
  Changed = 3,    // the plan changed during the decision
  Outcome = 4,    // the decision's outcome, with its code
};

// One observation written into a receipt.
struct SourceObservation {
  PlanObservationKind kind = PlanObservationKind::Start;
  std::optional<NativePlanObservation> plan;
  Instant at{};
  // Outcome only: the admission code and the last work snapshot's figures.
  std::optional<std::uint8_t> outcome;
  std::uint64_t work_total = 0;
  std::uint32_t work_open_encodings = 0;
};

// What a receipt's state tells admission.
struct ReceiptFacts {
  // The receipt's two identifiers on a timeline row.
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  // No publication is pending any more.
  bool settled = false;
  std::optional<Instant> presented_at;
  Instant claim_deadline{};
  // Wall-clock stamps of the claim and its deadline (µs).
  std::uint64_t claimed_wall_us = 0;
  std::uint64_t deadline_wall_us = 0;
  std::optional<Instant> receiver_request_at;
  // (start, end) of a pinned receiver window.
  std::optional<std::pair<Instant, Instant>> receiver_window;
};

// A recovery claim's receipt, as admission reads and writes it.
class ReceiptLink {
 public:
  virtual ~ReceiptLink() = default;
  // The recovery owner that made the claim (compared by identity); none
  // when it is gone.
  virtual std::shared_ptr<const void> owner() const = 0;
  virtual ReceiptFacts facts() const = 0;
  // Pins the receiver window; returns the start in force.
  virtual Instant pin_receiver_window(Instant start, Instant end) const = 0;
  virtual void source_observation(const SourceObservation& observation) const = 0;
  // Rows about the receipt also go to the timeline of `allocator` (non-zero).
  virtual void bind_timeline(std::uint64_t allocator) const = 0;
  // The receipt as the ledger binds it to a frame.
  virtual native_source_work::NativeReceipt ledger_receipt() const = 0;
};
using Receipt = std::shared_ptr<const ReceiptLink>;

// A native source claim: its token and its receipt.
struct SourceClaim {
  source_plan::Token token;
  Receipt receipt;
};

// The recovery selection handed to one frame.
class SelectionLink {
 public:
  virtual ~SelectionLink() = default;
  virtual std::optional<SourceClaim> native_source_claim(std::uint64_t source) const = 0;
  virtual bool full_source_admission(std::uint64_t source, const source_plan::SourceRecovery& recovery) const = 0;
  // The flag that also makes full source admission answer false.
  virtual bool excluded() const = 0;
  // The claim still exists for its source.
  virtual bool token_current() const = 0;
  virtual Receipt diagnostic_receipt() const = 0;
};
using SelectionHandle = std::unique_ptr<SelectionLink>;

// A work and the cap, in bit/s, the network plan lists for it.
using WorkCap = std::pair<Work, std::uint64_t>;

// What the ladder is given to install a revalidation grant.
struct RevalidationRequest {
  std::uint32_t sid = 0;
  std::uint64_t source = 0;
  std::uint64_t revision = 0;
  SourceClaim claim;
  source_plan::SharedList<native_source_work::RecoveryLimit> limits;
  std::optional<Instant> pinned;
  Instant lease_end{};
  Instant closes_at{};
  Instant now{};
};

class DenialLimiter;

// Admission outcome codes (see budget.h), counted per code; 0 counts
// admissions.
class OutcomeCounters {
 public:
  static constexpr std::size_t kCodes = 14;
  void count(std::uint8_t code) noexcept {
    if (code < kCodes) counts_[code].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t of(std::uint8_t code) const noexcept {
    return code < kCodes ? counts_[code].load(std::memory_order_relaxed) : 0;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kCodes> counts_{};
};

class AdmissionPorts {
 public:
  virtual ~AdmissionPorts() = default;

  // One work per live native policy.
  virtual std::vector<Work> primary_source_work() = 0;
  virtual std::vector<WorkCap> primary_source_caps(std::uint32_t base_bps) = 0;
  virtual bool game_mode() = 0;
  // The zero-copy path's active codec; 2 is AV1.
  virtual std::uint8_t active_codec() = 0;

  virtual std::optional<SourcePlan> source_plan(std::uint32_t sid) = 0;
  // The revision of the stream's plan (none without one), for a guard that
  // compares nothing else; a ladder answers it without cloning the plan.
  virtual std::optional<std::uint64_t> source_plan_revision(std::uint32_t sid) {
    const auto plan = source_plan(sid);
    return plan ? std::optional(plan->revision) : std::nullopt;
  }
  virtual void retire_native_grant_of_spent_claim(std::uint32_t sid, std::uint64_t source) = 0;
  virtual bool retire_unused_expired_native_grant(std::uint32_t sid, std::uint64_t source, Instant now) = 0;
  // True when the ladder installed the grant in the plan.
  virtual bool authorize_native_revalidation(const RevalidationRequest& request) = 0;
  virtual void note_source_admitted(std::uint32_t sid, std::uint64_t source) = 0;
  // Calls `wake` once the plan's revision moves past `revision` (at once when
  // it already has).
  virtual void wake_on_source_plan_change(std::uint32_t sid, std::uint64_t revision, const ControlWake& wake) = 0;
  virtual void note_source_content(std::uint32_t sid, std::uint64_t source, Instant now, bool native) = 0;

  // The recovery owner the stream's chain-fact sink reports.
  virtual std::shared_ptr<const void> recovery_owner(std::uint32_t sid) = 0;

  virtual Instant now() = 0;
  virtual std::uint64_t wallclock_us() = 0;

  // The host's admission counters and denial limiter, kept for the life of
  // the host by whoever builds the ports.
  virtual OutcomeCounters& outcomes() = 0;
  virtual DenialLimiter& denials() = 0;
};

}  // namespace tavric_host::native_source_admission
