// A data-channel offer as a browser sends it: one BUNDLE group of a single
// application section, one loopback host candidate, and the fingerprint of a
// real DTLS certificate made once for the test program, so the host's
// negotiation accepts it and gathers an answer.
//
//   auto answered = negotiate(..., testing::data_channel_offer(), ...);
#pragma once

#include <string>

#include "platform/webrtc/certificate.h"

namespace tavric_host::signaling::testing {

inline std::string data_channel_offer() {
  static const auto cert = *platform::webrtc::DtlsCertificate::generate();
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 50999 typ host\r\n"
         "a=ice-ufrag:Zq3v\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=ice-options:trickle\r\n"
         "a=fingerprint:" +
         cert->fingerprint().to_sdp() +
         "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

}  // namespace tavric_host::signaling::testing
