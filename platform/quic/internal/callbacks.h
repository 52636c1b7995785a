// What ngtcp2 calls back into: stream data, acknowledgements, stream close
// and reset, flow-control credit, datagrams and their loss, connection ids,
// the end of the handshake. Every callback runs inside a library call the
// driver makes with Core::mu held; `user_data` is the Conn.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>

#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

// A datagram id carries the DATAGRAM payload size in its low bits, so a
// loss is counted without keeping the datagram.
constexpr std::uint64_t kDatagramSizeBits = 16;
constexpr std::uint64_t kDatagramSizeMask = (1u << kDatagramSizeBits) - 1;

// The id to write the next DATAGRAM of `size` bytes with.
std::uint64_t datagram_id(Conn& c, std::size_t size);

// Packets declared lost that carried stream data, counted per stream: the
// closed streams' counts plus the live ones'.
std::uint64_t stream_losses(const Conn& c);

// Fills in every callback a server connection needs.
void set_callbacks(ngtcp2_callbacks& cb);

// How the TLS layer finds the connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

}  // namespace platform::quic::internal
