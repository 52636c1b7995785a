// The node's network settings, validated before the endpoint is bound: the
// external addresses it advertises, the CA certificates trusted for relay
// TLS, and its address-lookup plan (default, none, or custom relays and a
// DNS origin). Every invalid setting stops the node's start with a one-line
// error naming it; nothing is silently ignored.
//
//   auto settings = apply_network_settings(builder, config);   // the first error ends it
//   if (!settings) return std::unexpected(settings.error());
//   Duration linger = settings->discovery.mode == DiscoveryPlan::Mode::None ? 0s : 3s;
//
// The endpoint has no relays, external addresses or lookup services yet:
// the settings are checked and returned to the caller, which logs what
// the endpoint cannot apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "velid-transport-core/endpoint_config/endpoint_config.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/topology/address.h"

namespace velid_transport_core::network_config {

using endpoint_config::CoreEndpointConfig;

struct DiscoveryPlan {
  enum class Mode : std::uint8_t { Default, None, Custom };
  Mode mode = Mode::Default;
  std::vector<std::string> relays;  // Custom: the relay URLs, trimmed, in order
  std::optional<std::string> dns_origin;
};

struct CaTrust {
  enum class Kind : std::uint8_t { ExtraRoots, OnlyTheseRoots };
  Kind kind = Kind::ExtraRoots;
  std::vector<std::string> certificates_der;
};

struct NetworkSettings {
  std::vector<topology::SocketAddr> external_addrs;
  std::optional<CaTrust> relay_ca;
  DiscoveryPlan discovery;
};

Result<std::vector<topology::SocketAddr>> advertise_addrs(const CoreEndpointConfig& config);
Result<std::optional<CaTrust>> ca_tls_config(const std::vector<std::string>& paths, bool only,
                                             const std::string& label);
Result<DiscoveryPlan> discovery_plan(const CoreEndpointConfig& config);
// Validates everything in order and returns what the builder is to apply.
Result<NetworkSettings> apply_network_settings(platform::p2p::Builder& builder, const CoreEndpointConfig& config);

// `"text"` with quotes and backslashes escaped, as settings errors quote a mode.
std::string quoted(const std::string& text);

}  // namespace velid_transport_core::network_config
