// The actor mode's gate of one session lane, and the session's access-unit
// source that stamps every bound subscription with the actor's lane binding.
//
// A gate answers from two shared facts, never from a call made to it: the
// session's ingress fence (still open, still this root and task lease) and
// the actor's egress admission (this stream's lane, with this generation and
// epoch, admitted or at least retained). A withheld lane is retained but not
// admitted: its forwarder keeps its subscription and sends nothing. The
// coordinator installs one gate per bound stream in the session's `LaneGates`;
// forwarders work on clones of it.
//
//   auto gates = std::make_shared<LaneGates>();
//   gates->install(ActorLaneGate(binding_of_request, admission, ingress, feedback, root, lease));
//   auto source = std::make_shared<StampedAuSource>(chain_source, gates, stamp);
//   auto sub = source->subscribe_bound(sid, std::nullopt);   // none unless the lane is retained
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host-control/handles/fences.h"
#include "host-control/ids/ids.h"
#include "host/lanes/stream_supervisor/au_source.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"

namespace tavric_host::egress_adapter {

namespace ids = tavric_host_control::ids;
namespace fences = tavric_host_control::handles;

// What `ActorLaneGate::decision` finds, in the order it tests.
enum class LaneDecision : std::uint8_t { Fenced, Admitted, Retained, Refused };

// The key-frame recovery handle of a lane's live forwarder.
struct BoundProducer {
  std::uint32_t forwarder_epoch = 0;
  std::shared_ptr<feedback::KeyProducer> producer;
};

class ActorLaneGate final : public stream_supervisor::LaneGate {
 public:
  struct Binding {
    ids::SessionId root;
    ids::SessionTaskLease lease;
    ids::StreamId sid;
    ids::Generation generation;
    ids::EgressLaneEpoch epoch;
  };
  ActorLaneGate(Binding binding, std::shared_ptr<fences::EgressAdmissionFence> admission,
                std::shared_ptr<fences::SessionIngressFence> fence, std::weak_ptr<feedback::SessionFeedback> feedback)
      : binding_(binding),
        admission_(admission),
        check_(std::move(admission)),
        fence_(std::move(fence)),
        feedback_(std::move(feedback)) {}

  const Binding& binding() const noexcept { return binding_; }
  std::uint32_t sid() const noexcept { return binding_.sid.value(); }
  std::uint32_t generation() const noexcept { return binding_.generation.value(); }
  const std::optional<BoundProducer>& bound() const noexcept { return bound_; }
  void set_bound(std::optional<BoundProducer> bound) { bound_ = std::move(bound); }

  // The fence is open and names this root and lease, and the lane is
  // admitted: committed with this binding and not withheld. A withheld lane
  // (a hidden viewer, the secure desktop) sends nothing and prepares no key.
  bool live() const;
  // The same fence conditions; retained (committed) but withheld.
  bool held() const;
  LaneDecision decision(ids::Generation generation, ids::EgressLaneEpoch epoch,
                        const std::shared_ptr<fences::SessionIngressFence>& fence) const;
  const std::shared_ptr<fences::SessionIngressFence>& fence() const noexcept { return fence_; }
  // The admission the gate was issued under; the quality policy's lanes are
  // fenced by the same one.
  const std::shared_ptr<fences::EgressAdmissionFence>& admission() const noexcept { return admission_; }

  // ---- as the forwarders' lane gate ----
  bool admits(const video_au::BaseAu&) override { return live(); }
  bool admits_chroma() override { return live(); }
  bool chroma_fence() override { return live(); }
  bool enhancement_held() override { return false; }
  std::shared_ptr<platform::runtime::Notify> enhancement_release() override { return nullptr; }
  bool request_keyframe(std::uint32_t sid, stream_supervisor::KeyframeReason reason) override;
  bool request_keyframe_evidence(std::uint32_t sid, stream_supervisor::KeyframeReason reason,
                                 const stream_supervisor::KeyRequestEvidence& evidence) override;

  // ---- as the native RTP path's admission (stream 0's gate) ----
  bool native_admits() const { return live(); }
  bool keyframe_pending() const { return bound_ && bound_->producer->native_key_pending(); }
  bool observes_native_recovery() const noexcept { return binding_.sid.value() == 0; }
  std::unique_ptr<feedback::PreparedKey> prepare_keyframe(feedback::KeyframeReason reason) const;
  bool request_native_keyframe(feedback::KeyframeReason reason) const;
  // Prepares and arms a native recovery key: none when nothing is bound, a
  // check refuses it, or this is not the stream that observes recovery.
  std::optional<feedback::ArmedNativeKey> arm_native_recovery(feedback::KeyframeReason reason) const;

 private:
  bool fence_names_this_session(const std::shared_ptr<fences::SessionIngressFence>& fence) const;
  bool request(stream_supervisor::KeyframeReason reason, const std::optional<feedback::KeyEvidence>& evidence) const;

  Binding binding_;
  std::shared_ptr<fences::EgressAdmissionFence> admission_;
  fences::EgressApplyCheck check_;
  std::shared_ptr<fences::SessionIngressFence> fence_;
  std::weak_ptr<feedback::SessionFeedback> feedback_;
  std::optional<BoundProducer> bound_;
};

// The session's gates by stream; written by the coordinator, read by the
// forwarders' gate factory, the stamped source and the feedback hooks. The
// lock is held only to look up, clone or record one gate.
class LaneGates {
 public:
  // Replaces the stream's gate (a replaced gate loses its producer).
  void install(ActorLaneGate gate);
  void remove(std::uint32_t sid);
  std::optional<ActorLaneGate> clone(std::uint32_t sid) const;
  // Records the producer when the stream's gate is for `generation`; false
  // otherwise (no gate, or another generation).
  bool record_bound(std::uint32_t sid, std::uint32_t generation, BoundProducer bound);
  // Runs `read` over every installed gate under the lock; `read` must not
  // call back into the gates.
  template <typename F>
  auto read_locked(F&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(std::as_const(gates_));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, ActorLaneGate> gates_;
};

// The session's access-unit source in actor mode: every operation not listed
// goes to the wrapped source unchanged. A bound subscription exists only
// while the actor retains the stream's lane, is made for the gate's
// generation, and its producer is fenced by the same gate.
class StampedAuSource final : public stream_supervisor::AuSource {
 public:
  StampedAuSource(std::shared_ptr<stream_supervisor::AuSource> source, std::shared_ptr<LaneGates> gates,
                  std::shared_ptr<std::atomic<std::uint64_t>> source_stamp)
      : source_(std::move(source)), gates_(std::move(gates)), stamp_(std::move(source_stamp)) {}

  void publish_bound(std::uint32_t sid, std::uint32_t epoch, const stream_supervisor::AuSubscription& sub) override;
  // Native AV1 is offered only through `subscribe_bound`.
  std::optional<stream_supervisor::AuSubscription> subscribe_native_av1(std::uint32_t,
                                                                        std::optional<std::uint32_t>) override {
    return std::nullopt;
  }
  bool native_av1_requested() override { return stamp_->load(std::memory_order_acquire) != 0; }
  bool av1_exclusive(std::uint32_t sid) override { return source_->av1_exclusive(sid); }
  // The caller's generation is not used: the gate's is.
  std::optional<stream_supervisor::AuSubscription> subscribe_bound(std::uint32_t sid,
                                                                   std::optional<std::uint32_t>) override;
  std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> subscribe_chroma(
      std::uint32_t sid) override {
    return source_->subscribe_chroma(sid);
  }
  std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe(std::uint32_t sid) override {
    return source_->subscribe(sid);
  }
  std::optional<wire::SourceIdent> source(std::uint32_t sid) override { return source_->source(sid); }
  // The generation of the stream's gate; 0 without one.
  std::uint32_t confirm_gen(std::uint32_t sid) override;
  std::uint64_t expected_src_gen(std::uint32_t sid) override { return source_->expected_src_gen(sid); }

 private:
  std::shared_ptr<stream_supervisor::AuSource> source_;
  std::shared_ptr<LaneGates> gates_;
  std::shared_ptr<std::atomic<std::uint64_t>> stamp_;
};

}  // namespace tavric_host::egress_adapter
