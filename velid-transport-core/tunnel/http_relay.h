// The HTTP relay: a peer opens a stream to a local service by its id; the
// service's acceptor authorises the peer once per connection, at most 256
// of the service's streams run at a time on one connection, and the stream
// is handed to the acceptor. A refused stream is stopped and reset with the
// reason's code; the opener learns nothing else.
//
//   co_await tunnel::handle_http_relay(conn, peer_id_text, body, send, recv, targets, admission);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_transport_core::tunnel {

inline constexpr std::uint32_t kRelayUnknownService = 0x56450004;
inline constexpr std::uint32_t kRelayDenied = 0x56450005;
inline constexpr std::uint32_t kRelayStreamCap = 0x56450006;

// `conn` is the connection the stream came on; it must outlive the call.
// Fails only for a malformed open record (the caller logs it); refusals and
// the acceptor's own outcome are not failures.
platform::runtime::Task<Result<void>> handle_http_relay(const CoreConnection& conn, std::string peer,
                                                        std::vector<std::uint8_t> body, CoreSendStream send,
                                                        CoreRecvStream recv,
                                                        std::shared_ptr<LocalTargetRegistry> targets,
                                                        std::shared_ptr<AdmissionState> admission);

// Stops the receive side, then resets the send side, with `code`; failures
// of both are ignored.
platform::runtime::Task<void> refuse_relay_stream(CoreSendStream send, CoreRecvStream recv, std::uint32_t code);

}  // namespace velid_transport_core::tunnel
