// How the native pump cuts an access unit into RTP packets and what that
// costs on the wire before anything is sent.
//
// `finite_ip_bound` runs the real payloader of the codec (the host's HEVC
// one, the stack's H.264 and AV1 ones) over the unit, so source admission's
// quote matches the pump's packets byte for byte; H.264 adds a margin for
// parameter sets sent separately and one full packet. Every failure or
// overflow is an absent bound.
//
//   NativePacketization p{.mtu = 1200, .codec = NativeCodec::Hevc};
//   auto bound = finite_ip_bound(p, unit.data, overhead);   // nullopt: refuse
//
// A payloader may emit a parameter set it could not aggregate whole; the
// pump's packetizer refuses such a unit (`OversizeGuard`) rather than put a
// packet over the MTU on the track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/policy/native_policy/native_policy.h"
#include "platform/webrtc/rtp/packetizer.h"

namespace tavric_host::lane_pump::native_payload {

using native_policy::NativeCodec;
using platform::webrtc::rtp::Bytes;
using platform::webrtc::rtp::ByteView;
using platform::webrtc::rtp::kFixedHeaderSize;

inline constexpr std::uint8_t kNativePayloadType = 102;
inline constexpr std::uint32_t kNativeClockRate = 90000;
inline constexpr std::size_t kNativeMtu = 1200;
inline constexpr std::size_t kNativeFecMtu = 1156;

// The send book's per-packet overhead: media header, RTX header (0 while
// unknown), and two further per-packet counts.
struct PacketOverhead {
  std::uint64_t media_header = 0;
  std::uint64_t rtx_header = 0;
  std::uint64_t third = 0;
  std::uint64_t fourth = 0;
  // What every media packet adds to its payload; absent on overflow.
  std::optional<std::uint64_t> per_media_packet() const;
};

struct NativePacketization {
  std::size_t mtu = kNativeMtu;
  NativeCodec codec = NativeCodec::H264;
  friend bool operator==(const NativePacketization&, const NativePacketization&) = default;
};
std::string debug_string(const NativePacketization& p);

std::optional<std::uint64_t> finite_ip_bound(const NativePacketization& p, platform::webrtc::rtp::ByteView unit,
                                             const PacketOverhead& overhead);

// The payloader the pump's packetizer uses for `codec` (for H.264 one that
// puts the stream's parameter sets back ahead of a key that lacks them).
std::unique_ptr<platform::webrtc::rtp::Payloader> payloader_for(NativeCodec codec);

// Wraps a payloader so that a unit with any payload over the limit yields
// no payload at all and is counted as refused: the pump then asks for a
// key instead of putting an oversize packet on the wire.
class OversizeGuard final : public platform::webrtc::rtp::Payloader {
 public:
  explicit OversizeGuard(std::unique_ptr<platform::webrtc::rtp::Payloader> inner) : inner_(std::move(inner)) {}
  platform::webrtc::Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) override;
  std::unique_ptr<platform::webrtc::rtp::Payloader> clone() const override;
  // Set to the longest refused payload's size when a unit is refused; the
  // pump reads and clears it after each unit.
  std::shared_ptr<std::size_t> refused_cell() const { return refused_; }

 private:
  std::unique_ptr<platform::webrtc::rtp::Payloader> inner_;
  std::shared_ptr<std::size_t> refused_ = std::make_shared<std::size_t>(0);
};

// The pump's packetizer: payload type 102, SSRC 0 (the track stamps the
// negotiated ones), 90 kHz, timestamps starting at `first_timestamp`, the
// codec's payloader behind an OversizeGuard whose refusal cell is `refused`.
struct NativePacketizer {
  std::unique_ptr<platform::webrtc::rtp::Packetizer> packetizer;
  std::shared_ptr<std::size_t> refused;
};
platform::webrtc::Result<NativePacketizer> make_packetizer(const NativePacketization& p,
                                                           std::unique_ptr<platform::webrtc::rtp::Sequencer> sequence,
                                                           std::optional<std::uint32_t> first_timestamp = std::nullopt);

// The three-byte playout-delay value the pump stamps: minimum 0, maximum
// 10 × 10 ms.
inline constexpr std::uint8_t kNativePlayoutDelay[3] = {0x00, 0x00, 0x0A};
// Stamps every packet with the playout-delay extension `id` (nothing when 0).
platform::webrtc::Result<void> stamp_native_playout_delay(std::vector<platform::webrtc::rtp::Packet>& packets,
                                                          std::uint8_t id);

// Per-packet wire costs (overhead plus payload) and their sum; the error
// "source frame cost overflow" when the sum does not fit.
struct PacketCosts {
  std::vector<std::uint64_t> costs;
  std::uint64_t total = 0;
};
platform::webrtc::Result<PacketCosts> packet_costs(const std::vector<platform::webrtc::rtp::Packet>& packets,
                                                   const PacketOverhead& overhead);

}  // namespace tavric_host::lane_pump::native_payload
