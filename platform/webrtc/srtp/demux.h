// Which protocol a datagram on the shared ICE component carries, from its
// first bytes: RFC 7983's ranges (STUN 0-3, DTLS 20-63, TURN channel 64-79,
// RTP and RTCP 128-191), and RTCP told from RTP by the packet type in the
// second byte (RFC 5761 §4: 192-223, i.e. payload types 64-95 with the
// marker bit, belong to RTCP).
#pragma once

#include <string_view>

#include "platform/crypto/bytes.h"

namespace platform::webrtc::srtp {

enum class DatagramKind { stun, dtls, turn_channel, rtp, rtcp, unknown };
std::string_view to_string(DatagramKind kind);

DatagramKind classify(platform::crypto::ByteView datagram);

}  // namespace platform::webrtc::srtp
