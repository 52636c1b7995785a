#include "platform/webrtc/srtp/demux.h"

namespace platform::webrtc::srtp {

std::string_view to_string(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::stun: return "stun";
    case DatagramKind::dtls: return "dtls";
    case DatagramKind::turn_channel: return "turn_channel";
    case DatagramKind::rtp: return "rtp";
    case DatagramKind::rtcp: return "rtcp";
    case DatagramKind::unknown: return "unknown";
  }
  return "unknown";
}

DatagramKind classify(platform::crypto::ByteView d) {
  if (d.empty()) return DatagramKind::unknown;
  std::uint8_t b = d[0];
  if (b <= 3) return DatagramKind::stun;
  if (b >= 20 && b <= 63) return DatagramKind::dtls;
  if (b >= 64 && b <= 79) return DatagramKind::turn_channel;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return DatagramKind::unknown;
    return d[1] >= 192 && d[1] <= 223 ? DatagramKind::rtcp : DatagramKind::rtp;
  }
  return DatagramKind::unknown;
}

}  // namespace platform::webrtc::srtp
