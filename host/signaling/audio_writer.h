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
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::signaling {

// Whether the session's viewer may hear audio now; asked once a packet.
using MayHearAudio = std::function<bool()>;

// How many samples the writer wrote and left silent, for the tests.
struct AudioWriterCounts {
  std::uint64_t written = 0;  // samples with the packet's bytes
  std::uint64_t silent = 0;   // empty samples for packets the viewer may not hear
  std::uint64_t early = 0;    // packets dropped before the connection was keyed
};

// Runs until the channel is closed and empty, or the first failed write
// after one succeeded. No `may_hear`: every packet is heard.
platform::runtime::Task<AudioWriterCounts> run_audio_writer(
    std::shared_ptr<platform::webrtc::media::SampleTrack> track,
    platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> packets, MayHearAudio may_hear = {});

}  // namespace tavric_host::signaling
