// A node's endpoint builder, assembled from its `CoreEndpointConfig`:
//
//   auto assembly = assemble(config, preferred);          // the first error ends it
//   auto endpoint = assembly->builder.bind();             // preferred ports may be taken
//   if (assembly->monitor) assembly->monitor->spawn_sampler(*endpoint);
//
// Steps: relay mode, ALPNs, QUIC settings (each checked, with its own
// text), secret key, transports, bind addresses (the last run's ports in
// place of port 0), network settings, port mapping, proxy; then the hooks
// in order: monitor, strict admission, application adapter.
//
// The endpoint has no relays, relay-only or IP-less transports, port
// mapping, proxies, external addresses or lookup services: those settings
// are checked and logged as not done (target "velid_transport_core").
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "velid-transport-core/endpoint_config/endpoint_config.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/monitor/monitor.h"
#include "velid-transport-core/network_config/network_config.h"
#include "velid-transport-core/trust/trust.h"

namespace velid_transport_core::endpoint_builder {

using endpoint_config::CoreEndpointConfig;
using endpoint_config::PreferredPorts;

// Placeholders until relays exist (RFC 2606 names: nothing answers them).
inline const std::vector<std::string>& default_relay_urls() {
  static const std::vector<std::string> urls{"https://relay-1.velid.invalid/", "https://relay-2.velid.invalid/"};
  return urls;
}
inline const std::vector<std::string>& staging_relay_urls() {
  static const std::vector<std::string> urls{"https://staging-relay.velid.invalid/"};
  return urls;
}

struct RelayMode {
  enum class Kind : std::uint8_t { Default, Staging, Disabled, Custom };
  Kind kind = Kind::Default;
  std::vector<std::string> urls;  // the relay map's URLs in URL order (Custom: deduplicated)
  std::string name() const;       // "default", "staging", "disabled", "custom"
};

Result<RelayMode> relay_mode_from_config(const CoreEndpointConfig& config);
Result<std::chrono::nanoseconds> positive_duration_from_millis(const std::string& name, std::uint64_t ms);

// The QUIC settings from the record's transport fields.
Result<platform::p2p::TransportConfig> transport_config_from(const CoreEndpointConfig& config);

// The bind addresses the builder was given ("IP:port" texts).
struct BindPlan {
  std::optional<std::string> v4;
  std::optional<std::string> v6;
};
Result<BindPlan> apply_bind_addrs(platform::p2p::Builder& builder, const CoreEndpointConfig& config,
                                  const PreferredPorts& preferred);

struct HookSlot {
  std::mutex mu;
  std::optional<trust::CoreHookReceiver> receiver;
};

struct Assembly {
  platform::p2p::Builder builder;
  RelayMode relay;
  BindPlan binds;
  network_config::NetworkSettings network;
  std::optional<monitor::CoreMonitor> monitor;
  std::shared_ptr<HookSlot> hook_slot;
};

// The builder from the record, without hooks.
Result<Assembly> build_endpoint_config_with_ports(const CoreEndpointConfig& config, const PreferredPorts& preferred);
// The same with the hooks installed (call inside a runtime: the monitor spawns its task).
Result<Assembly> assemble(const CoreEndpointConfig& config, const PreferredPorts& preferred);

}  // namespace velid_transport_core::endpoint_builder
