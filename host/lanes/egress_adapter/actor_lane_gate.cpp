#include "host/lanes/egress_adapter/actor_lane_gate.h"

#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::egress_adapter {

// ---- gate ----

bool ActorLaneGate::fence_names_this_session(const std::shared_ptr<fences::SessionIngressFence>& fence) const {
  return fence && fence->session() == binding_.root && fence->task() == binding_.lease &&
         fences::SessionApplyCheck(fence).is_open();
}

bool ActorLaneGate::live() const {
  return fence_names_this_session(fence_) && check_.admits(binding_.sid, binding_.generation, binding_.epoch);
}

bool ActorLaneGate::held() const {
  if (!fence_names_this_session(fence_)) return false;
  return !check_.admits(binding_.sid, binding_.generation, binding_.epoch) &&
         check_.retains(binding_.sid, binding_.generation, binding_.epoch);
}

LaneDecision ActorLaneGate::decision(ids::Generation generation, ids::EgressLaneEpoch epoch,
                                     const std::shared_ptr<fences::SessionIngressFence>& fence) const {
  if (!fence_names_this_session(fence)) return LaneDecision::Fenced;
  if (check_.admits(binding_.sid, generation, epoch)) return LaneDecision::Admitted;
  if (check_.retains(binding_.sid, generation, epoch)) return LaneDecision::Retained;
  return LaneDecision::Refused;
}

bool ActorLaneGate::request(stream_supervisor::KeyframeReason reason,
                            const std::optional<feedback::KeyEvidence>& evidence) const {
  if (!bound_) return false;
  if (auto book = feedback_.lock()) {
    // The book weighs the request against this lane's ledger.
    return feedback::request_recovery(*book, *book->context().recovery_facts, binding_.sid.value(),
                                      bound_->forwarder_epoch, *bound_->producer, reason, evidence,
                                      media_core::frame::wallclock_us());
  }
  auto key = bound_->producer->prepare(reason, true);
  if (!key) return false;
  if (evidence) key->attach_evidence(*evidence);
  return std::move(*key).arm();
}

bool ActorLaneGate::request_keyframe(std::uint32_t /*sid*/, stream_supervisor::KeyframeReason reason) {
  return request(reason, std::nullopt);
}

bool ActorLaneGate::request_keyframe_evidence(std::uint32_t /*sid*/, stream_supervisor::KeyframeReason reason,
                                              const stream_supervisor::KeyRequestEvidence& evidence) {
  return request(reason, feedback::KeyEvidence{evidence.fid, evidence.src_gen});
}

std::unique_ptr<feedback::PreparedKey> ActorLaneGate::prepare_keyframe(feedback::KeyframeReason reason) const {
  if (!bound_) return nullptr;
  return bound_->producer->prepare(reason, true);
}

bool ActorLaneGate::request_native_keyframe(feedback::KeyframeReason reason) const {
  auto key = prepare_keyframe(reason);
  return key && std::move(*key).arm();
}

std::optional<feedback::ArmedNativeKey> ActorLaneGate::arm_native_recovery(feedback::KeyframeReason reason) const {
  if (!observes_native_recovery()) return std::nullopt;
  auto key = prepare_keyframe(reason);
  if (!key) return std::nullopt;
  return std::move(*key).arm_native();
}

// ---- the session's gates ----

void LaneGates::install(ActorLaneGate gate) {
  std::lock_guard lock(mutex_);
  const std::uint32_t sid = gate.sid();
  gates_.insert_or_assign(sid, std::move(gate));
}

void LaneGates::remove(std::uint32_t sid) {
  std::optional<ActorLaneGate> gone;  // its producer is released after the lock
  std::lock_guard lock(mutex_);
  if (auto it = gates_.find(sid); it != gates_.end()) {
    gone.emplace(std::move(it->second));
    gates_.erase(it);
  }
}

std::optional<ActorLaneGate> LaneGates::clone(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(sid);
  if (it == gates_.end()) return std::nullopt;
  return it->second;
}

bool LaneGates::record_bound(std::uint32_t sid, std::uint32_t generation, BoundProducer bound) {
  std::optional<BoundProducer> replaced;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = gates_.find(sid);
  if (it == gates_.end() || it->second.generation() != generation) return false;
  replaced = it->second.bound();
  it->second.set_bound(std::move(bound));
  return true;
}

// ---- stamped source ----

void StampedAuSource::publish_bound(std::uint32_t sid, std::uint32_t epoch,
                                    const stream_supervisor::AuSubscription& sub) {
  if (!sub.producer) return;
  (void)gates_->record_bound(sid, sub.gen, BoundProducer{epoch, sub.producer});
}

std::optional<stream_supervisor::AuSubscription> StampedAuSource::subscribe_bound(std::uint32_t sid,
                                                                                  std::optional<std::uint32_t>) {
  auto gate = gates_->clone(sid);
  if (!gate) return std::nullopt;
  gate->set_bound(std::nullopt);  // the subscription's own gate copies carry no producer
  const auto& b = gate->binding();
  // Retained is enough: a withheld lane keeps its subscription.
  if (!gate->live() && !gate->held()) return std::nullopt;

  const std::uint64_t stamp = stamp_->load(std::memory_order_acquire);
  auto sub = sid == 0 && stamp != 0 ? source_->subscribe_native_av1(0, gate->generation())
                                    : source_->subscribe_bound(sid, gate->generation());
  if (!sub) return std::nullopt;

  if (sub->startup && gate->decision(b.generation, b.epoch, gate->fence()) != LaneDecision::Admitted) {
    // A lane that may not send yet must not replay the run's start: it
    // begins at the newest unit once admitted.
    sub->base = sub->base.resubscribe();
    sub->startup = false;
  }
  if (sub->producer) {
    sub->producer->set_checks([admit = *gate] { return admit.live(); }, [hold = *gate] { return hold.held(); });
  }
  return sub;
}

std::uint32_t StampedAuSource::confirm_gen(std::uint32_t sid) {
  auto gate = gates_->clone(sid);
  return gate ? gate->generation() : 0;
}

}  // namespace tavric_host::egress_adapter
