#include "host/encode/av1_worker/output_fence.h"

#include "media-core/frame/wallclock.h"

namespace tavric_host::av1_worker {

std::unique_lock<std::mutex> Av1OutputFence::begin(std::uint8_t previous, std::uint8_t next, bool fenced,
                                                   std::uint64_t now_us) {
  std::unique_lock lock(mutex_);
  if (next != kCodecNumberAv1) {
    state_ = kFenceClosed;
  } else if (!fenced) {
    state_ = kFenceOpen;
  } else if (!(state_ == kFenceOpening && previous == kCodecNumberAv1)) {
    // A republication of AV1 during its own switch keeps waiting for the
    // same key; anything else starts a new switch.
    state_ = kFenceOpening;
    first_key_published_ = false;
    since_us_ = now_us;
  }
  return lock;
}

bool Av1OutputFence::publish(bool key, std::uint64_t ts_us, const std::function<bool()>& send) {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case kFenceClosed: return false;
    case kFenceOpening: {
      if (ts_us < since_us_) return false;
      if (!key && !first_key_published_) return false;
      const bool sent = send();
      if (sent && key) first_key_published_ = true;
      return sent;
    }
    default: return send();
  }
}

void Av1OutputFence::note_tier_select_event(const tier_select::Event& event, std::uint64_t time_us) {
  const auto* started = std::get_if<tier_select::TrialStarted>(&event);
  if (started == nullptr || started->to != media_core::ladder::Tier::Av1) return;
  std::lock_guard lock(mutex_);
  if (state_ == kFenceOpening) since_us_ = time_us;
}

std::uint8_t Av1OutputFence::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Av1OutputFence& output_fence() {
  // Leaked on purpose: an encoder's output thread may publish during exit.
  static auto* fence = new Av1OutputFence();
  return *fence;
}

void note_tier_select_event(const tier_select::Event& event, std::uint64_t time_us) {
  output_fence().note_tier_select_event(event, time_us);
}

std::unique_lock<std::mutex> begin_primary_av1_codec_publish(std::uint8_t previous, std::uint8_t next, bool fenced) {
  return output_fence().begin(previous, next, fenced, media_core::frame::wallclock_us());
}

}  // namespace tavric_host::av1_worker
