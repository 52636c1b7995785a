// Closes the peer connection of a negotiation that does not reach its end.
// Armed as soon as the connection exists, disarmed when it is handed on;
// dropped armed (an error, a deadline, a host stop, the caller dropping the
// negotiation) it closes the connection in the background and never waits.
//
// Under an actor's roots handle that holds accepted ingress custody the
// close is one of the roots' cleanup tasks, so their shutdown waits for it;
// with the owner handle or no handle at all (the reference web server, a
// negotiation refused before custody) it runs detached. It is never skipped.
#pragma once

#include <memory>
#include <optional>

#include "host/sessions/session_root_adapter/roots_book.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace tavric_host::signaling {

class PcCloseGuard {
 public:
  PcCloseGuard(std::optional<session_root_adapter::RootsHandle> roots,
               std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc)
      : roots_(std::move(roots)), pc_(std::move(pc)) {}
  PcCloseGuard(const PcCloseGuard&) = delete;
  PcCloseGuard& operator=(const PcCloseGuard&) = delete;
  PcCloseGuard(PcCloseGuard&& o) noexcept : roots_(std::move(o.roots_)), pc_(std::move(o.pc_)) {}
  PcCloseGuard& operator=(PcCloseGuard&&) = delete;
  ~PcCloseGuard();

  // The connection, no longer closed by this guard.
  std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> disarm() { return std::move(pc_); }
  bool armed() const noexcept { return pc_ != nullptr; }

 private:
  std::optional<session_root_adapter::RootsHandle> roots_;
  std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc_;
};

}  // namespace tavric_host::signaling
