// `Node`: the framework's handle on one running peer-to-peer node (QUIC
// endpoint, blob store, documents, gossip, RPC reactor), owned by the
// transport core's `CoreNode`. Started from a `VelidConfig`:
//
//   auto node = co_await Node::start_with_alpns(std::move(config), {"tavric/signaling/1"});
//   (*node)->id();                                 // the node id text
//   auto conn = co_await (*node)->rpc_connect(peer_id);   // "velid/1"; bound it with a timeout
//   co_await (*node)->shutdown();                   // registration, engine, downloaders, store, router, hooks
//
// With `data_dir` the node keeps "blobs.db", "data" and "temp" there (the
// folder made owner-only at every start); without it nothing is written. The
// secret key file is read or created before assembly, and the secret never
// reaches a log line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/gossip/gossip.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/node/node.h"
#include "velid/config/velid_config.h"
#include "velid/docs/docs.h"
#include "velid/error/error.h"
#include "velid/id/id.h"
#include "velid/ticket/ticket.h"

namespace velid::node {

template <typename T>
using Result = std::expected<T, error::Error>;

class Node {
 public:
  explicit Node(velid_transport_core::CoreNode core) : core_(std::move(core)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The configuration's ALPNs, then each extra one not already listed.
  static platform::runtime::Task<Result<std::shared_ptr<Node>>> start_with_alpns(config::VelidConfig config,
                                                                                 std::vector<std::string> extra_alpns);
  // The same start with the step that adds each peer ticket given: a refusal
  // shuts the finished node down and names the entry. `start_with_alpns`
  // adds them with `add_ticket_addr`.
  using TicketAdder = std::function<Result<std::string>(const Node&, const ticket::Ticket&)>;
  static platform::runtime::Task<Result<std::shared_ptr<Node>>> start_with_ticket_adder(
      config::VelidConfig config, std::vector<std::string> extra_alpns, TicketAdder add_ticket);
  static std::vector<std::string> alpn_list(const std::vector<std::string>& configured,
                                            const std::vector<std::string>& extra);
  // What an endpoint announces: the configured ALPNs (or, with none, the
  // node's own: blobs, gossip, documents sync, RPC), then every protocol
  // served, so that a connection on an extra ALPN is accepted.
  static std::vector<std::string> announced_alpns(const std::vector<std::string>& configured,
                                                  const std::vector<std::string>& served);

  // Never fails: its faults are logged at debug level.
  platform::runtime::Task<void> shutdown() const { return core_.close(); }

  const velid_transport_core::CoreNode& core() const { return core_; }
  std::string id() const { return core_.node_id(); }
  id::NodeAddr addr() const;
  docs::Docs docs() const { return docs::Docs(core_.docs_client()); }
  const std::shared_ptr<platform::blobs::Store>& blobs() const { return core_.blob_store(); }
  const std::shared_ptr<platform::gossip::Gossip>& gossip() const { return core_.gossip(); }
  Result<id::Bytes32> export_secret_key() const;

  Result<void> add_node_addr(const id::NodeAddr& addr) const;
  // The ticket's node id text.
  Result<std::string> add_ticket_addr(const ticket::Ticket& t) const;

  // Dials the node on "velid/1"; no time limit of its own.
  platform::runtime::Task<Result<velid_transport_core::CoreConnection>> rpc_connect(std::string node_id) const;
  platform::runtime::Task<Result<velid_transport_core::CoreConnection>> rpc_connect_with_answer_calls(
      std::string node_id, bool answer_calls) const;

 private:
  velid_transport_core::CoreNode core_;
};

// Warns (target "velid::node") unless enrollment is in force or the node
// listens on loopback only with the relay disabled.
void warn_if_unenrolled_exposure(const config::VelidConfig& config, bool enrollment);
// Whether that warning would be given; `relay` tells its field.
bool unenrolled_exposure(const config::VelidConfig& config, bool enrollment, bool* relay);

}  // namespace velid::node
