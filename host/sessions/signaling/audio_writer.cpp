/*
 * Turns queued audio packets into samples on a WebRTC track, awaiting one write at a time. Both
 * entry points run the same coroutine loop; the one given a carrier wraps it in a guard that takes
 * a writer generation before the first packet and hands it back at the end. In the loop a packet
 * passes the permission check, may open an offer with the session feedback, and is then written
 * and counted.
 */
#include "host/sessions/signaling/audio_writer.h"

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "host/viewer_feedback/feedback/guards.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/webrtc/error.h"

namespace tavric_host::signaling {

namespace rt = platform::runtime;
namespace web = platform::webrtc;

namespace {

constexpr const char* kWriterTarget = "tavric_host::signaling";

// The writer's loop; with a carrier, each packet's permission is noted with
// the carrier's session feedback and each heard sample with data written
// under an audio offer (completed once written, abandoned on a failed write).
rt::Task<AudioWriterCounts> write_packets(std::shared_ptr<web::media::SampleTrack> track,
                                          rt::mpsc::Receiver<std::vector<std::uint8_t>> packets, MayHearAudio may_hear,
                                          const carrier_web_dc::WebRtcCarrier* carrier) {
  constexpr auto kFrame = std::chrono::milliseconds(20);
  AudioWriterCounts counts;
  bool sent_one = false;
  while (true) {
    auto receiving = packets.recv();
    std::optional<std::vector<std::uint8_t>> packet = co_await std::move(receiving);
    if (!packet) break;
    const bool heard = !may_hear || may_hear();
    // Fetched anew for each packet, so feedback bound to the carrier after the writer started is
    // still picked up.
    auto hub = carrier != nullptr ? carrier->capacity_feedback() : nullptr;
    if (hub) hub->audio_writer().note_audio_permission(heard, std::chrono::steady_clock::now());
    const std::span<const std::uint8_t> bytes =
        heard ? std::span<const std::uint8_t>(*packet) : std::span<const std::uint8_t>{};
    std::optional<feedback::AudioOfferGuard> offer;
    if (hub && !bytes.empty()) {
      offer.emplace(feedback::begin_audio_offer(hub, bytes.size(), std::chrono::steady_clock::now()));
    }
    auto wrote = co_await track->write_sample(bytes, kFrame);
    if (!wrote) {
      offer.reset();  // abandoned
      // Refused until the handshake keys SRTP and binds the track.
      if (!sent_one && wrote.error().code == web::ErrorCode::not_connected) {
        // No retry: the packet is gone and the loop takes the next. After one success, even a
        // silent sample, the same error ends the loop instead.
        ++counts.early;
        continue;
      }
      break;
    }
    if (offer) offer->complete(std::chrono::steady_clock::now());
    sent_one = true;
    // A heard packet of zero bytes counts as silent too: packets of 4 heard, 6 denied and 0 heard
    // bytes give written 1, silent 2.
    ++(heard && !bytes.empty() ? counts.written : counts.silent);
  }
  co_return counts;
}

}  // namespace

platform::runtime::Task<AudioWriterCounts> run_audio_writer(std::shared_ptr<web::media::SampleTrack> track,
                                                            rt::mpsc::Receiver<std::vector<std::uint8_t>> packets,
                                                            MayHearAudio may_hear) {
  return write_packets(std::move(track), std::move(packets), std::move(may_hear), nullptr);
}

// carrier_ is declared before generation_, so it is already set when the generation is taken from
// it.
DcAudioWriterGuard::DcAudioWriterGuard(std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier)
    : carrier_(std::move(carrier)), generation_(carrier_ ? carrier_->audio_writer_started() : 0) {
  if (carrier_) TAVRIC_DEBUG(kWriterTarget, "audio writer registered", {"generation", generation_});
}

// Emptying carrier_ first makes a second call do nothing, so the destructor may follow an explicit
// release.
void DcAudioWriterGuard::release() noexcept {
  if (auto carrier = std::exchange(carrier_, nullptr)) {
    carrier->audio_writer_stopped(generation_);
    TAVRIC_DEBUG(kWriterTarget, "audio writer stopped", {"generation", generation_});
  }
}

platform::runtime::Task<AudioWriterCounts> run_audio_writer(
    std::shared_ptr<web::media::SampleTrack> track, rt::mpsc::Receiver<std::vector<std::uint8_t>> packets,
    std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier, MayHearAudio may_hear) {
  // Taken before the move below empties `carrier`; the guard's share keeps the pointer valid while
  // the loop runs.
  const carrier_web_dc::WebRtcCarrier* registered = carrier.get();
  // Declared before the loop's task, so a dropped coroutine destroys that task first and reports
  // the stop second.
  DcAudioWriterGuard guard(std::move(carrier));
  // The loop owns the receiver; it is gone once the loop's frame is.
  auto writing = write_packets(std::move(track), std::move(packets), std::move(may_hear), registered);
  AudioWriterCounts counts = co_await std::move(writing);
  counts.generation = guard.generation();
  guard.release();
  co_return counts;
}

}  // namespace tavric_host::signaling
