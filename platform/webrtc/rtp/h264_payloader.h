// H.264 payloads in RFC 6184's non-interleaved mode, from an Annex B byte
// stream (NAL units after 3- or 4-byte start codes):
// - SPS and PPS are held back and go together as one STAP-A ahead of the
//   next other NAL unit (each alone when the pair would not fit the limit);
// - access unit delimiters and filler data are not sent;
// - a NAL unit that fits goes as it is, a longer one as FU-A fragments of
//   at most the limit.
// Parameter sets still held at the end of a frame stay held for the next.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/packetizer.h"

namespace platform::webrtc::rtp {

// What the parameter sets of one frame weigh: their bytes and how many
// there were; invalid when either sum overflowed.
struct ParameterSetSummary {
  std::size_t bytes = 0;
  std::size_t count = 0;
  bool valid = true;
  friend bool operator==(const ParameterSetSummary&, const ParameterSetSummary&) = default;
};

class H264Payloader final : public Payloader {
 public:
  Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) override;
  // The same payloads, and the summary of the SPS and PPS units met in `frame`.
  Result<std::vector<Bytes>> payload_counting(std::size_t limit, ByteView frame, ParameterSetSummary& summary);
  std::unique_ptr<Payloader> clone() const override { return std::make_unique<H264Payloader>(*this); }

 private:
  Bytes sps_, pps_;  // held until the next other NAL unit
};

// The NAL units of an Annex B stream, start codes removed (empty units dropped).
std::vector<ByteView> split_annex_b(ByteView stream);

}  // namespace platform::webrtc::rtp
