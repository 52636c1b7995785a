// The native video track: the stack's static RTP track, wrapped so that the
// native video task can wait until the stack has bound it to its sender.
//
//   auto track = BoundTrack::make(std::make_shared<media::StaticRtpTrack>(codec));
//   sender = media::RtpSender::create(track);             // the peer connection's local track
//   co_await track->wait_bound(*stop);                   // true once bound, false when stopped first
//
// Bind and unbind forward to the static track; on success they flip the
// bound flag and wake every waiter. A refused bind or unbind leaves the
// flag as it was.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::native_rtp {

class BoundTrack final : public platform::webrtc::media::MediaTrack {
 public:
  static std::shared_ptr<BoundTrack> make(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track) {
    return std::make_shared<BoundTrack>(std::move(track));
  }
  explicit BoundTrack(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track) : track_(std::move(track)) {}

  const std::string& id() const override { return track_->id(); }
  const std::string& stream_id() const override { return track_->stream_id(); }
  platform::webrtc::media::MediaKind kind() const override;
  const platform::webrtc::media::CodecParameters& codec() const override { return track_->codec(); }
  platform::webrtc::Result<void> bind(platform::webrtc::media::TrackBinding binding) override;
  void unbind() override;

  bool bound() const { return bound_.load(std::memory_order_seq_cst); }
  // True once bound; false when the stop signal fires first.
  platform::runtime::Task<bool> wait_bound(const stream_supervisor::StopSignal& stop);
  const std::shared_ptr<platform::webrtc::media::StaticRtpTrack>& track() const { return track_; }

 private:
  std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track_;
  platform::runtime::Notify changed_;
  std::atomic<bool> bound_{false};
};

}  // namespace tavric_host::native_rtp
