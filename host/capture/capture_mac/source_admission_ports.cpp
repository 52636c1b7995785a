#include "host/capture/capture_mac/source_admission_ports.h"

#include <string>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/policy/native_source_admission/control_observation.h"
#include "host/policy/native_source_admission/source_admission.h"
#include "host/policy/recovery_publication/ledger_receipt.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::capture_mac::source_admission_ports {

namespace rp = recovery_publication;

namespace {

// The recovery publication owner behind a chain's recovery owner; none for an
// owner that is not a chain's real one.
std::optional<rp::Owner> publication_owner(const std::shared_ptr<chain_facts::RecoveryOwner>& lane) {
  const auto* chain_recovery = dynamic_cast<const chain_facts::ChainRecovery*>(lane.get());
  if (chain_recovery == nullptr) return std::nullopt;
  return chain_recovery->owner();
}

std::shared_ptr<chain_facts::RecoveryOwner> lane_of(const std::shared_ptr<rp::LaneOwner>& owner) {
  return std::dynamic_pointer_cast<chain_facts::RecoveryOwner>(owner);
}

// A native receipt as the ladder keeps it in a grant: the ledger's link to
// the receipt, with the claim's state beside it.
class LadderReceipt final : public chain_ladder::NativeReceipt {
 public:
  explicit LadderReceipt(rp::NativeReceipt receipt) : link_(std::move(receipt)) {}

  std::uint64_t owner_identity() const override { return link_.owner_identity(); }
  bool owner_live() const override { return link_.owner_live(); }
  std::optional<native_source_work::ReceiptState> snapshot() const override { return link_.snapshot(); }
  std::array<std::uint64_t, 3> identity_figures() const override { return link_.identity_figures(); }
  void bind_timeline(std::optional<std::uint64_t> allocator) const override { link_.bind_timeline(allocator); }
  void output_refused(const native_source_work::NativeOutputRefusal& refusal,
                      const native_source_work::NativeReceipt& expected) const override {
    link_.output_refused(refusal, expected);
  }
  chain_ladder::ReceiptSnapshot claim_snapshot() const override {
    const rp::NativeReceiptState s = link_.receipt().snapshot();
    chain_ladder::ReceiptSnapshot out;
    out.claim = s.retired ? chain_ladder::ReceiptSnapshot::Claim::Spent : chain_ladder::ReceiptSnapshot::Claim::Held;
    out.presented = s.presented_at;
    out.instant = s.claim_deadline;
    out.serial = s.serial;
    return out;
  }

 private:
  rp::LedgerReceipt link_;
};

// A native receipt as admission reads and writes it.
class ReceiptAdapter final : public nsa::ReceiptLink {
 public:
  ReceiptAdapter(rp::NativeReceipt receipt, std::shared_ptr<chain_facts::RecoveryOwner> lane)
      : receipt_(std::move(receipt)), lane_(std::move(lane)) {}

  // The lane owner, while the receipt's claim is still that owner's.
  std::shared_ptr<const void> owner() const override {
    const auto made_by = receipt_.owner();
    const auto lane = publication_owner(lane_);
    if (!made_by || !lane || !made_by->same(*lane)) return nullptr;
    return lane_;
  }
  nsa::ReceiptFacts facts() const override {
    const rp::NativeReceiptState s = receipt_.snapshot();
    nsa::ReceiptFacts out;
    out.serial = s.serial;
    out.source = s.source;
    out.settled = s.retired.has_value();
    out.presented_at = s.presented_at;
    out.claim_deadline = s.claim_deadline;
    out.claimed_wall_us = s.accepted_us;
    out.deadline_wall_us = s.claim_deadline_us;
    out.receiver_request_at = s.receiver_request_at;
    out.receiver_window = s.receiver_window;
    return out;
  }
  nsa::Instant pin_receiver_window(nsa::Instant start, nsa::Instant end) const override {
    return receipt_.pin_receiver_window(start, end);
  }
  void source_observation(const nsa::SourceObservation& o) const override {
    rp::NativeSourceObservation out;
    out.at = o.at;
    switch (o.kind) {
      case nsa::PlanObservationKind::Start: out.stage = rp::NativeSourceStage::Preflight; break;
      case nsa::PlanObservationKind::Unmanaged: out.stage = rp::NativeSourceStage::Unmanaged; break;
      case nsa::PlanObservationKind::Refused: out.stage = rp::NativeSourceStage::PlanPermissionDenied; break;
      case nsa::PlanObservationKind::Changed: out.stage = rp::NativeSourceStage::PlanChanged; break;
      case nsa::PlanObservationKind::Outcome: out.stage = rp::NativeSourceStage::WorkQuote; break;
    }
    if (o.plan) {
      const nsa::NativePlanObservation& p = *o.plan;
      rp::NativePlanObservation plan;
      plan.revision = p.revision;
      plan.source = p.source;
      plan.target_base_bps = p.target_base_bps;
      plan.native_key_only = p.native_key_only;
      if (p.marker) plan.marker = rp::InstantPair{p.marker->start, p.marker->end};
      if (p.zero_marker_origin) {
        plan.zero_marker_origin = *p.zero_marker_origin == source_plan::ZeroMarkerOrigin::WaitingAggregateZero
                                      ? "WaitingAggregateZero"
                                      : "ContentWithoutHistory";
      }
      plan.grant_matches = p.grant_matches;
      plan.grant_send_until = p.grant_send_until;
      plan.grant_max_bytes = p.grant_max_bytes;
      plan.grant_committed_bytes = p.grant_committed_bytes;
      out.plan = std::move(plan);
    }
    if (o.outcome) {
      out.work_outcome = o.outcome;
      rp::NativeWorkObservation work;
      work.bytes = o.work_total;
      work.encodes = o.work_open_encodings;
      out.work = work;
    }
    receipt_.source_observation(out);
  }
  void bind_timeline(std::uint64_t allocator) const override { receipt_.bind_timeline(allocator); }
  native_source_work::NativeReceipt ledger_receipt() const override { return rp::ledger_link(receipt_); }

  const rp::NativeReceipt& receipt() const noexcept { return receipt_; }

 private:
  rp::NativeReceipt receipt_;
  std::shared_ptr<chain_facts::RecoveryOwner> lane_;
};

}  // namespace

// The ladder's claim owner for every claim of one chain's recovery owner.
class ClaimBridge final : public chain_ladder::ClaimOwner {
 public:
  // Holds the chain weakly: the chain's ladders hold the bridge.
  explicit ClaimBridge(const std::shared_ptr<chain::CaptureChain>& chain) : chain_(chain) {}

  std::optional<chain_ladder::ClaimWindow> source_claim_window(const chain_ladder::Token& token) override {
    const auto chain = chain_.lock();
    const auto owner = publication_owner(chain ? chain::recovery_owner(*chain) : nullptr);
    if (!owner) return std::nullopt;
    const auto window = rp::Token(*owner, token.serial, token.source_generation).source_claim_window();
    if (!window) return std::nullopt;
    return chain_ladder::ClaimWindow{window->first, window->second, token.identity};
  }

 private:
  std::weak_ptr<chain::CaptureChain> chain_;
};

namespace {

// A recovery selection as admission reads it. Its claims are named by the
// chain's bridge and the receipt's serial and source, which is how the
// ladder's committed grant names them too.
class SelectionAdapter final : public nsa::SelectionLink {
 public:
  SelectionAdapter(rp::Selection selection, std::shared_ptr<chain_facts::RecoveryOwner> lane,
                   std::shared_ptr<ClaimBridge> bridge)
      : selection_(std::move(selection)), lane_(std::move(lane)), bridge_(std::move(bridge)) {}

  std::optional<nsa::SourceClaim> native_source_claim(std::uint64_t source) const override {
    if (!selection_) return std::nullopt;
    auto claim = selection_->native_source_claim(source);
    if (!claim) return std::nullopt;
    source_plan::Token token{bridge_, nullptr, {claim->first.serial(), claim->first.source()}};
    return nsa::SourceClaim{std::move(token), std::make_shared<ReceiptAdapter>(std::move(claim->second), lane_)};
  }
  bool full_source_admission(std::uint64_t source, const source_plan::SourceRecovery& recovery) const override {
    if (!selection_ || recovery.owner != bridge_) return false;
    const auto owner = publication_owner(lane_);
    if (!owner) return false;
    return selection_->full_source_admission(source, rp::Token(*owner, recovery.ids[0], recovery.ids[1]));
  }
  bool excluded() const override { return !selection_ || selection_->is_reference_selection(); }
  bool token_current() const override {
    const auto owner = publication_owner(lane_);
    return selection_ && owner && rp::Token(*owner, selection_->serial(), selection_->source()).is_current();
  }
  nsa::Receipt diagnostic_receipt() const override {
    if (!selection_) return nullptr;
    auto receipt = selection_->diagnostic_native_receipt();
    if (!receipt) return nullptr;
    return std::make_shared<ReceiptAdapter>(std::move(*receipt), lane_);
  }

  std::optional<rp::Selection> take() { return std::exchange(selection_, std::nullopt); }

 private:
  std::optional<rp::Selection> selection_;
  std::shared_ptr<chain_facts::RecoveryOwner> lane_;
  std::shared_ptr<ClaimBridge> bridge_;
};

}  // namespace

ChainAdmissionPorts::ChainAdmissionPorts(std::shared_ptr<chain::CaptureChain> chain)
    : chain_(std::move(chain)), bridge_(std::make_shared<ClaimBridge>(chain_)) {}

ChainAdmissionPorts::~ChainAdmissionPorts() = default;

std::vector<nsa::Work> ChainAdmissionPorts::primary_source_work() {
  return chain_->native_policy().primary_source_work();
}

std::vector<nsa::WorkCap> ChainAdmissionPorts::primary_source_caps(std::uint32_t base_bps) {
  return chain_->native_policy().primary_source_caps(base_bps);
}

bool ChainAdmissionPorts::game_mode() { return chain_->game_mode(); }

std::uint8_t ChainAdmissionPorts::active_codec() {
  return chain_->hints().active_codec.load(std::memory_order_relaxed);
}

std::optional<nsa::SourcePlan> ChainAdmissionPorts::source_plan(std::uint32_t sid) {
  return chain_->ladders().source_plan(sid);
}

std::optional<std::uint64_t> ChainAdmissionPorts::source_plan_revision(std::uint32_t sid) {
  const auto ladders = chain_->ladders().ladders();
  return ladders ? ladders->source_plan_revision(sid) : std::nullopt;
}

void ChainAdmissionPorts::retire_native_grant_of_spent_claim(std::uint32_t sid, std::uint64_t source) {
  if (const auto ladders = chain_->ladders().ladders()) ladders->retire_native_grant_of_spent_claim(sid, source);
}

bool ChainAdmissionPorts::retire_unused_expired_native_grant(std::uint32_t sid, std::uint64_t source,
                                                             nsa::Instant now) {
  const auto ladders = chain_->ladders().ladders();
  return ladders && ladders->retire_unused_expired_native_grant(sid, source, now);
}

bool ChainAdmissionPorts::authorize_native_revalidation(const nsa::RevalidationRequest& request) {
  const auto ladders = chain_->ladders().ladders();
  if (!ladders || !request.limits || request.claim.token.owner != bridge_) return false;
  const auto* receipt = dynamic_cast<const ReceiptAdapter*>(request.claim.receipt.get());
  if (receipt == nullptr) return false;
  chain_ladder::Token token{bridge_, request.claim.token.ids[0], request.claim.token.ids[1], request.claim.token.ids};
  chain_ladder::RevalidationRequest window{.window_end = request.closes_at, .lease = request.lease_end};
  return ladders->authorize_native_revalidation(request.sid, request.source, request.revision, std::move(token),
                                                std::make_shared<LadderReceipt>(receipt->receipt()),
                                                std::vector(request.limits->begin(), request.limits->end()), window,
                                                request.now);
}

void ChainAdmissionPorts::note_source_admitted(std::uint32_t sid, std::uint64_t source) {
  if (const auto ladders = chain_->ladders().ladders()) ladders->note_source_admitted(sid, source);
}

void ChainAdmissionPorts::wake_on_source_plan_change(std::uint32_t sid, std::uint64_t revision,
                                                     const nsa::ControlWake& wake) {
  if (const auto ladders = chain_->ladders().ladders()) {
    // The ladders hold the wake weakly and only ever call it.
    ladders->wake_on_source_plan_change(sid, revision, std::const_pointer_cast<std::function<void()>>(wake));
  } else if (wake && *wake) {
    (*wake)();
  }
}

void ChainAdmissionPorts::note_source_content(std::uint32_t sid, std::uint64_t source, nsa::Instant now, bool native) {
  if (const auto ladders = chain_->ladders().ladders()) (void)ladders->note_source_content(sid, source, now, native);
}

std::shared_ptr<const void> ChainAdmissionPorts::recovery_owner(std::uint32_t sid) {
  const auto sinks = chain_->fact_sinks();
  return sinks ? sinks->recovery_owner(sid) : nullptr;
}

nsa::Instant ChainAdmissionPorts::now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

std::uint64_t ChainAdmissionPorts::wallclock_us() { return media_core::frame::wallclock_us(); }

nsa::SelectionHandle ChainAdmissionPorts::link(std::optional<rp::Selection> selection,
                                               std::shared_ptr<chain_facts::RecoveryOwner> lane) {
  if (!selection) return nullptr;
  return std::make_unique<SelectionAdapter>(std::move(*selection), std::move(lane), bridge_);
}

std::optional<rp::Selection> unlink(nsa::SelectionHandle handle) {
  auto* adapter = dynamic_cast<SelectionAdapter*>(handle.get());
  return adapter != nullptr ? adapter->take() : std::nullopt;
}

zc_sink::SourceReservation reserve_frame(const std::shared_ptr<ChainAdmissionPorts>& ports, zc_sink::ZcSink& sink,
                                         bool structural, std::chrono::microseconds frame_interval) {
  const auto sid = static_cast<std::uint32_t>(sink.stream_id);
  // Only a frame admission manages carries the waiting key request into
  // the decision; any other frame leaves it for the encode path to take.
  std::optional<rp::Selection> taken;
  auto lane = lane_of(sink.recovery_owner);
  if (lane && (!nsa::bounded_primary_owners(*ports, sid).empty() || nsa::dc_plan_managed(*ports, sid))) {
    // The chain's own owner counts the selection on a native receipt and
    // lets a structural key join the open episode.
    if (const auto owner = publication_owner(lane)) {
      taken = owner->select_source_work(sink.built_gen, structural);
    } else {
      taken = lane->take_key_request(sink.built_gen, false).second;
    }
  }
  auto admitted =
      nsa::reserve_source(ports, sid, sink.built_gen, frame_interval, ports->link(std::move(taken), std::move(lane)));
  return {std::move(admitted.decision), unlink(std::move(admitted.selection))};
}

}  // namespace tavric_host::capture_mac::source_admission_ports
