#include "host/signaling/audio_writer.h"

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "platform/webrtc/error.h"

namespace tavric_host::signaling {

namespace rt = platform::runtime;
namespace web = platform::webrtc;

platform::runtime::Task<AudioWriterCounts> run_audio_writer(std::shared_ptr<web::media::SampleTrack> track,
                                                            rt::mpsc::Receiver<std::vector<std::uint8_t>> packets,
                                                            MayHearAudio may_hear) {
  constexpr auto kFrame = std::chrono::milliseconds(20);
  AudioWriterCounts counts;
  bool sent_one = false;
  while (true) {
    auto receiving = packets.recv();
    std::optional<std::vector<std::uint8_t>> packet = co_await std::move(receiving);
    if (!packet) break;
    const bool heard = !may_hear || may_hear();
    const std::span<const std::uint8_t> bytes =
        heard ? std::span<const std::uint8_t>(*packet) : std::span<const std::uint8_t>{};
    auto wrote = co_await track->write_sample(bytes, kFrame);
    if (!wrote) {
      // Refused until the handshake keys SRTP and binds the track.
      if (!sent_one && wrote.error().code == web::ErrorCode::not_connected) {
        ++counts.early;
        continue;
      }
      break;
    }
    sent_one = true;
    ++(heard && !bytes.empty() ? counts.written : counts.silent);
  }
  co_return counts;
}

DcAudioWriterGuard::DcAudioWriterGuard(std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier)
    : carrier_(std::move(carrier)), generation_(carrier_ ? carrier_->audio_writer_started() : 0) {}

void DcAudioWriterGuard::release() noexcept {
  if (auto carrier = std::exchange(carrier_, nullptr)) carrier->audio_writer_stopped(generation_);
}

platform::runtime::Task<AudioWriterCounts> run_audio_writer(
    std::shared_ptr<web::media::SampleTrack> track, rt::mpsc::Receiver<std::vector<std::uint8_t>> packets,
    std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier, MayHearAudio may_hear) {
  DcAudioWriterGuard guard(std::move(carrier));
  // The inner writer owns the receiver; it is gone once this returns.
  auto writing = run_audio_writer(std::move(track), std::move(packets), std::move(may_hear));
  AudioWriterCounts counts = co_await std::move(writing);
  counts.generation = guard.generation();
  guard.release();
  co_return counts;
}

}  // namespace tavric_host::signaling
