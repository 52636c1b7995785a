/*
 * Tracks the audio writer's generation, the latest send permission and a weakly held control view,
 * each under its own mutex. Writer calls carry a generation, and those older than the latest are
 * ignored, so a late call from a replaced writer cannot disturb its successor. The offer history
 * is switched on when a writer becomes ready and off when one starts or stops.
 */
#include "host/viewer_feedback/feedback/audio_capacity.h"

namespace tavric_host::feedback {
namespace {

// The limit is inclusive: a grant exactly 60 ms old is still fresh.
constexpr auto kAudioPermissionFresh = std::chrono::milliseconds(60);

}  // namespace

bool AudioCapacity::writer_starting(std::uint64_t generation) {
  std::lock_guard lock(offers_mutex_);
  if (generation == 0 || generation <= latest_writer_) return false;
  latest_writer_ = generation;
  ready_writer_.reset();
  // Without a ready writer the history gives no allowance; it starts empty
  // when the writer becomes ready.
  offers_.enabled = false;
  return true;
}

void AudioCapacity::writer_ready(std::uint64_t generation, Instant now) {
  std::lock_guard lock(offers_mutex_);
  // A newer generation may become ready without having been announced. Repeating the ready one
  // returns early, which keeps its first ready instant.
  if (generation == 0 || generation < latest_writer_ || ready_writer_ == generation) return;
  latest_writer_ = generation;
  ready_writer_ = generation;
  offers_.enabled = true;
  offers_.note(now, 0, now);  // empty, and the ready instant is now
}

bool AudioCapacity::writer_stopped(std::uint64_t generation) {
  std::lock_guard lock(offers_mutex_);
  if (generation == 0 || generation != latest_writer_) return false;
  ready_writer_.reset();
  offers_.enabled = false;
  return true;
}

std::pair<std::uint64_t, std::optional<std::uint64_t>> AudioCapacity::writer_generations() {
  std::lock_guard lock(offers_mutex_);
  return {latest_writer_, ready_writer_};
}

bool AudioCapacity::note_permission(bool granted, Instant when) {
  std::lock_guard lock(permission_mutex_);
  // The first permission is not a flip, and repeating the same answer only renews its time.
  const bool flipped = permission_ && permission_->first != granted;
  permission_ = std::make_pair(granted, when);
  return flipped;
}

bool AudioCapacity::permission_fresh(Instant now) {
  std::lock_guard lock(permission_mutex_);
  if (!permission_ || !permission_->first) return false;
  // A permission stamped after `now` has aged 0.
  const auto age = now > permission_->second ? now - permission_->second : Instant::duration::zero();
  return age <= kAudioPermissionFresh;
}

bool AudioCapacity::set_ctrl(std::weak_ptr<const AudioCtrlView> ctrl) {
  std::lock_guard lock(ctrl_mutex_);
  // A view that has since expired still counts as set.
  if (ctrl_) return false;
  ctrl_ = std::move(ctrl);
  return true;
}

std::shared_ptr<const AudioCtrlView> AudioCapacity::ctrl() {
  std::lock_guard lock(ctrl_mutex_);
  return ctrl_ ? ctrl_->lock() : nullptr;
}

}  // namespace tavric_host::feedback
