// The host's own HEVC payloader: RTP payloads for HEVC (single NAL unit
// packets, aggregation packets of type 48 and fragmentation units of type 49)
// from an Annex B access unit.
//
// - VPS, SPS and PPS are held and sent ahead of the next other NAL unit: all
//   of a group in one aggregation packet when two or more fit the limit,
//   otherwise each alone, unfragmented (the caller refuses what ends up
//   over its MTU). VPS byte 6 and SPS byte 3 get the general tier flag
//   cleared, so Main tier is signalled whatever the encoder wrote.
// - access unit delimiters are never sent;
// - IDR_W_RADL (19) goes as IDR_N_LP (20), in single packets and in the FU
//   header alike;
// - a NAL unit over the limit goes as fragments whose bodies are at most
//   limit − 3 bytes; below a limit of 4 it is dropped.
// The payloader never fails and keeps no state between access units.
//
//   TavricHevcPayloader hevc;
//   auto payloads = hevc.payload(1188, access_unit).value();
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/webrtc/rtp/packetizer.h"

namespace tavric_host::lane_pump::native_payload {

using platform::webrtc::rtp::Bytes;
using platform::webrtc::rtp::ByteView;

inline constexpr unsigned kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcAud = 35;
inline constexpr unsigned kHevcIdrWRadl = 19, kHevcIdrNLp = 20;
inline constexpr unsigned kHevcAp = 48, kHevcFu = 49;

class TavricHevcPayloader final : public platform::webrtc::rtp::Payloader {
 public:
  platform::webrtc::Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) override;
  std::unique_ptr<platform::webrtc::rtp::Payloader> clone() const override {
    return std::make_unique<TavricHevcPayloader>();
  }
  // The same payloads without the interface's result wrapper.
  static std::vector<Bytes> payloads(std::size_t limit, ByteView frame);
};

// The NAL units of an Annex B stream as this payloader cuts them: each from
// after its start code to the zero bytes that open the next one's prefix.
// Units shorter than 2 bytes are left out.
std::vector<ByteView> hevc_nal_units(ByteView stream);

}  // namespace tavric_host::lane_pump::native_payload
