#include "host/web/rpc_side/velid_side.h"

#include <optional>
#include <utility>

#include "host/web/authz_oidc/verifier.h"
#include "host/web/registration/supervisor.h"
#include "platform/runtime/cancel.h"
#include "velid/node/node.h"

namespace tavric_host::rpc_side {
namespace {

namespace rt = platform::runtime;

// The host-policy refresher for the local host name, on the cycle's bootstrap URL.
std::function<rt::Task<void>(std::string)> policy_refresher(const VelidSideOptions& options) {
  return [policy = options.policy, url = options.cycle.bootstrap_url](std::string name) -> rt::Task<void> {
    if (!policy) {
      auto idle = rt::sleep_forever();
      co_await std::move(idle);
      co_return;
    }
    auto running = policy->run(std::move(name), [url]() -> std::optional<std::string> {
      if (!url) return std::nullopt;
      auto resolved = url();
      if (!resolved) return std::nullopt;
      return *resolved;
    });
    co_await std::move(running);
  };
}

// What the side holds from its start until its shutdown.
struct Running {
  std::optional<velid::rpc::runtime::VelidServer> server;
  rt::CancellationToken stop;
  std::optional<rt::JoinHandle<void>> supervisor;
  SideStop installed_stop;
};

rt::Task<void> shut_down(std::shared_ptr<Running> running) {
  running->stop.cancel();
  if (running->supervisor) {
    rt::JoinHandle<void>& supervising = *running->supervisor;
    auto ended = co_await supervising;
    (void)ended;
  }
  if (running->installed_stop) {
    auto stopping = running->installed_stop();
    co_await std::move(stopping);
  }
  if (running->server) {
    auto closing = std::move(*running->server).shutdown();
    co_await std::move(closing);
    running->server.reset();
  }
}

}  // namespace

rt::Task<std::expected<StartedSide, std::string>> start_velid_side(VelidSideOptions options) {
  velid::rpc::runtime::VelidServerBuilder builder;
  // The node answers its built-in NodeInfo service beside the side's own services
  // (callers need "velid.internal"); the built-in Topology service stays off.
  builder.config(options.settings).node_info_off(false).builtin_topology(false);
  for (const auto& service : options.services) builder.service(service);
  if (options.authenticator) builder.authenticator(options.authenticator);
  // Each exposure's protocol is accepted and routed to it; the first one's
  // names are advertised as the node's "http:" pseudo services and leased.
  for (const auto& exposed : options.exposed) {
    builder.with_expose(std::vector<std::uint8_t>(exposed.alpn.begin(), exposed.alpn.end()), exposed.expose);
  }
  auto starting = std::move(builder).start();
  auto server = co_await std::move(starting);
  if (!server) co_return std::unexpected(server.error().display());
  auto running = std::make_shared<Running>();
  running->server.emplace(std::move(*server));
  const std::shared_ptr<velid::node::Node> node = running->server->parts()->node;
  for (const auto& peer : options.known_peers) {
    if (auto added = node->add_node_addr(peer); !added) {
      std::string refused = added.error().display();
      auto closing = shut_down(running);
      co_await std::move(closing);
      co_return std::unexpected(std::move(refused));
    }
  }
  if (options.install) {
    auto installing = options.install(node);
    auto installed = co_await std::move(installing);
    if (!installed) {
      auto closing = shut_down(running);
      co_await std::move(closing);
      co_return std::unexpected(std::move(installed.error()));
    }
    running->installed_stop = std::move(*installed);
  }
  if (options.started) options.started(*node);
  auto ports = std::make_shared<registration::NodeEdgePorts>(
      node,
      registration::NodePortsOptions{
          .ca_file = options.ca_file, .edge_ready = options.edge_ready, .edge_addresses = options.edge_addresses});
  registration::Supervisor supervisor{.own_id = node->id(),
                                      .ports = std::move(ports),
                                      .set = options.set,
                                      .settings = options.cycle,
                                      .policy_refresh = policy_refresher(options),
                                      .edge_ready = options.edge_ready,
                                      .edge_policy_ready = options.edge_policy_ready};
  running->supervisor.emplace(rt::spawn(registration::run_owned(std::move(supervisor), running->stop)));
  StartedSide side;
  side.serve = []() -> rt::Task<std::expected<void, std::string>> {
    // The side serves until the stop; its parts report their own faults.
    co_await rt::pending();
    co_return std::expected<void, std::string>{};
  };
  side.shutdown = [running]() -> rt::Task<void> { return shut_down(running); };
  co_return side;
}

}  // namespace tavric_host::rpc_side
