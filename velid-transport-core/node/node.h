// A framework node: one peer-to-peer endpoint addressed by its public key,
// with the blob transfer service, the gossip layer, the RPC protocol (handed
// to the RPC reactor through a queue of 256), the node clock, the connection
// monitor, the address book and the dialling client. Built in two steps:
//
//   auto built = co_await build_node_endpoint(&config, reuse ? &*reuse : nullptr);  // bind, wait online
//   auto node = co_await CoreNode::finalize(std::move(inputs));                      // services around it
//   ...
//   co_await node->close();   // blob store synced, router shut down, close callbacks once each
//
// or both at once with `persistent_with_alpns_and_gc` (a node folder, owner
// only, ports reused) and `memory_with_alpns_and_gc` (nothing on disk).
//
// No relay exists yet: every relay mode but "disabled" waits for a home
// relay and fails with `RelayOnlineTimeout`; run with relay_mode "disabled".
// Served blobs are metered per lane and peer (`blob_transport().meter`); the
// document store and its sync engine are reached with `docs_client()`. A
// topology swarm, once attached, refines the peer views with the declared
// localities; `close` drops it and aborts its task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/address_book/address_book.h"
#include "velid-transport-core/bind_ports/bind_ports.h"
#include "velid-transport-core/blob_meter/blob_transport.h"
#include "velid-transport-core/docs_client/docs_client.h"
#include "velid-transport-core/endpoint_builder/endpoint_builder.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/monitor/family.h"
#include "velid-transport-core/monitor/monitor.h"
#include "velid-transport-core/net_client/net_client.h"
#include "velid-transport-core/node_clock/node_clock.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/topology_swarm/registration.h"

namespace velid_transport_core {

using endpoint_config::CoreEndpointConfig;

// The online wait ran out.
struct RelayOnlineTimeout {
  std::vector<std::string> relay_urls;
  std::chrono::nanoseconds timeout{0};
  std::string to_string() const;
  std::string debug() const;
};

struct NodeEndpoint {
  std::shared_ptr<platform::p2p::Endpoint> endpoint;
  std::optional<monitor::CoreMonitor> monitor;
  std::shared_ptr<endpoint_builder::HookSlot> hook_slot;
};

// Binds (the last run's ports first, fresh ones when they are taken) and
// waits until the endpoint is online.
platform::runtime::Task<Result<NodeEndpoint>> build_node_endpoint(const CoreEndpointConfig* config,
                                                                  const bind_ports::PortReuse* reuse);
platform::runtime::Task<Result<void>> wait_online(std::chrono::nanoseconds timeout,
                                                  std::shared_ptr<platform::p2p::Endpoint> endpoint,
                                                  const endpoint_builder::RelayMode& relay);

Result<void> harden_dir_private(const std::filesystem::path& dir);
// A missing file is success.
Result<void> harden_file_private(const std::filesystem::path& file);
// 0 when the discovery plan is "none", else (and without a valid plan) 3 s.
std::chrono::nanoseconds address_book_linger(const CoreEndpointConfig* config);
inline std::uint8_t protocol_family(std::string_view alpn) { return monitor::protocol_family(alpn); }

struct FinalizeInputs {
  NodeEndpoint built;
  std::shared_ptr<platform::blobs::Store> blob_store;
  // None: an in-memory node.
  std::optional<std::filesystem::path> dir;
  // The document store's page cache in a node folder; none: the store's default.
  std::optional<std::uint64_t> docs_cache_bytes;
  std::vector<std::string> rpc_alpns{std::string(monitor::kRpcAlpn)};
  std::optional<std::int32_t> compression_level;  // compressed blob transfer when present
  node_clock::ClockSettings clock;
  std::chrono::nanoseconds linger{std::chrono::seconds(3)};
  std::shared_ptr<const std::function<void()>> protection_callback;
};

class CoreNode {
 public:
  static platform::runtime::Task<Result<CoreNode>> finalize(FinalizeInputs inputs);

  // A node in `dir` (created, owner only): ports of the last run, blobs in
  // "blobs.db", garbage collection when asked.
  static platform::runtime::Task<Result<CoreNode>> persistent_with_alpns_and_gc(
      std::filesystem::path dir, std::optional<CoreEndpointConfig> config, std::vector<std::string> rpc_alpns, bool gc,
      node_clock::ClockSettings clock = {});
  static platform::runtime::Task<Result<CoreNode>> memory_with_alpns_and_gc(std::optional<CoreEndpointConfig> config,
                                                                            std::vector<std::string> rpc_alpns, bool gc,
                                                                            node_clock::ClockSettings clock = {});

  // Syncs the blob store, shuts the router down (its handlers and the
  // endpoint with it) and runs the close callbacks once, in order. Never fails.
  platform::runtime::Task<void> close() const;
  void add_close_callback(std::function<void()> callback) const;

  std::string node_id() const;
  CoreNodeAddr node_addr_info() const;
  Result<void> add_node_addr_info(const CoreNodeAddr& addr) const;
  std::array<std::uint8_t, 32> export_secret_key() const;
  std::vector<topology::CorePeerView> peer_views() const;
  std::optional<topology::CorePeerView> peer_view(const std::string& id) const;
  // The view refined by the own and the peer's declared localities of the
  // attached topology swarm; unchanged when none is attached.
  topology::CorePeerView with_declarations(topology::CorePeerView view) const;
  // The swarm of the node's topology registration, or none.
  std::shared_ptr<topology::shared::CoreTopoSwarm> topology_swarm() const;
  // False when the registration is closed (the node is shutting down).
  bool attach_topology_swarm(std::shared_ptr<topology::shared::CoreTopoSwarm> swarm,
                             platform::runtime::AbortOnDrop<void> task) const;
  bool answer_calls_on_dialed_connections() const;
  CoreNetClient net_client() const;

  const std::shared_ptr<platform::p2p::Endpoint>& endpoint() const;
  // The RPC reactor's side of the node: the accepted-connection queue, the
  // reverse-call state and the clock.
  const std::shared_ptr<reactor::ReactorNode>& reactor_node() const;
  const std::shared_ptr<reactor::ReverseCalls>& reverse_calls() const;
  const std::shared_ptr<platform::blobs::Store>& blob_store() const;
  // The node's downloaders and the meter of the blobs it serves.
  const blob_meter::BlobTransport& blob_transport() const;
  // The node's document store, its sync engine and the rest a join needs.
  CoreDocsClient docs_client() const;
  // The node's gossip layer (the registry's hint topics are joined on it).
  const std::shared_ptr<platform::gossip::Gossip>& gossip() const;
  const std::shared_ptr<endpoint_builder::HookSlot>& hook_slot() const;
  const node_clock::NodeClock& clock() const;
  const std::optional<monitor::CoreMonitor>& monitor() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace velid_transport_core
