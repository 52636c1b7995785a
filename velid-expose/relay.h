// The relay acceptor: one exchange per tunnel stream. It reads the request
// head (at most 1,048,576 bytes, refused before any of it is read when the
// declared length is larger), hands the request with a `RelayBody` and an
// `AuthenticatedPeer` to the handler, cancels the handler when the peer
// stops reading or the connection closes before the response head, writes
// the response head and copies the body, then finishes the stream. Every
// failure is logged at debug level ("http-relay serve error: ...", target
// "velid_expose::relay") and answered by resetting the stream with
// 0x41580001; the node never writes an error response of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/task.h"
#include "velid-expose/gate.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_expose::relay {

inline constexpr std::uint32_t kMaxRequestHead = 1'048'576;
inline constexpr std::uint32_t kResetCode = 0x41580001;
inline constexpr std::string_view kHeadLabel = "request head";

// "request head too large: 1048577 > 1048576".
struct HeadTooLarge {
  std::string message;
  std::string debug() const { return "HeadTooLarge(\"" + message + "\")"; }
};

class ServiceAcceptor final : public velid_transport_core::tunnel::LocalTunnelAcceptor {
 public:
  ServiceAcceptor(std::shared_ptr<const gate::NameApprover> approver,
                  std::shared_ptr<const gate::ServiceHandler> handler)
      : approver_(std::move(approver)), handler_(std::move(handler)) {}

  platform::runtime::Task<velid_transport_core::Result<void>> authorize(
      velid_transport_core::tunnel::PeerContext peer) override;
  platform::runtime::Task<void> accept(const velid_transport_core::CoreConnection& conn,
                                       velid_transport_core::CoreSendStream send,
                                       velid_transport_core::CoreRecvStream recv) override;

 private:
  std::shared_ptr<const gate::NameApprover> approver_;
  std::shared_ptr<const gate::ServiceHandler> handler_;
};

// Resets the stream with the reset code once what was written is delivered
// (waiting at most 5 s for that, and at most 5 s for the send half); in a
// task of its own, so the reset happens even if the exchange is dropped
// meanwhile.
platform::runtime::Task<void> reset_failed(velid_transport_core::CoreSendStream send);
platform::runtime::Task<void> reset_failed_detached(velid_transport_core::CoreSendStream send);

}  // namespace velid_expose::relay
