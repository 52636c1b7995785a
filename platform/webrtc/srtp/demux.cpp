/*
 * Tells RTP, RTCP and anything else apart by the first two bytes of a datagram, keeping no state.
 */
#include "platform/webrtc/srtp/demux.h"

namespace platform::webrtc::srtp {

std::string_view to_string(MediaKind kind) {
  switch (kind) {
    case MediaKind::rtp: return "rtp";
    case MediaKind::rtcp: return "rtcp";
    case MediaKind::unknown: return "unknown";
  }
  return "unknown";
}

MediaKind classify_media(platform::crypto::ByteView d) {
  // The size is tested first, so neither index runs past a short datagram.
  if (d.size() < 2 || d[0] < 128 || d[0] > 191) return MediaKind::unknown;
  return d[1] >= 192 && d[1] <= 223 ? MediaKind::rtcp : MediaKind::rtp;
}

}  // namespace platform::webrtc::srtp
