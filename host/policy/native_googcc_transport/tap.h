// The native path's hook into the WebRTC stack. The tap is a processing
// stage that wraps the RTP writer of the negotiated video and Opus audio
// streams in a transport writer; once the session's coordinator is
// installed, every video packet is paced through it (`OriginalBinding`);
// given the session's sample slot, every audio packet is admitted against its
// sample scope and the session's audio budget and paced too (`write_audio`).
// Every binding change then stops the native sender: the native path does
// not survive renegotiation of its streams. The feedback observer hands
// every incoming RTCP datagram to the coordinator.
//
//   auto tap = std::make_shared<Tap>(stats);
//   registry.add(tap->build());
//   tap->install_feedback(settings);        // settings.rtcp_observer
//
// Both keep only a weak reference to the session's statistics. Before the
// coordinator is installed the writer is transparent and the observer only
// records that RTCP was heard.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_audio/sample_scope.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_transport/original.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::native_googcc_transport {

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

// With the coordinator installed: timeline mark 27/81 (value 0), then a
// stop with `reason`. Without statistics or coordinator nothing happens.
void stop_rule(const std::weak_ptr<adaptive::NativeTxStats>& stats, std::string_view reason);

class Writer final : public platform::webrtc::media::RtpWriter {
 public:
  Writer(std::shared_ptr<platform::webrtc::media::RtpWriter> downstream, std::weak_ptr<adaptive::NativeTxStats> stats,
         Generation generation, std::optional<std::uint8_t> twcc_id, bool audio,
         std::shared_ptr<native_audio::SampleSlot> audio_slot = nullptr)
      : downstream_(std::move(downstream)),
        stats_(std::move(stats)),
        generation_(std::move(generation)),
        twcc_id_(twcc_id),
        audio_(audio),
        audio_slot_(std::move(audio_slot)) {}

  platform::runtime::Task<Result<std::size_t>> write(platform::webrtc::rtp::Packet packet) override;

 private:
  std::shared_ptr<platform::webrtc::media::RtpWriter> downstream_;
  std::weak_ptr<adaptive::NativeTxStats> stats_;
  Generation generation_;
  std::optional<std::uint8_t> twcc_id_;
  bool audio_;
  // Where the session's audio writer installs each sample's scope; none
  // keeps this stream's audio on the stack's own path.
  std::shared_ptr<native_audio::SampleSlot> audio_slot_;
};

class Tap final : public platform::webrtc::media::Stage {
 public:
  // With the session's sample slot, an installed session's Opus packets are
  // paced through the coordinator too, admitted under the scope the audio
  // writer installs there and the audio allocation of the session's work.
  // Without one audio keeps the stack's own path.
  explicit Tap(std::weak_ptr<adaptive::NativeTxStats> stats,
               std::shared_ptr<native_audio::SampleSlot> audio_slot = nullptr)
      : stats_(std::move(stats)), audio_slot_(std::move(audio_slot)) {}
  // A new tap over the same session with an empty stream map.
  std::shared_ptr<Tap> build() const { return std::make_shared<Tap>(stats_, audio_slot_); }

  std::shared_ptr<platform::webrtc::media::RtpWriter> bind_local_stream(
      const platform::webrtc::media::StreamInfo& info,
      std::shared_ptr<platform::webrtc::media::RtpWriter> next) override;
  void unbind_local_stream(const platform::webrtc::media::StreamInfo& info) override;
  void close() override;

  // Makes the feedback observer (over this tap's session) the stack's RTCP
  // observer, replacing any earlier one.
  void install_feedback(platform::webrtc::media::MediaSettings& settings) const;

  // The stream's generation cell, for tests and diagnostics.
  Generation generation(std::uint32_t ssrc) const;

 private:
  std::weak_ptr<adaptive::NativeTxStats> stats_;
  std::shared_ptr<native_audio::SampleSlot> audio_slot_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Generation> streams_;
};

// Called with every RTCP datagram that decrypted and parsed, and its read instant.
void feedback_observer(const std::weak_ptr<adaptive::NativeTxStats>& stats, platform::crypto::ByteView bytes,
                       platform::runtime::Instant at);

}  // namespace tavric_host::native_googcc_transport
