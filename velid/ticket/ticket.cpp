/*
 * Wraps the transport core's decoded ticket and turns its binary fields into the texts of a node
 * address.
 */
#include "velid/ticket/ticket.h"

#include "platform/crypto/hex.h"

namespace velid::ticket {

namespace core_ticket = velid_transport_core::ticket;

id::Result<Ticket> Ticket::from_base58(std::string_view text) {
  auto t = core_ticket::VelidTicket::from_base58_str(text);
  // The core's error is moved into the transport error, so its message survives.
  if (!t) return std::unexpected(error::Error::transport(std::move(t.error())));
  return Ticket(std::move(*t));
}

std::vector<std::string> Ticket::direct_addresses() const {
  std::vector<std::string> out;
  out.reserve(inner_.direct_addresses.size());
  for (const auto& a : inner_.direct_addresses) out.push_back(a.to_string());
  return out;
}

id::NodeAddr Ticket::to_node_addr() const {
  id::NodeAddr addr;
  addr.node_id = platform::crypto::hex_encode(platform::crypto::ByteView(inner_.endpoint_id));
  addr.direct_addresses = direct_addresses();
  // Without a relay, relay_url keeps the value NodeAddr starts with.
  if (inner_.relay) addr.relay_url = core_ticket::socket_to_relay_url(*inner_.relay);
  return addr;
}

}  // namespace velid::ticket
