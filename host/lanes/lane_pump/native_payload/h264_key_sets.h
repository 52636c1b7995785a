// Every H.264 key the native pump sends carries the stream's parameter sets
// in band. A viewer decodes nothing without an SPS and a PPS, and one that
// lost the first key's (or joined after it) can only start at a key that
// carries them again; an encoder may give them with its first key alone.
//
// `H264KeySets` remembers the newest SPS and PPS the stream carried and,
// ahead of a unit with an IDR slice that lacks either, puts the remembered
// ones back before handing the unit to the stack's H.264 payloader (which
// sends them as one STAP-A ahead of the slice). Units that carry their own
// sets, and units without an IDR slice, go through unchanged.
//
//   H264KeySets sets;
//   auto payloads = sets.payload(limit, unit);   // an IDR unit opens with SPS + PPS
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/webrtc/rtp/h264_payloader.h"

namespace tavric_host::lane_pump::native_payload {

class H264KeySets final : public platform::webrtc::rtp::Payloader {
 public:
  platform::webrtc::Result<std::vector<platform::webrtc::rtp::Bytes>> payload(
      std::size_t limit, platform::webrtc::rtp::ByteView frame) override;
  std::unique_ptr<platform::webrtc::rtp::Payloader> clone() const override {
    return std::make_unique<H264KeySets>(*this);
  }

 private:
  platform::webrtc::rtp::H264Payloader inner_;
  platform::webrtc::rtp::Bytes sps_, pps_;  // the newest the stream carried
};

}  // namespace tavric_host::lane_pump::native_payload
