// The session's audio writer: the Opus packets the session's track feeder
// sends through the carrier's track sender, each written as one 20 ms sample
// onto the connection's audio track ("tavric-audio"), where the media
// transport packetizes them as RTP and SRTP protects them.
//
//   auto writer = run_audio_writer(std::move(starter.audio_track), std::move(*starter.audio_packets), may_hear);
//   tasks.spawn(std::move(writer));   // ends when every sender is gone
//
// While the viewer may not hear audio each packet becomes an empty sample of
// the same 20 ms (the RTP clock moves on, nothing is sent). Packets that come
// before the connection has keyed SRTP are dropped (the sound of the first
// moments is lost, as a lag would lose it); after the first sample went out,
// the first failed write ends the writer, which closes the channel: the
// feeder then ends with "native audio track sink closed".
//
// Given the session's carrier, the writer registers with it first (the
// carrier's writer generation) and reports its stop once, with its own
// generation, when it ends or its task is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::signaling {

// Whether the session's viewer may hear audio now; asked once a packet.
using MayHearAudio = std::function<bool()>;

// How many samples the writer wrote and left silent, for the tests.
struct AudioWriterCounts {
  std::uint64_t written = 0;     // samples with the packet's bytes
  std::uint64_t silent = 0;      // empty samples for packets the viewer may not hear
  std::uint64_t early = 0;       // packets dropped before the connection was keyed
  std::uint64_t generation = 0;  // the carrier's writer generation, 0 without a carrier
};

// A writer's registration with its carrier: made by registering, it reports
// the writer stopped with its generation when released or dropped.
class DcAudioWriterGuard {
 public:
  explicit DcAudioWriterGuard(std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier);
  ~DcAudioWriterGuard() { release(); }
  DcAudioWriterGuard(const DcAudioWriterGuard&) = delete;
  DcAudioWriterGuard& operator=(const DcAudioWriterGuard&) = delete;
  DcAudioWriterGuard(DcAudioWriterGuard&&) = delete;
  DcAudioWriterGuard& operator=(DcAudioWriterGuard&&) = delete;

  std::uint64_t generation() const noexcept { return generation_; }
  // Reports the stop now (once) and lets the carrier go.
  void release() noexcept;

 private:
  std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier_;
  std::uint64_t generation_ = 0;
};

// Runs until the channel is closed and empty, or the first failed write
// after one succeeded. No `may_hear`: every packet is heard.
platform::runtime::Task<AudioWriterCounts> run_audio_writer(
    std::shared_ptr<platform::webrtc::media::SampleTrack> track,
    platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> packets, MayHearAudio may_hear = {});

// The same registered with the session's carrier: the stop is reported after
// the packet channel's receiver is gone.
platform::runtime::Task<AudioWriterCounts> run_audio_writer(
    std::shared_ptr<platform::webrtc::media::SampleTrack> track,
    platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> packets,
    std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier, MayHearAudio may_hear = {});

}  // namespace tavric_host::signaling
