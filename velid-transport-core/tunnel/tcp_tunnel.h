// The TCP tunnel: a peer redeems a single-use ticket of this connection and
// the stream is spliced to the first of the ticket's TCP targets that
// answers. End of data passes through each way on its own (a QUIC finish
// becomes a TCP shutdown of writing and the reverse); a reset of the QUIC
// stream resets the TCP connection, and a failed TCP read resets the QUIC
// side with kTunnelAbandoned.
//
//   auto r = co_await tunnel::handle_tunnel_redeem(registry, ticket_bytes, send, recv);
//   if (!r) log("tunnel redeem error: ...");     // the caller logs; the stream is released
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid-transport-core/tunnel/registries.h"
#include "velid-transport-core/tunnel/tcp_stream.h"

namespace velid_transport_core::tunnel {

// The stream code of a TCP tunnel that gives up its QUIC side.
inline constexpr std::uint32_t kTunnelAbandoned = 0x56450003;
// Each direction moves at most this much per step.
inline constexpr std::size_t kPumpChunk = 16'384;

// The splice's stop signal: sent when the QUIC side failed.
using StopSender = platform::runtime::oneshot::Sender<bool>;
using StopReceiver = platform::runtime::oneshot::Receiver<bool>;

platform::runtime::Task<Result<void>> handle_tunnel_redeem(std::shared_ptr<TunnelRegistry> registry,
                                                           std::vector<std::uint8_t> body, CoreSendStream send,
                                                           CoreRecvStream recv);
platform::runtime::Task<Result<void>> splice_with_failover(std::vector<SocketAddr> targets, CoreSendStream send,
                                                           CoreRecvStream recv);
platform::runtime::Task<Result<void>> splice_tcp_stream(TcpStream tcp, CoreSendStream send, CoreRecvStream recv);

// TCP to QUIC.
platform::runtime::Task<Result<void>> pump_reader_to_send(TcpStream tcp, CoreSendStream send, StopReceiver stop);
// QUIC to TCP.
platform::runtime::Task<Result<void>> pump_recv_to_writer(CoreRecvStream recv, TcpStream tcp, StopSender stop);

}  // namespace velid_transport_core::tunnel
