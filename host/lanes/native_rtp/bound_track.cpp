/*
 * Forwards bind and unbind to the static track and mirrors the result in an atomic flag.
 * wait_bound rechecks that flag after a wake, so the flag is changed before the waiters are woken.
 */
#include "host/lanes/native_rtp/bound_track.h"

#include "platform/runtime/select.h"

namespace tavric_host::native_rtp {

namespace media = platform::webrtc::media;

media::MediaKind BoundTrack::kind() const {
  // The kind follows the codec; the static track only carries video.
  return track_->codec().mime_type.starts_with("audio/") ? media::MediaKind::audio : media::MediaKind::video;
}

platform::webrtc::Result<void> BoundTrack::bind(media::TrackBinding binding) {
  auto bound = track_->bind(std::move(binding));
  if (bound) {
    bound_.store(true, std::memory_order_seq_cst);
    changed_.notify_waiters();
  }
  return bound;
}

void BoundTrack::unbind() {
  track_->unbind();
  bound_.store(false, std::memory_order_seq_cst);
  changed_.notify_waiters();
}

platform::runtime::Task<bool> BoundTrack::wait_bound(const stream_supervisor::StopSignal& stop) {
  for (;;) {
    // Both waits are enabled before the flags are read, so a bind or stop that lands between the
    // checks and the suspension still wakes this turn.
    platform::runtime::Notified next = changed_.notified();
    next.enable();
    platform::runtime::Notified stopped = stop.notified();
    stopped.enable();
    if (bound()) co_return true;
    if (stop.is_set()) co_return false;
    auto chosen = co_await platform::runtime::select_biased(stopped, next);
    if (chosen.index() == 0) co_return false;
  }
}

}  // namespace tavric_host::native_rtp
