// What the data-channel carrier hangs on the SCTP stack to follow each
// message's bytes to the wire: a custody message shared by the fragments of
// one message, one `CustodyFragment` on each of its DATA chunks, and a hook
// that sees every packet the association builds, chunk by chunk in order,
// and answers the `WriteCustody` its DTLS write carries.
//
// The stack calls no charge itself: the carrier's custody message holds them
// (one slot a fragment) and its packet hook takes them out as the fragments
// reach packets. The stack only promises to carry the fragments, to tell a
// retransmitted chunk from a first one, and to abandon each custody message
// at most once: when it gives the message up (lifetime, retransmission
// limit, a dropped stream backlog) or when the association closes with it
// still queued or in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/sctp/geometry.h"
#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {

class MessageCustody {
 public:
  virtual ~MessageCustody() = default;
  // Idempotent: the first call runs on_abandoned, later ones nothing.
  void abandon() {
    if (!abandoned_.exchange(true, std::memory_order_acq_rel)) on_abandoned();
  }
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 protected:
  // Whatever of the message has not reached a packet is given up. Called
  // under the association's lock: must not call back into the transport.
  virtual void on_abandoned() = 0;

 private:
  std::atomic<bool> abandoned_{false};
};

// Carried by the DATA chunk of fragment `index` of a custody message.
struct CustodyFragment {
  std::shared_ptr<MessageCustody> message;
  std::size_t index = 0;
  std::uint64_t chunk_bytes = 0;  // message_geometry's, for this fragment
};

// Seen for every packet the association sends, before it is written and in
// the order packets leave, under the association's lock (it must not block
// nor call back into the transport). Its DATA chunks carry their custody
// fragments and whether this is a retransmission; the answer rides into the
// packet's `write_packets_with_custody` (none: the DTLS control observer's).
using PacketCustodyHook = std::function<std::shared_ptr<WriteCustody>(const Packet& packet)>;

// Makes the custody message for a message of the given geometry, once its
// bytes have been admitted (an error refuses the message, nothing queued).
using CustodyPreparer =
    std::function<Result<std::shared_ptr<MessageCustody>>(const std::vector<FragmentGeometry>& geometry)>;

}  // namespace platform::webrtc::sctp
