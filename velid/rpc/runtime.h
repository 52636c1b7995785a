// The framework server: a builder that collects services, hooks, HTTP
// exposures and settings, and whose start validates them, starts the node,
// builds and serves the RPC server, publishes its contracts and endpoint
// leases and starts the exposure's lease advertiser; and the running
// `VelidServer`, which owns every piece until `shutdown` or its drop hands
// them to its stop thread.
//
//   auto server = co_await VelidServerBuilder().config(settings).service(echo).node_info_off(true).start();
//   const node::Node& node = server->node();
//   co_await std::move(*server).shutdown();   // leases withdrawn, entries retracted, flushed, node closed
//
//   builder.with_expose(alpn, expose);        // routes `alpn` to the exposure; its names advertised as "http:<name>"
//
// The configuration is either the framework's record (`config::VelidConfig`:
// the node is started from it, with its key file, data folder, peers and
// transport, and the rest is read from its sections) or `StartSettings`.
// Before the node starts, a node reachable by any peer without enrollment is
// warned about ("no enrollment: ...", target "velid::node").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "velid-transport-core/endpoint_config/endpoint_config.h"
#include "velid/config/connect/connect.h"
#include "velid/config/expose/expose.h"
#include "velid/config/velid_config.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/baseline/topology.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/exposure.h"
#include "velid/rpc/publication.h"
#include "velid/rpc/remote_config.h"
#include "velid/rpc/server/server.h"
#include "velid/rpc/server_owner.h"

namespace velid::rpc::runtime {

using Bytes = std::vector<std::uint8_t>;

// The settings a start reads when it is given no framework record; a record
// is read into them too. Only these hold the monitoring switch, the manifest
// mode, a ready-made endpoint configuration and `[remote_config]`.
struct StartSettings {
  std::optional<std::string> registry;  // `[connect] registry`: a ticket or a namespace id
  std::optional<std::chrono::nanoseconds> endpoint_lease_refresh;
  std::optional<std::chrono::nanoseconds> endpoint_lease_ttl;
  std::int64_t clock_leeway_secs = 60;
  bool monitoring = false;
  std::optional<std::uint64_t> response_buffer_bytes;
  publication::ManifestPublication manifest_publication = publication::ManifestPublication::BestEffort;
  std::optional<velid_transport_core::CoreEndpointConfig> endpoint;  // none: loopback, no relay
  std::optional<std::filesystem::path> data_dir;                     // none: a node in memory
  // `[identity]`: checked before the node starts, then in force on the server.
  identity::IdentitySettings identity;
  remote_config::RemoteConfigSettings remote_config;
  // `[connect]` and `[expose]`: the exposure's routes are checked against the
  // section's targets before the node starts. `registry` above stays the
  // registry the server publishes into.
  config::connect::ConnectConfig connect;
  config::expose::ExposeConfig expose;
};

class VelidServer {
 public:
  VelidServer(ServerParts parts, server_owner::Reaper reaper) : parts_(std::move(parts)), reaper_(std::move(reaper)) {}
  VelidServer(VelidServer&& o) noexcept
      : parts_(std::exchange(o.parts_, std::nullopt)), reaper_(std::exchange(o.reaper_, std::nullopt)) {}
  VelidServer& operator=(VelidServer&&) = delete;
  ~VelidServer();

  const node::Node& node() const;
  const ServerParts* parts() const { return parts_ ? &*parts_ : nullptr; }
  platform::runtime::Task<void> shutdown() &&;

 private:
  std::optional<ServerParts> parts_;
  std::optional<server_owner::Reaper> reaper_;
};

using ServerHook = std::function<server::Server(server::Server)>;
using ListenerHook = std::function<platform::runtime::JoinHandle<void>(server::Dispatcher)>;

class VelidServerBuilder {
 public:
  // Each replaces any configuration given before.
  VelidServerBuilder& config(StartSettings settings);
  VelidServerBuilder& config(config::VelidConfig record);
  // Laid over the configuration at start. The key file is read when it
  // exists (its key becomes the node's); a missing one is made when the node
  // starts.
  VelidServerBuilder& secret_key_file(std::filesystem::path path);
  VelidServerBuilder& data_dir(std::filesystem::path dir);
  VelidServerBuilder& relay(config::RelayMode mode);
  VelidServerBuilder& service(std::shared_ptr<server::ServiceDispatch> s);
  VelidServerBuilder& publish_only(std::shared_ptr<server::ServiceDispatch> s);
  VelidServerBuilder& dynamic_service(dynamic::DynamicService s);
  VelidServerBuilder& dispatch_sink(std::shared_ptr<foreign::DispatchSink> sink);
  VelidServerBuilder& authenticator(std::shared_ptr<auth::Authenticator> a);
  VelidServerBuilder& attributes(auth::AttributeStore store);
  VelidServerBuilder& max_sessions_per_connection(std::size_t n);
  VelidServerBuilder& response_buffer_bytes(std::uint64_t n);
  VelidServerBuilder& default_call_timeout(std::optional<std::chrono::nanoseconds> timeout);
  VelidServerBuilder& node_info_off(bool off);
  // The identity NodeInfo advertises (name, tags, roles, attributes); its
  // `node_id` is always the node's own. None: every field empty.
  VelidServerBuilder& node_identity(baseline::NodeIdentity identity);
  VelidServerBuilder& builtin_topology(bool on);
  // The requirement of the NodeInfo and Topology guards; none: "velid.internal".
  VelidServerBuilder& node_info_requires(server::CapabilityRequirement requirement);
  VelidServerBuilder& topology_requires(server::CapabilityRequirement requirement);
  // The shared topology view the Topology service reads; none: no clusters, verdict 0.
  VelidServerBuilder& topology_swarm(std::shared_ptr<baseline::CoreTopoSwarm> swarm);
  // Opens the node-configuration service when `[remote_config]` turns it on.
  VelidServerBuilder& remote_config(std::shared_ptr<const remote_config::Opener> opener);
  VelidServerBuilder& late_surface(bool on);
  VelidServerBuilder& drain_grace(std::chrono::nanoseconds grace);
  // How long a dropped server's graceful stop may take before it is cut
  // (server_owner::kDroppedBound unless set).
  VelidServerBuilder& dropped_stop_bound(std::chrono::milliseconds bound);
  VelidServerBuilder& server_hook(ServerHook hook);
  VelidServerBuilder& route(Bytes alpn, std::shared_ptr<const server::ConnectionHandler> handler);
  VelidServerBuilder& extra_protocol(Bytes alpn);
  // Accepts `alpn` and routes its connections to the exposure. The first
  // exposure given is the one whose names are advertised (and leased).
  VelidServerBuilder& with_expose(Bytes alpn, std::shared_ptr<const exposure::Exposure> expose);
  // Whether the advertised names get endpoint leases (default true); off,
  // they are only pseudo services of the identity.
  VelidServerBuilder& http_leases(bool on);
  VelidServerBuilder& listener(ListenerHook hook);

  platform::runtime::Task<std::expected<VelidServer, error::Error>> start() &&;

  struct Inputs {
    std::optional<StartSettings> settings;
    std::optional<config::VelidConfig> record;
    std::optional<std::filesystem::path> secret_key_file;
    std::optional<std::filesystem::path> data_dir;
    std::optional<config::RelayMode> relay;
    std::vector<std::shared_ptr<server::ServiceDispatch>> services;
    std::vector<std::shared_ptr<server::ServiceDispatch>> publish_only;
    std::vector<dynamic::DynamicService> dynamic;
    std::shared_ptr<foreign::DispatchSink> sink;
    std::shared_ptr<auth::Authenticator> authenticator;
    std::optional<auth::AttributeStore> attributes;
    std::optional<std::size_t> max_sessions;
    std::optional<std::uint64_t> response_buffer_bytes;
    std::optional<std::optional<std::chrono::nanoseconds>> default_timeout;
    bool node_info_off = false;
    baseline::NodeIdentity node_identity;
    bool builtin_topology = false;
    std::optional<server::CapabilityRequirement> node_info_requires;
    std::optional<server::CapabilityRequirement> topology_requires;
    std::shared_ptr<baseline::CoreTopoSwarm> topology_swarm;
    std::shared_ptr<const remote_config::Opener> remote_config;
    bool late_surface = false;
    std::optional<std::chrono::nanoseconds> drain_grace;
    std::optional<std::chrono::milliseconds> dropped_stop_bound;
    std::vector<ServerHook> hooks;
    std::vector<std::pair<Bytes, std::shared_ptr<const server::ConnectionHandler>>> routes;
    std::vector<Bytes> extra_protocols;
    std::optional<std::pair<Bytes, std::shared_ptr<const exposure::Exposure>>> expose;
    bool http_leases = true;
    std::optional<ListenerHook> listener;
  };

 private:
  Inputs in_;
};

}  // namespace velid::rpc::runtime
