// Where the native pump puts a finished RTP packet: behind this interface
// the pump's logic does not know the WebRTC stack. The one implementation
// writes to the session's static RTP video track, inside the calling task,
// so a task-local write context set around the call is seen by the writer at
// the end of the track's pipeline.
//
//   TrackRtpWriter writer(track);
//   if (auto r = co_await writer.write_packet(packet); !r) return fail("native RTP packet write failed: " + r.error());
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/runtime/task.h"
#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

// The pump's error: a message that gains context on its way up.
using PumpError = std::string;

class NativeRtpWriter {
 public:
  virtual ~NativeRtpWriter() = default;
  // Success whatever byte count the stack reports; its error text unchanged.
  virtual platform::runtime::Task<std::expected<void, PumpError>> write_packet(
      const platform::webrtc::rtp::Packet& packet) const = 0;
};

class TrackRtpWriter final : public NativeRtpWriter {
 public:
  explicit TrackRtpWriter(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track) : track_(std::move(track)) {}
  platform::runtime::Task<std::expected<void, PumpError>> write_packet(
      const platform::webrtc::rtp::Packet& packet) const override;

 private:
  std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track_;
};

}  // namespace tavric_host::lane_pump::native_pump
