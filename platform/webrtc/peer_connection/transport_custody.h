// Write custody the peer connection hands each of its transports as it
// creates them, so that nothing the association sends goes uncharged: the
// DTLS control observer is in place before the first handshake flight (it
// answers every write without a custody of its own: flights, alerts,
// close_notify), the SCTP packet hook before the association's first packet
// (which waits for the handshake).
#pragma once

#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/sctp/custody.h"

namespace platform::webrtc::peer_connection {

struct TransportCustody {
  ControlObserver dtls_control{};
  sctp::PacketCustodyHook sctp_packets{};
};

}  // namespace platform::webrtc::peer_connection
