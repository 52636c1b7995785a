// The life of one QUIC connection: accepting it (ngtcp2 and TLS set up for
// ALPN "h3"), closing it ourselves or on a library error, and marking it
// gone so that every waiter learns how it ended. All with Core::mu held.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

// A new server connection for the client Initial `hd` from `from`, in the
// connection table; nothing if the library or TLS refuses it.
std::shared_ptr<Conn> accept_connection(Core& core, const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                                        socklen_t fromlen);

std::string address_text(const sockaddr_storage& ss);

// Marks a connection gone: every waiter learns it.
void mark_dead(Core& core, Conn& c);

// Sends CONNECTION_CLOSE with `code` and `reason` and waits out the closing
// period.
void close_locally(Core& core, Conn& c, std::uint64_t code, const std::string& reason, bool application);

// Ends the connection after the library returned `liberr`.
void close_on_liberr(Core& core, Conn& c, int liberr);

}  // namespace platform::quic::internal
