// RTP told from RTCP on a muxed component (RFC 5761 §4), the step after
// `classify_datagram` (stun.h) has found a datagram in the RTP/RTCP range:
// a second byte of 192-223 (payload types 64-95 with the marker bit) is an
// RTCP packet type, anything else an RTP payload type.
#pragma once

#include <string_view>

#include "platform/crypto/bytes.h"

namespace platform::webrtc::srtp {

enum class MediaKind { rtp, rtcp, unknown };
std::string_view to_string(MediaKind kind);

// unknown outside the first byte's 128-191 range or under two bytes.
MediaKind classify_media(platform::crypto::ByteView datagram);

}  // namespace platform::webrtc::srtp
