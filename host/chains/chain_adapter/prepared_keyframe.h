// Key-frame claims of viewer sessions on actor-mode chains.
//
// A session holds a `RetainedProducer`: a handle on one chain record (stream
// id, generation, lease) with the session's admission checks. When a lane
// needs a key frame it prepares a `PreparedKeyframe`, which snapshots the
// record's identity and secure epoch; the claim can be inspected, viewed
// read-only (`PreparedKeyframeView`) and armed once. Every step re-checks,
// under the coordinator's lock, that the claim still names the live record,
// that no retarget of the stream is in flight, that no secure-epoch advance
// overtook it and that the session still admits the lane. A claim that fails
// a check does nothing.
//
//   if (auto claim = producer.prepare_with(KeyframeReason::SubscriberJoin, false)) std::move(*claim).arm();
//
// The admission and withhold checks run under the coordinator's record lock:
// they must not take the coordinator's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/chains/chain_adapter/coordinator.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/selection.h"

namespace tavric_host::chain_adapter {

using KeyframeReason = pd::KeyframeReason;
using Check = std::shared_ptr<const std::function<bool()>>;

// The five values a claim is armed by.
struct ClaimIdentity {
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  std::uint32_t sid = 0;
  ids::Generation generation;
  KeyframeReason reason = KeyframeReason::ClientRequest;
  friend bool operator==(const ClaimIdentity&, const ClaimIdentity&) = default;
};

class PreparedKeyframeView {
 public:
  PreparedKeyframeView(Check admission, std::shared_ptr<Coordinator> coordinator, ClaimIdentity identity)
      : admission_(std::move(admission)), coordinator_(std::move(coordinator)), identity_(identity) {}

  bool is_current() const;
  // The primary's resolved source with the record's generation; stream 0 only.
  std::optional<std::pair<SourceSel, ids::Generation>> bound_primary_source() const;
  bool same_authority(const PreparedKeyframeView& other) const;
  const ClaimIdentity& identity() const noexcept { return identity_; }

 private:
  Check admission_;
  std::shared_ptr<Coordinator> coordinator_;
  ClaimIdentity identity_;
};

// A source recovery claim: the owner's token, the claim's view and the
// token's claim window (claimed at, standing until).
struct SourceKeyframeClaim {
  recovery_publication::Token token;
  PreparedKeyframeView view;
  std::pair<recovery_publication::Instant, recovery_publication::Instant> window;
};

class PreparedKeyframe {
 public:
  PreparedKeyframe(ClaimIdentity identity, std::shared_ptr<Coordinator> coordinator, Check admission)
      : identity_(identity), coordinator_(std::move(coordinator)), admission_(std::move(admission)) {}
  PreparedKeyframe(PreparedKeyframe&&) noexcept = default;
  PreparedKeyframe& operator=(PreparedKeyframe&&) noexcept = default;

  // Loss evidence the lane gates may add; passed to the chain by `arm`.
  std::optional<chain_facts::Evidence> evidence;

  PreparedKeyframeView view() const { return {admission_, coordinator_, identity_}; }
  bool is_primary() const noexcept { return identity_.sid == 0; }
  bool is_current() const { return view().is_current(); }
  bool ready_to_arm(std::uint64_t now_us) const;
  // The capture chain's current generation, when current.
  std::optional<std::uint64_t> unit_generation() const;
  // The record's expected source generation, when current.
  std::optional<std::uint64_t> source_generation() const;
  // Arms the claim once; false when a check refused it.
  bool arm() &&;
  // A native RTP recovery key (the primary's, for a native reason): the
  // recovery owner's receipt with the claim's view.
  std::optional<std::pair<recovery_publication::NativeReceipt, PreparedKeyframeView>> arm_native() &&;
  // A new full source claim on the chain; a claim ahead of the record's
  // secure epoch raises it first (and invalidates older recovery work).
  std::optional<SourceKeyframeClaim> arm_source_recovery() &&;
  // Joins the standing source claim for `source`; only at the record's own
  // secure epoch, and the record is not changed.
  std::optional<SourceKeyframeClaim> adopt_source_recovery(std::uint64_t source) const;
  const ClaimIdentity& identity() const noexcept { return identity_; }

 private:
  ClaimIdentity identity_;
  std::shared_ptr<Coordinator> coordinator_;
  Check admission_;
};

class RetainedProducer {
 public:
  RetainedProducer(std::shared_ptr<Coordinator> coordinator, ids::ChainLease lease, std::uint32_t sid,
                   ids::Generation generation)
      : coordinator_(std::move(coordinator)), lease_(lease), sid_(sid), generation_(generation) {}

  // The session's egress installs its checks: admitted, and withheld rather
  // than refused.
  void set_checks(Check admission, Check withhold) {
    admission_ = std::move(admission);
    withhold_ = std::move(withhold);
  }
  std::optional<PreparedKeyframe> prepare_with(KeyframeReason reason, bool loud) const;
  bool native_key_pending() const;
  // The session's withhold check asked now; none before the egress installed one.
  std::optional<bool> withholding() const {
    if (!withhold_ || !*withhold_) return std::nullopt;
    return (*withhold_)();
  }

  std::uint32_t sid() const noexcept { return sid_; }
  ids::Generation generation() const noexcept { return generation_; }
  ids::ChainLease lease() const noexcept { return lease_; }

 private:
  std::shared_ptr<Coordinator> coordinator_;
  ids::ChainLease lease_;
  Check admission_;
  Check withhold_;
  std::uint32_t sid_;
  ids::Generation generation_;
};

// The guarded arm: the one place a claim reaches a chain. Under the record
// lock it checks the record, the epoch (raising the record's when the claim
// is ahead), the retarget list, the admission check and the 250 ms
// client-request throttle, then arms the chain.
//
// A native arm takes only the native reasons (client request, lag, stale
// NACK) and yields the recovery owner's receipt.
struct ArmOutcome {
  bool armed = false;
  std::optional<recovery_publication::NativeReceipt> receipt;  // native arms only
};
ArmOutcome arm_checked(Coordinator& coordinator, const ClaimIdentity& claim, const Check& admission,
                       const std::optional<chain_facts::Evidence>& evidence, bool native);

// The evidence a managed chain's recovery owner weighs for a key request:
// the caller's rate decision (`permission`) and its lost frame, if any. A
// picture-loss indication is the viewer's own report of a lost picture, so
// it carries receiver damage even without a frame number; without it the
// owner would refuse every PLI as undamaged.
chain_facts::Evidence managed_evidence(KeyframeReason reason, bool permission, std::optional<std::uint64_t> lost);

// Under the record lock: the record a claim names, when it is not retiring.
ChainRecord* matching_record(Coordinator& coordinator, std::uint32_t sid, ids::Generation generation,
                             ids::ChainLease lease);

}  // namespace tavric_host::chain_adapter
