// How a lane asks whether it may send base media, whether the 4:4:4 chroma
// layer may flow, and how it asks for key frames.
//
// `ReferenceLaneGate` is the always-open gate of the reference supervisor: it
// admits everything and turns a key-frame request into a forced zero-copy key
// on the stream's chain, through the chain directory it is handed or another
// route; one built over no chains counts and
// logs its keys but arms none. `HeldChromaGate` wraps any gate with an
// `EnhancementHold`, so that the chroma layer waits until the base lane has
// released the hold. The actor-mode gate lives with the egress coordinator.
//
//   auto hold = EnhancementHold::create();
//   auto gate = std::make_shared<HeldChromaGate>(std::make_shared<ReferenceLaneGate>(), hold);
//   gate->admits_chroma();   // false until the base lane releases `hold`
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host-control/ports/dispatch/outcomes.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/notify.h"

namespace tavric_host::chain_api {
struct ForcedKeyCount;
class ChainDirectory;
}  // namespace tavric_host::chain_api

namespace tavric_host::adaptive {
class KeyframeHooks;
}  // namespace tavric_host::adaptive

namespace tavric_host::stream_supervisor {

using KeyframeReason = tavric_host_control::ports::dispatch::KeyframeReason;

// What a recovery-driven key request carries for the actor's recovery
// bookkeeping; the reference gates ignore it.
struct KeyRequestEvidence {
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
};

class LaneGate {
 public:
  virtual ~LaneGate() = default;
  // The lane may send base media now; `unit` is the unit it is about to
  // start, drop or repair.
  virtual bool admits(const video_au::BaseAu& unit) = 0;
  virtual bool admits_chroma() = 0;
  // The gate still stands for the chroma layer; a chroma lane waiting for a
  // release stops waiting when it is false.
  virtual bool chroma_fence() = 0;
  virtual bool enhancement_held() = 0;
  // Woken when a held enhancement is released; none when the gate never holds.
  virtual std::shared_ptr<platform::runtime::Notify> enhancement_release() = 0;
  // True when the request was taken.
  virtual bool request_keyframe(std::uint32_t sid, KeyframeReason reason) = 0;
  virtual bool request_keyframe_evidence(std::uint32_t sid, KeyframeReason reason,
                                         const KeyRequestEvidence& evidence) = 0;
};

// The text under which the reference gate forces a key for `reason`.
std::string_view reference_key_text(KeyframeReason reason) noexcept;

class ReferenceLaneGate final : public LaneGate {
 public:
  // Over no chains: each forced key is counted and logged, none is armed.
  ReferenceLaneGate();
  // Arms the directory's chains and counts on its forced-key count.
  explicit ReferenceLaneGate(const std::shared_ptr<chain_api::ChainDirectory>& chains);
  // Arms through `keys` and counts each forced key on `count`.
  ReferenceLaneGate(std::shared_ptr<adaptive::KeyframeHooks> keys, std::shared_ptr<chain_api::ForcedKeyCount> count);

  bool admits(const video_au::BaseAu&) override { return true; }
  bool admits_chroma() override { return true; }
  bool chroma_fence() override { return true; }
  bool enhancement_held() override { return false; }
  std::shared_ptr<platform::runtime::Notify> enhancement_release() override { return nullptr; }
  // Forces the next frame of the stream's chain to be a key; always true.
  bool request_keyframe(std::uint32_t sid, KeyframeReason reason) override;
  bool request_keyframe_evidence(std::uint32_t sid, KeyframeReason reason, const KeyRequestEvidence&) override {
    return request_keyframe(sid, reason);
  }

 private:
  std::shared_ptr<adaptive::KeyframeHooks> keys_;
  std::shared_ptr<chain_api::ForcedKeyCount> count_;
};

class HeldChromaGate final : public LaneGate {
 public:
  HeldChromaGate(std::shared_ptr<LaneGate> inner, std::shared_ptr<EnhancementHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  bool admits(const video_au::BaseAu& unit) override { return inner_->admits(unit); }
  // Never true while the hold is held, nor when the inner gate refuses.
  bool admits_chroma() override { return inner_->admits_chroma() && !hold_->held(); }
  // The inner gate's chroma admission, without the hold: the fence falls when
  // the gate itself closes the chroma layer, not when the hold is raised.
  bool chroma_fence() override { return inner_->admits_chroma(); }
  bool enhancement_held() override { return hold_->held(); }
  std::shared_ptr<platform::runtime::Notify> enhancement_release() override { return hold_->waiters(); }
  bool request_keyframe(std::uint32_t sid, KeyframeReason reason) override {
    return inner_->request_keyframe(sid, reason);
  }
  // The evidence is dropped: the inner gate sees a plain request.
  bool request_keyframe_evidence(std::uint32_t sid, KeyframeReason reason, const KeyRequestEvidence&) override {
    return inner_->request_keyframe(sid, reason);
  }

 private:
  std::shared_ptr<LaneGate> inner_;
  std::shared_ptr<EnhancementHold> hold_;
};

}  // namespace tavric_host::stream_supervisor
