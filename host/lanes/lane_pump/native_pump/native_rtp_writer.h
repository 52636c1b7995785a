// Where the native pump puts a finished RTP packet: behind this interface
// the pump's logic does not know the WebRTC stack. The one implementation
// writes to the session's static RTP video track, inside the calling task,
// so a task-local write context set around the call is seen by the writer at
// the end of the track's pipeline.
//
//   TrackRtpWriter writer(track);
//   if (auto r = co_await writer.write_packet(packet); !r) return fail("native RTP packet write failed: " + r.error());
//
// Once the session's connection has closed its media, the track is unbound
// (`media_ended`): what fails after that (a write, the controller's answer
// for a binding the close retired, a lease the stopped sender never took
// back) is the session's ordinary end, not the pump's fault.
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
  // True once the stream this writer feeds is gone with the session's
  // connection; a writer with no such stream never says so.
  virtual bool media_ended() const { return false; }
  // True while the stream this writer feeds is bound: its media can still
  // end with the connection's close.
  virtual bool media_bound() const { return false; }
};

class TrackRtpWriter final : public NativeRtpWriter {
 public:
  explicit TrackRtpWriter(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track);
  platform::runtime::Task<std::expected<void, PumpError>> write_packet(
      const platform::webrtc::rtp::Packet& packet) const override;
  // The track was bound and is no longer: the connection's close unbinds it
  // before it retires the binding's generation and stops the sender.
  bool media_ended() const override;
  bool media_bound() const override;

 private:
  // A track never bound is not one whose media ended. The track itself
  // keeps that: in release mode the pump's originals reach the wire through
  // the controller, never through this writer, and the writer may be made
  // before the stack binds the track.
  std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track_;
};

}  // namespace tavric_host::lane_pump::native_pump
