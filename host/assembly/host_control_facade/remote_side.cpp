#include "host/assembly/host_control_facade/remote_side.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/platform/install_settings/edge_url.h"
#include "host/platform/state_dir/state_dir.h"
#include "host/platform/velid_id/velid_id.h"
#include "host/sessions/signaling_expose/admission.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/web/authz_oidc/verifier.h"
#include "host/web/registration/cycle.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "velid/config/velid_config.h"
#include "velid/node/node.h"

namespace tavric_host::host_control_facade {

namespace {

namespace rt = platform::runtime;

std::optional<std::string> text_of(std::string_view name) {
  const auto value = platform::env::read(name);
  if (!value.text()) return std::nullopt;
  return std::string(*value.text());
}

bool loopback_host(std::string_view host) {
  if (host.starts_with("[")) return host == "[::1]";
  return host.starts_with("127.") && std::count(host.begin(), host.end(), '.') == 3 &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Whether the settings name an edge: an override, or a saved "edge-url" (even one that cannot be used).
bool names_an_edge(const RemoteSideSettings& settings) {
  if (settings.bootstrap_override) return true;
  auto saved = install_settings::saved_edge_bootstrap_url(settings.state_dir);
  return !saved || saved->has_value();
}

}  // namespace

RemoteSideSettings RemoteSideSettings::from_process() {
  return {.bootstrap_override = text_of("TAVRIC_EDGE_BOOTSTRAP_URL"),
          .state_dir = state_dir::state_dir(),
          .loopback_edge = text_of("TAVRIC_TEST_EDGE_NODE"),
          .ca_file = text_of("TAVRIC_TEST_EDGE_CA_FILE")};
}

std::expected<velid::id::NodeAddr, std::string> loopback_edge_from(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return std::unexpected(fmt::format("TAVRIC_TEST_EDGE_NODE \"{}\": {}", text, why));
  };
  const auto at = text.find('@');
  if (at == std::string_view::npos) return fail("expected <node id>@<address>");
  const std::string_view id = text.substr(0, at);
  const std::string_view addr = text.substr(at + 1);
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return fail("the node id is not 64 lowercase hexadecimal digits");
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size() ||
      addr.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos ||
      addr.size() - colon - 1 > 5) {
    return fail("the address has no port");
  }
  if (!loopback_host(addr.substr(0, colon))) return fail("the address is not a loopback address");
  return velid::id::NodeAddr{.node_id = std::string(id), .direct_addresses = {std::string(addr)}};
}

std::expected<std::optional<rpc_side::VelidSideOptions>, std::string> remote_side_options(
    const RemoteSideSettings& settings) {
  if (!names_an_edge(settings)) return std::nullopt;
  if (!settings.state_dir) {
    return std::unexpected(std::string(
        "no host state directory — durable TavricConnect authorization requires a persistent grant store"));
  }
  std::optional<velid::id::NodeAddr> edge;
  if (settings.loopback_edge) {
    auto parsed = loopback_edge_from(*settings.loopback_edge);
    if (!parsed) return std::unexpected(parsed.error());
    edge = std::move(*parsed);
  }
  const velid_id::Seed seed = velid_id::node_secret_seed();
  auto builder = velid::config::VelidConfig::builder();
  builder.secret_key(seed).data_dir(*settings.state_dir);
  // A test's edge on loopback: direct only, no relays, no discovery.
  if (edge) {
    builder.relay(velid::config::RelayMode::disabled()).bind_addr("127.0.0.1:0");
  } else {
    builder.relay(velid::config::RelayMode::default_relays());
  }
  velid::config::VelidConfig config = builder.build();
  if (edge) config.transport.discovery = velid::config::Discovery::None;

  rpc_side::VelidSideOptions options;
  options.settings.endpoint = config.to_core_endpoint_config();
  options.settings.data_dir = *settings.state_dir;
  if (edge) options.known_peers = {*edge};
  options.cycle = {.bootstrap_url =
                       [override = settings.bootstrap_override, dir = settings.state_dir] {
                         return registration::bootstrap_url(override, dir);
                       },
                   .state_dir = settings.state_dir};
  options.ca_file = settings.ca_file;
  return options;
}

RemoteSideStart program_remote_side(const RemoteSideSettings& settings,
                                    std::shared_ptr<local_control::LocalControl> controls) {
  auto prepared = remote_side_options(settings);
  if (prepared && !*prepared) return {};
  const bool loopback = settings.loopback_edge.has_value();
  const std::optional<std::string> ca_file = settings.ca_file;
  return [prepared = std::move(prepared), controls, loopback,
          ca_file]() -> rt::Task<std::expected<rpc_side::StartedSide, std::string>> {
    if (!prepared) co_return std::unexpected(prepared.error());
    rpc_side::VelidSideOptions options = **prepared;
    // Each start has its own roster, filled by its registration and read by its signaling.
    options.set = registration::new_set();
    options.edge_ready = [controls](bool ready) { controls->edge_ready(ready); };
    options.edge_policy_ready = [controls](bool ready) { controls->edge_policy_ready(ready); };
    auto http = std::make_shared<authz_oidc::HttpJwksSource>(authz_oidc::HttpOptions{.ca_file = ca_file});
    options.policy = std::make_shared<authz_oidc::EdgePolicy>(
        http, authz_oidc::built_in_issuers(), [controls](bool ready) { controls->edge_policy_ready(ready); });
    signaling_expose::EdgeIngressOpen ingress = [controls] { return controls->edge_ingress_open(); };
    auto exposure = std::make_shared<velid::expose::Expose>();
    exposure->expose_http(std::string(signaling_expose::kServiceName),
                          signaling_expose::admit_known_edges(options.set, ingress),
                          signaling_expose::handler_with({.negotiator = {},
                                                          .cell = std::make_shared<signaling_expose::AuthzStateCell>(),
                                                          .roster = options.set,
                                                          .edge_ingress_open = ingress}));
    options.exposed = {{std::string(signaling_expose::kSignalingAlpn), exposure}};
    options.started = [loopback](const velid::node::Node& node) {
      const velid::id::NodeAddr addr = node.addr();
      TAVRIC_INFO(kTarget, "Actor Velid RPC and signaling ready; edge roster fail-closed", {"node_id", addr.node_id});
      if (loopback) {
        TAVRIC_INFO(kTarget, "the remote-access node serves on loopback only", {"node_id", addr.node_id},
                    {"addrs", fmt::format("{}", fmt::join(addr.direct_addresses, ","))});
      }
    };
    auto starting = rpc_side::start_velid_side(std::move(options));
    co_return co_await std::move(starting);
  };
}

}  // namespace tavric_host::host_control_facade
