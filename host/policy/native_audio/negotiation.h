// The audio terms of a native WebRTC session: whether its SDP answer selects
// one sending audio track, and the bit rate its Opus track asks of the
// congestion-controlled path once the native path is active.
//
//   auto sends = native_audio::answer_sends_audio(answer_sdp);   // error on two sending tracks
//   auto negotiated = native_audio::Negotiated::make(true, {12, 16, 28}, ctrl);
//   if (auto demand = negotiated->demand()) plan(demand->bitrate_bps, demand->control_bps);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/policy/native_audio/settings_view.h"
#include "host/policy/native_googcc_root/ceiling.h"

namespace tavric_host::native_audio {

// True when exactly one active audio section of the answer sends, false when
// none does; "answer media has no port" or "selected audio answer has
// multiple sending tracks" otherwise.
std::expected<bool, std::string> answer_sends_audio(std::string_view answer);

// What the audio track asks of the network.
struct OrdinaryDemand {
  std::uint64_t revision = 1;
  std::uint32_t bitrate_bps = 0;
  // Held for control on top of the audio.
  std::uint32_t control_bps = 64'000;
  bool operator==(const OrdinaryDemand&) const = default;
};

// The ceiling's view of a demand: audio and control at the IP level.
native_googcc_root::AudioControlDemand ceiling_demand(const OrdinaryDemand& demand) noexcept;

// Proof that the agreed audio settings have not changed since it was made.
class SettingsFence {
 public:
  SettingsFence(std::weak_ptr<const AudioSettingsView> control, std::uint64_t revision)
      : control_(std::move(control)), revision_(revision) {}
  bool current() const;
  std::uint64_t revision() const noexcept { return revision_; }

 private:
  std::weak_ptr<const AudioSettingsView> control_;
  std::uint64_t revision_;
};

class Negotiated {
 public:
  // `overhead_bytes`: the per-packet bytes beyond the Opus payload (the RTP
  // header with its transport-wide sequence, and two further counts fixed at
  // activation).
  static std::shared_ptr<Negotiated> make(bool negotiated, std::array<std::uint64_t, 3> overhead_bytes,
                                          std::weak_ptr<const AudioSettingsView> control);
  Negotiated(bool negotiated, std::array<std::uint64_t, 3> overhead_bytes,
             std::weak_ptr<const AudioSettingsView> control)
      : negotiated_(negotiated), overhead_(overhead_bytes), control_(std::move(control)) {}

  bool negotiated() const noexcept { return negotiated_; }
  // None while the controller is gone or the figures do not fit.
  std::optional<OrdinaryDemand> demand() const;
  std::optional<SettingsFence> settings_fence(std::uint64_t revision) const;

 private:
  bool negotiated_;
  std::array<std::uint64_t, 3> overhead_;
  std::weak_ptr<const AudioSettingsView> control_;
};

// The bit rate of an Opus track at `kbps` with `overhead_bytes` on each
// 20 ms packet; none on overflow.
std::optional<std::uint32_t> audio_demand_bps(std::uint32_t kbps, std::array<std::uint64_t, 3> overhead_bytes);

}  // namespace tavric_host::native_audio
