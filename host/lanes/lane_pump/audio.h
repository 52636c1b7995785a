// The session's Opus audio lane: the Mac's system audio from the process's
// audio bus, encoded at the session's settings (`AudioCtrl`) and delivered
// to the viewer, either framed on a unidirectional lane (WebTransport, a
// data-channel writer) or as raw packets into a native audio track.
//
// Lane wire format (big-endian; kind byte, 32-bit length, payload): one
// 68-byte INIT (kind 0, the JSON text below), then one message of kind 2 per
// non-empty Opus packet: 32-bit sequence number (from 0 per lane run), 64-bit
// wall-clock time of the write in microseconds, the packet.
//
//   AudioEnd end = co_await run_audio(stream, bus, ctrl, latch);
//   AudioEnd end = co_await run_session_audio_stoppable(carrier, bus, ctrl, latch, stop);
//
// A slow lane is not queued for: while a write waits the bus is not read, and
// the backlog is skipped as a lag at the next chunk.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/capture/audio_source/audio_source.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/media/audio/audio_encoder.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "host/media/wire/stream_init.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::audio {

struct AudioEnd {
  enum class Kind : std::uint8_t { SourceClosed, NotServed, LaneFailed };
  Kind kind = Kind::SourceClosed;
  std::string text;  // LaneFailed

  static AudioEnd source_closed() { return {}; }
  static AudioEnd not_served() { return {Kind::NotServed, {}}; }
  static AudioEnd lane_failed(std::string t) { return {Kind::LaneFailed, std::move(t)}; }
  bool operator==(const AudioEnd&) const = default;
};

// "SourceClosed", "NotServed", "LaneFailed(\"...\")"
std::string describe_child_value(const AudioEnd& end);

inline constexpr std::string_view kAudioInitJson = R"({"role":"audio","codec":"opus","sampleRate":48000,"channels":2})";
inline constexpr std::size_t kAudioInitBytes = 5 + kAudioInitJson.size();  // 68
inline constexpr std::uint8_t kAudioPacketKind = 0x02;
inline constexpr std::size_t kAudioPacketHeader = 17;
// The lane the audio rides on (WebTransport gives it send priority 10).
inline constexpr wire::StreamIdent kAudioLaneIdent{0, 1, {}};

// The INIT message, byte for byte; it always announces 48 kHz stereo.
std::array<std::uint8_t, kAudioInitBytes> audio_init_message();
// One framed packet message: 17 + n bytes.
std::vector<std::uint8_t> audio_packet_message(std::uint32_t seq, std::uint64_t wall_us,
                                               std::span<const std::uint8_t> packet);

// The encoder stage: pulls chunks from the bus and turns them into packets
// at the control's current settings.
class OpusStage {
 public:
  enum class Step : std::uint8_t { Nothing, Encoded, SourceClosed };

  OpusStage(platform::runtime::broadcast::Receiver<audio_source::AudioChunk> rx, bool fec)
      : rx_(std::move(rx)), fec_(fec) {}

  // Waits for the next chunk. Encoded: `packets()` holds its packets
  // (possibly none, possibly empty ones). A lag skips the lost audio.
  platform::runtime::Task<Step> next(const AudioCtrl& ctrl);
  // What the last chunk gave; the caller takes them out.
  std::vector<std::vector<std::uint8_t>>& packets() noexcept { return packets_; }
  const std::optional<::tavric_host::audio::AudioEncoder>& encoder() const noexcept { return encoder_; }
  std::uint32_t current_bitrate() const noexcept { return current_bitrate_; }

  // The step after the chunk was received (exposed for the stage's tests).
  Step take(const audio_source::AudioChunk& chunk, const AudioCtrl& ctrl);

 private:
  std::vector<std::vector<std::uint8_t>> packets_;
  std::optional<::tavric_host::audio::AudioEncoder> encoder_;
  platform::runtime::broadcast::Receiver<audio_source::AudioChunk> rx_;
  std::uint32_t current_bitrate_ = 0;
  bool fec_;
};

namespace internal {
inline constexpr std::string_view kLane = "audio";

inline AudioEnd fail(const lane_gate::LaneFailure& latch, std::string_view what, const carrier::LaneIoError& e) {
  latch.fail(kLane, e.text);
  return AudioEnd::lane_failed(std::string(what) + e.text);
}
}  // namespace internal

// The lane writer: INIT, then one message per non-empty packet, a flush per
// chunk. Runs until the bus closes or the lane fails (the latch is told).
template <carrier::LaneWriter W>
platform::runtime::Task<AudioEnd> run_audio(W& writer, audio_source::AudioBus& bus, std::shared_ptr<AudioCtrl> ctrl,
                                            lane_gate::LaneFailure latch) {
  const WtAudioWriterGuard writer_guard(ctrl, ctrl->start_capacity_audio_writer());
  {
    const auto write_guard = ctrl->wt_audio_write();
    const auto init = audio_init_message();
    if (auto r = co_await dc_pump::internal::write_all(writer, init); !r) {
      co_return internal::fail(latch, "audio INIT write failed: ", r.error());
    }
    if (auto r = co_await writer.flush(); !r) co_return internal::fail(latch, "audio INIT flush failed: ", r.error());
  }
  ctrl->ready_capacity_audio_writer(writer_guard.generation());
  // Audio captured before the lane was ready is never sent.
  OpusStage stage(bus.subscribe(), false);
  std::uint32_t seq = 0;
  while (true) {
    const OpusStage::Step step = co_await stage.next(*ctrl);
    if (step == OpusStage::Step::SourceClosed) co_return AudioEnd::source_closed();
    if (step == OpusStage::Step::Nothing) continue;
    const auto write_guard = ctrl->wt_audio_write();
    std::vector<std::vector<std::uint8_t>> packets = std::move(stage.packets());
    stage.packets().clear();
    for (const std::vector<std::uint8_t>& packet : packets) {
      if (packet.empty()) continue;
      const std::vector<std::uint8_t> frame = audio_packet_message(seq, media_core::frame::wallclock_us(), packet);
      ++seq;  // wraps at 2^32
      std::optional<feedback::AudioOfferGuard> offer = ctrl->begin_capacity_audio_offer(frame.size());
      if (auto r = co_await dc_pump::internal::write_all(writer, frame); !r) {
        co_return internal::fail(latch, "audio packet write failed: ", r.error());  // the offer is abandoned
      }
      if (offer) offer->complete(ctrl->now());
      ctrl->note_audio_write(media_core::frame::wallclock_us());
    }
    if (auto r = co_await writer.flush(); !r) co_return internal::fail(latch, "audio packet flush failed: ", r.error());
  }
}

// The native track feeder: raw packets (FEC on) into the track's bounded
// channel, waiting for room.
platform::runtime::Task<AudioEnd> run_audio_track(platform::runtime::mpsc::Sender<std::vector<std::uint8_t>> track,
                                                  audio_source::AudioBus& bus, std::shared_ptr<AudioCtrl> ctrl,
                                                  lane_gate::LaneFailure latch);

// What the session path needs of a stop signal: a set test and a wait.
template <typename S>
concept StopLike = requires(const S& s) {
  { s.is_set() } -> std::convertible_to<bool>;
  { s.wait() } -> std::same_as<platform::runtime::Task<void>>;
};

// A carrier that can open the audio lane.
template <typename C>
concept AudioLaneCarrier = requires(const C& c) {
  {c.open_uni(kAudioLaneIdent, carrier::LanePriority::Audio)};
};

// The WebTransport path: opens the audio lane, runs the lane writer on it
// and, with a stop signal, races the two (the stop polled first) and shuts
// the lane down at the end. The carrier is a handle, kept by the task; the
// bus must outlive it.
template <AudioLaneCarrier C, StopLike S>
platform::runtime::Task<AudioEnd> run_session_audio_stoppable(C carrier, audio_source::AudioBus& bus,
                                                              std::shared_ptr<AudioCtrl> ctrl,
                                                              lane_gate::LaneFailure latch, std::shared_ptr<S> stop) {
  if (stop && stop->is_set()) co_return AudioEnd::source_closed();
  auto opened = co_await carrier.open_uni(kAudioLaneIdent, carrier::LanePriority::Audio);
  if (!opened) {
    if (stop && stop->is_set()) co_return AudioEnd::source_closed();
    latch.fail(internal::kLane, opened.error().text);
    co_return AudioEnd::lane_failed("audio lane could not be opened: " + opened.error().text);
  }
  auto lane = std::move(*opened);
  if (!stop) co_return co_await run_audio(lane, bus, std::move(ctrl), latch);
  auto won = co_await platform::runtime::select_biased(stop->wait(), run_audio(lane, bus, std::move(ctrl), latch));
  AudioEnd end = won.index() == 0 ? AudioEnd::source_closed() : std::move(std::get<1>(won));
  if constexpr (carrier::ClosableLaneWriter<decltype(lane)>) {
    auto closed = co_await lane.shutdown();
    if (!closed && !stop->is_set()) {
      latch.fail(internal::kLane, closed.error().text);
      end = AudioEnd::lane_failed("audio lane close failed: " + closed.error().text);
    }
  }
  co_return end;
}

}  // namespace tavric_host::lane_pump::audio
