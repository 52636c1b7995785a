// A peer's address ticket ("velid1" and base58, decoded by the transport
// core) and the node address it names.
//
//   auto t = Ticket::from_base58(text);   // Error::Transport with the core's parse error
//   id::NodeAddr addr = t->to_node_addr(); // node id in hex, "IP:port" texts, relay URL
//
// The ticket's credential is kept but not judged here: the configuration
// decides which credentials a configured peer may carry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-transport-core/ticket/ticket.h"
#include "velid/error/error.h"
#include "velid/id/id.h"

namespace velid::ticket {

class Ticket {
 public:
  explicit Ticket(velid_transport_core::ticket::VelidTicket inner) : inner_(std::move(inner)) {}

  static id::Result<Ticket> from_base58(std::string_view text);

  id::NodeAddr to_node_addr() const;
  std::vector<std::string> direct_addresses() const;
  const velid_transport_core::ticket::VelidTicket& inner() const { return inner_; }

 private:
  velid_transport_core::ticket::VelidTicket inner_;
};

}  // namespace velid::ticket
