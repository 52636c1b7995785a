// RTP packets and RTCP compounds as a hostile peer sends them once SRTP has
// let them through, and H.264 streams as a misbehaving encoder writes them.
// The first byte picks the road (modulo 3): 0 reads the rest as an RTP
// packet, 1 as an RTCP compound, 2 cuts it as H.264 under a limit taken
// from the next byte; every payload stays within the limit. Whatever reads must write, and
// what it writes must read back to the same packets and write the same
// bytes again (the first write may normalise: inner extension padding, a
// partial word of padding, a PLI's stray bytes). A NACK names at most 17
// packets per pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/webrtc/rtcp/packet.h"
#include "platform/webrtc/rtp/h264_payloader.h"
#include "platform/webrtc/rtp/packet.h"

namespace {

void rtp_road(platform::crypto::ByteView in) {
  using platform::webrtc::rtp::Packet;
  auto p = Packet::unmarshal(in);
  if (!p) return;
  if (p->marshal_size() > in.size()) std::abort();
  auto wire = p->marshal();
  if (!wire || wire->size() != p->marshal_size()) std::abort();
  auto back = Packet::unmarshal(*wire);
  if (!back || !(*back == *p)) std::abort();
}

void rtcp_road(platform::crypto::ByteView in) {
  namespace rtcp = platform::webrtc::rtcp;
  auto packets = rtcp::parse_compound(in);
  if (!packets) return;
  for (const auto& p : *packets)
    if (const auto* nack = std::get_if<rtcp::Nack>(&p))
      if (nack->lost_sequence_numbers().size() > 17 * nack->pairs.size()) std::abort();
  auto wire = rtcp::marshal_compound(*packets);
  if (!wire) std::abort();
  auto back = rtcp::parse_compound(*wire);
  if (!back) std::abort();
  auto again = rtcp::marshal_compound(*back);
  if (!again || *again != *wire) std::abort();
}

void h264_road(platform::crypto::ByteView in) {
  if (in.empty()) return;
  std::size_t limit = 3 + in[0];
  platform::webrtc::rtp::H264Payloader h;
  platform::webrtc::rtp::ParameterSetSummary summary;
  for (int round = 0; round < 2; ++round) {
    auto out = h.payload_counting(limit, in.subspan(1), summary);
    if (!out || !summary.valid || summary.bytes > in.size()) std::abort();
    for (const auto& p : *out)
      if (p.empty() || p.size() > limit) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::crypto::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: rtp_road(in); break;
    case 1: rtcp_road(in); break;
    default: h264_road(in); break;
  }
  return 0;
}
