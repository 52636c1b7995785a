#include "host/chains/chain_adapter/prepared_keyframe.h"

#include <string>

#include "host/policy/adaptive/forced_key.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::chain_adapter {

namespace {

constexpr const char* kClaimLog = "tavric_host::chain_adapter";
constexpr std::uint64_t kClientThrottleUs = 250'000;

bool is_client_reason(KeyframeReason reason) {
  return reason == KeyframeReason::ClientRequest || reason == KeyframeReason::NativeClientRequest;
}

// The reasons a native RTP recovery key may be armed for.
bool is_native_reason(KeyframeReason reason) {
  return reason == KeyframeReason::NativeClientRequest || reason == KeyframeReason::NativeLag ||
         reason == KeyframeReason::StaleNack;
}

// The owned chain as the forced-key funnel sees it.
class FunnelChain final : public adaptive::OwnedChain {
 public:
  explicit FunnelChain(const chain_core::OwnedChain& chain) : chain_(chain) {}
  bool managed_recovery() override { return chain_.managed_recovery(); }
  std::optional<std::uint8_t> arm_managed_recovery(KeyframeReason reason,
                                                   const adaptive::RecoveryDetails& details) override {
    const auto decision =
        chain_.arm_managed_recovery(reason, managed_evidence(reason, details.permission, details.value));
    if (!decision || decision->kind == chain_facts::Decision::Kind::Refused) return std::nullopt;
    return decision->kind == chain_facts::Decision::Kind::Coalesced ? 0 : 1;
  }
  std::uint8_t arm_keyframe_kind(bool recovery, std::uint8_t kind, std::optional<std::uint64_t>) override {
    const std::optional<bool> coalescing = kind == 2 ? std::nullopt : std::optional<bool>(kind == 1);
    const auto armed = chain_.arm_keyframe_kind(recovery, coalescing);
    if (!armed) return 2;
    return *armed ? 1 : 0;
  }

 private:
  const chain_core::OwnedChain& chain_;
};

void refuse_prepare(bool loud, std::uint32_t sid, ids::ChainLease lease, KeyframeReason reason, const char* refusal,
                    std::optional<ids::Generation> generation = std::nullopt) {
  const std::string_view why = pd::name_of(reason);
  // The generation is named only where it is the reason: a stale record.
  if (generation) {
    const std::uint64_t gen = generation->value();
    if (loud) {
      TAVRIC_WARN(kClaimLog, "retained producer refused prepare", {"sid", sid}, {"lease", lease.value()},
                  {"reason", why}, {"refusal", refusal}, {"generation", gen});
    } else {
      TAVRIC_DEBUG(kClaimLog, "retained producer refused prepare", {"sid", sid}, {"lease", lease.value()},
                   {"reason", why}, {"refusal", refusal}, {"generation", gen});
    }
  } else if (loud) {
    TAVRIC_WARN(kClaimLog, "retained producer refused prepare", {"sid", sid}, {"lease", lease.value()}, {"reason", why},
                {"refusal", refusal});
  } else {
    TAVRIC_DEBUG(kClaimLog, "retained producer refused prepare", {"sid", sid}, {"lease", lease.value()},
                 {"reason", why}, {"refusal", refusal});
  }
}

}  // namespace

chain_facts::Evidence managed_evidence(KeyframeReason reason, bool permission, std::optional<std::uint64_t> lost) {
  chain_facts::Evidence evidence;
  if (lost) evidence.lost_fid = static_cast<std::uint32_t>(*lost);
  evidence.rate_admitted = permission;
  if (reason == KeyframeReason::RtcpPli) {
    recovery_publication::RecoveryRequest viewer;
    viewer.hole_fid = evidence.lost_fid;
    viewer.receiver_damage = true;
    viewer.rate_admitted = permission;
    evidence.viewer = viewer;
  }
  return evidence;
}

ChainRecord* matching_record(Coordinator& coordinator, std::uint32_t sid, ids::Generation generation,
                             ids::ChainLease lease) {
  for (auto& r : coordinator.records()) {
    if (r.sid == sid && r.generation == generation && r.lease == lease && !r.retiring) return &r;
  }
  return nullptr;
}

// ---- view ----

bool PreparedKeyframeView::is_current() const {
  auto lock = coordinator_->lock_records();
  if (coordinator_->is_closed()) return false;
  const auto* r = matching_record(*coordinator_, identity_.sid, identity_.generation, identity_.lease);
  if (r == nullptr || !r->chain || identity_.secure_epoch < r->secure_epoch) return false;
  {
    auto retargets = coordinator_->lock_retargets();
    if (coordinator_->retarget_pending(identity_.sid, std::nullopt)) return false;
  }
  return admission_ && (*admission_)();
}

std::optional<std::pair<SourceSel, ids::Generation>> PreparedKeyframeView::bound_primary_source() const {
  if (identity_.sid != 0) return std::nullopt;
  auto lock = coordinator_->lock_records();
  if (coordinator_->is_closed()) return std::nullopt;
  const auto* r = matching_record(*coordinator_, identity_.sid, identity_.generation, identity_.lease);
  if (r == nullptr || !r->chain || identity_.secure_epoch < r->secure_epoch) return std::nullopt;
  {
    auto retargets = coordinator_->lock_retargets();
    if (coordinator_->retarget_pending(identity_.sid, std::nullopt)) return std::nullopt;
  }
  if (!admission_ || !(*admission_)() || !r->resolved_source) return std::nullopt;
  return std::pair(*r->resolved_source, r->generation);
}

bool PreparedKeyframeView::same_authority(const PreparedKeyframeView& other) const {
  const auto mine = bound_primary_source();
  return mine && mine == other.bound_primary_source();
}

// ---- claim ----

bool PreparedKeyframe::ready_to_arm(std::uint64_t now_us) const {
  if (!is_current()) return false;
  auto lock = coordinator_->lock_records();
  const auto* r = matching_record(*coordinator_, identity_.sid, identity_.generation, identity_.lease);
  if (r == nullptr) return false;
  switch (identity_.reason) {
    case KeyframeReason::ClientRequest:
    case KeyframeReason::NativeClientRequest:
      if (r->last_client_arm_us) {
        const std::uint64_t since = now_us > *r->last_client_arm_us ? now_us - *r->last_client_arm_us : 0;
        if (since < kClientThrottleUs) return false;
      }
      if (identity_.reason == KeyframeReason::NativeClientRequest) return true;
      [[fallthrough]];
    case KeyframeReason::BaseLag:
      if (identity_.secure_epoch > r->secure_epoch) return true;
      if (!r->chain) return false;
      return identity_.reason == KeyframeReason::BaseLag ? r->chain->ordinary_recovery_ready()
                                                         : r->chain->full_recovery_ready();
    default: return true;
  }
}

std::optional<std::uint64_t> PreparedKeyframe::unit_generation() const {
  if (!is_current()) return std::nullopt;
  return coordinator_->chains().chain_for(identity_.sid)->generation();
}

std::optional<std::uint64_t> PreparedKeyframe::source_generation() const {
  if (!is_current()) return std::nullopt;
  auto lock = coordinator_->lock_records();
  const auto* r = matching_record(*coordinator_, identity_.sid, identity_.generation, identity_.lease);
  if (r == nullptr) return std::nullopt;
  return r->expected_source_generation;
}

bool PreparedKeyframe::arm() && { return arm_checked(*coordinator_, identity_, admission_, evidence, false).armed; }

std::optional<std::pair<recovery_publication::NativeReceipt, PreparedKeyframeView>> PreparedKeyframe::arm_native() && {
  auto outcome = arm_checked(*coordinator_, identity_, admission_, std::nullopt, true);
  if (!outcome.armed || !outcome.receipt) return std::nullopt;
  return std::pair(std::move(*outcome.receipt), view());
}

namespace {

std::optional<SourceKeyframeClaim> with_window(std::optional<recovery_publication::Token> token,
                                               PreparedKeyframeView view) {
  if (!token) return std::nullopt;
  auto window = token->source_claim_window();
  if (!window) return std::nullopt;  // the token is dropped: nothing stands
  return SourceKeyframeClaim{std::move(*token), std::move(view), *window};
}

}  // namespace

std::optional<SourceKeyframeClaim> PreparedKeyframe::arm_source_recovery() && {
  std::optional<recovery_publication::Token> token;
  {
    auto lock = coordinator_->lock_records();
    if (coordinator_->is_closed()) return std::nullopt;
    auto* r = matching_record(*coordinator_, identity_.sid, identity_.generation, identity_.lease);
    if (r == nullptr || identity_.secure_epoch < r->secure_epoch) return std::nullopt;
    {
      auto retargets = coordinator_->lock_retargets();
      if (coordinator_->retarget_pending(identity_.sid, std::nullopt)) return std::nullopt;
    }
    if (!admission_ || !(*admission_)()) return std::nullopt;
    if (r->secure_epoch < identity_.secure_epoch) {
      if (!r->chain) return std::nullopt;
      r->chain->invalidate_recovery_publication();
    }
    r->secure_epoch = identity_.secure_epoch;
    if (!r->chain) return std::nullopt;
    token = r->chain->claim_source_recovery();
  }
  return with_window(std::move(token), view());
}

std::optional<SourceKeyframeClaim> PreparedKeyframe::adopt_source_recovery(std::uint64_t source) const {
  std::optional<recovery_publication::Token> token;
  {
    auto lock = coordinator_->lock_records();
    if (coordinator_->is_closed()) return std::nullopt;
    const auto* r = matching_record(*coordinator_, identity_.sid, identity_.generation, identity_.lease);
    if (r == nullptr || identity_.secure_epoch != r->secure_epoch) return std::nullopt;
    {
      auto retargets = coordinator_->lock_retargets();
      if (coordinator_->retarget_pending(identity_.sid, std::nullopt)) return std::nullopt;
    }
    if (!admission_ || !(*admission_)() || !r->chain) return std::nullopt;
    token = r->chain->adopt_source_recovery(source);
  }
  return with_window(std::move(token), view());
}

// ---- producer ----

std::optional<PreparedKeyframe> RetainedProducer::prepare_with(KeyframeReason reason, bool loud) const {
  if (!admission_) {
    refuse_prepare(loud, sid_, lease_, reason, "no-admission");
    return std::nullopt;
  }
  auto lock = coordinator_->lock_records();
  if (coordinator_->is_closed()) {
    lock.unlock();
    refuse_prepare(loud, sid_, lease_, reason, "closed");
    return std::nullopt;
  }
  if (!(*admission_)()) {
    const bool withheld = withhold_ && (*withhold_)();
    lock.unlock();
    refuse_prepare(loud, sid_, lease_, reason, withheld ? "withheld" : "not-admitted");
    return std::nullopt;
  }
  const auto* r = matching_record(*coordinator_, sid_, generation_, lease_);
  if (r == nullptr) {
    lock.unlock();
    refuse_prepare(loud, sid_, lease_, reason, "stale-record", generation_);
    return std::nullopt;
  }
  {
    auto retargets = coordinator_->lock_retargets();
    if (coordinator_->retarget_pending(sid_, std::nullopt)) {
      retargets.unlock();
      lock.unlock();
      refuse_prepare(loud, sid_, lease_, reason, "retarget-in-flight");
      return std::nullopt;
    }
  }
  return PreparedKeyframe(ClaimIdentity{lease_, r->secure_epoch, sid_, generation_, reason}, coordinator_, admission_);
}

bool RetainedProducer::native_key_pending() const {
  if (coordinator_->is_closed() || !admission_ || !(*admission_)()) return false;
  auto lock = coordinator_->lock_records();
  const auto* r = matching_record(*coordinator_, sid_, generation_, lease_);
  return r != nullptr && r->chain && r->chain->native_key_pending();
}

// ---- the guarded arm ----

ArmOutcome arm_checked(Coordinator& coordinator, const ClaimIdentity& claim, const Check& admission,
                       const std::optional<chain_facts::Evidence>& evidence, bool native) {
  auto lock = coordinator.lock_records();
  if (coordinator.is_closed()) return {};
  auto* r = matching_record(coordinator, claim.sid, claim.generation, claim.lease);
  if (r == nullptr || claim.secure_epoch < r->secure_epoch) return {};
  {
    auto retargets = coordinator.lock_retargets();
    if (coordinator.retarget_pending(claim.sid, std::nullopt)) return {};
  }
  if (claim.secure_epoch > r->secure_epoch && r->chain) r->chain->invalidate_recovery_publication();
  r->secure_epoch = claim.secure_epoch;
  if (!admission || !(*admission)()) return {};

  const bool client = is_client_reason(claim.reason);
  bool throttled = false;
  const std::uint64_t now_us = media_core::frame::wallclock_us();
  if (client && r->last_client_arm_us) {
    const std::uint64_t since = now_us > *r->last_client_arm_us ? now_us - *r->last_client_arm_us : 0;
    throttled = since < kClientThrottleUs;
  }
  const bool managed = r->chain && r->chain->managed_recovery();
  if (throttled && !managed) return {};

  ArmOutcome armed{true, std::nullopt};
  if (native) {
    if (!is_native_reason(claim.reason) || !r->chain) return {};
    armed.receipt = r->chain->arm_native_recovery();
    if (!armed.receipt) return {};
    TAVRIC_INFO(kClaimLog, "actor native recovery receipt accepted", {"reason", pd::name_of(claim.reason)},
                {"sid", claim.sid}, {"generation", claim.generation.value()}, {"lease", claim.lease.value()});
    if (client) r->last_client_arm_us = now_us;
    return armed;
  }
  if (!r->chain) return {};
  FunnelChain funnel(*r->chain);
  pd::KeyframeRequest request{claim.reason, ids::StreamId{claim.sid}, claim.generation, claim.lease,
                              claim.secure_epoch};
  std::optional<adaptive::RecoveryDetails> details;
  if (evidence && evidence->lost_fid) details = adaptive::RecoveryDetails{true, *evidence->lost_fid};
  // The registry's chains share the primary chain's hints, so its count is
  // every chain's; the reason of an armed key goes to the host's ring.
  const auto ring = coordinator.chains().forced_key_ring();
  if (!adaptive::force_owned_recovery(funnel, request, details, !throttled,
                                      coordinator.chains().primary()->hints().forced_keys, ring.get()))
    return {};
  if (client) r->last_client_arm_us = now_us;
  return armed;
}

}  // namespace tavric_host::chain_adapter
