/*
 * Turns a configuration record into a p2p builder plus a record of what was chosen, without
 * binding a socket. assemble() first calls build_endpoint_config_with_ports(), which passes one
 * builder through the relay, transport, key, bind address and network steps and returns at the
 * first error. Settings that the endpoint cannot carry out go to not_done(), which logs them and
 * lets the build continue. Only after that succeeds does assemble() attach the hooks and keep
 * their receiving ends in the Assembly for the caller.
 */
#include "velid-transport-core/endpoint_builder/endpoint_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "platform/log/log.h"
#include "velid-transport-core/endpoint_config/socket_addr.h"
#include "velid-transport-core/endpoint_config/url.h"

namespace velid_transport_core::endpoint_builder {

namespace p2p = platform::p2p;
using endpoint_config::parse_socket_addr;

namespace {

constexpr const char* kTarget = "velid_transport_core";
// ngtcp2 keeps the idle time-out in nanoseconds within a QUIC varint.
constexpr std::uint64_t kMaxIdleMs = p2p::kMaxVarint / 1'000'000;

// Logs at info level and returns nothing, so a valid but unsupported setting never fails the
// build.
void not_done(const char* what, const std::string& value) {
  TAVRIC_INFO(kTarget, fmt::format("{} is not supported by this endpoint yet; ignored", what), {"value", value});
}

}  // namespace

std::string RelayMode::name() const {
  // There is no default label, so a compiler can warn when a new Kind is left out. The return
  // after the switch covers a value outside the enum.
  switch (kind) {
    case Kind::Default: return "default";
    case Kind::Staging: return "staging";
    case Kind::Disabled: return "disabled";
    case Kind::Custom: return "custom";
  }
  return "default";
}

// The match is exact and case-sensitive, so "Default" is refused, while an absent mode counts as
// "default". relay_urls is read for "custom" only; the other modes ignore it.
Result<RelayMode> relay_mode_from_config(const CoreEndpointConfig& config) {
  const std::string mode = config.relay_mode.value_or("default");
  if (mode == "default") return RelayMode{RelayMode::Kind::Default, default_relay_urls()};
  if (mode == "staging") return RelayMode{RelayMode::Kind::Staging, staging_relay_urls()};
  if (mode == "disabled") return RelayMode{RelayMode::Kind::Disabled, {}};
  if (mode == "custom") {
    if (config.relay_urls.empty()) return fail("custom relay_mode requires at least one relay_url");
    RelayMode m{RelayMode::Kind::Custom, {}};
    for (const auto& u : config.relay_urls) {
      // Parsing serves only as a check. The text is stored as given, so two spellings of one URL
      // remain two entries.
      auto url = endpoint_config::parse_url(u);
      if (!url) return fail(fmt::format("invalid relay_urls: {}", url.error()));
      m.urls.push_back(u);
    }
    // unique() removes only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(m.urls.begin(), m.urls.end());
    m.urls.erase(std::unique(m.urls.begin(), m.urls.end()), m.urls.end());
    return m;
  }
  return fail(fmt::format("unsupported relay_mode: {}", mode));
}

// The setting's name is passed in so that the error can point to it. The value is split into whole
// seconds and a remainder: 1500 ms gives 1 s plus 500,000,000 ns.
Result<std::chrono::nanoseconds> positive_duration_from_millis(const std::string& name, std::uint64_t ms) {
  if (ms == 0) return fail(fmt::format("{} must be greater than zero", name));
  return std::chrono::seconds(static_cast<std::int64_t>(ms / 1000)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>((ms % 1000) * 1'000'000));
}

// An unset optional field generally leaves the TransportConfig's own default alone. The exceptions
// are the three entries in the windows table and the send window, which take defaults from
// endpoint_config.
Result<p2p::TransportConfig> transport_config_from(const CoreEndpointConfig& c) {
  p2p::TransportConfig t;
  // A QUIC variable-length integer has 62 usable bits, so 2^62 - 1 is the largest value accepted.
  // The checked value is returned for the caller to assign.
  auto below_2_62 = [](const char* name, std::uint64_t v) -> Result<std::uint64_t> {
    if (v > p2p::kMaxVarint) return fail(fmt::format("{} must be less than 2^62", name));
    return v;
  };
  if (c.transport_max_concurrent_bidi_streams) {
    auto v = below_2_62("transport_max_concurrent_bidi_streams", *c.transport_max_concurrent_bidi_streams);
    if (!v) return std::unexpected(v.error());
    t.max_concurrent_bidi_streams = *v;
  }
  // Each row holds the setting's name, its configured value and a pointer to the field of t that
  // receives it. The defaults array below is matched by index, so a row added or moved here needs
  // the same change there and in the loop bound.
  const std::pair<const char*, std::pair<std::optional<std::uint64_t>, std::uint64_t*>> windows[] = {
      {"transport_max_concurrent_uni_streams", {c.transport_max_concurrent_uni_streams, &t.max_concurrent_uni_streams}},
      {"transport_stream_receive_window", {c.transport_stream_receive_window, &t.stream_receive_window}},
      {"transport_receive_window", {c.transport_receive_window, &t.receive_window}},
  };
  const std::uint64_t defaults[] = {endpoint_config::kDefaultUniStreams, endpoint_config::kDefaultStreamReceiveWindow,
                                    endpoint_config::kDefaultReceiveWindow};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = below_2_62(windows[i].first, windows[i].second.first.value_or(defaults[i]));
    if (!v) return std::unexpected(v.error());
    *windows[i].second.second = *v;
  }
  t.send_window = c.transport_send_window.value_or(endpoint_config::kDefaultSendWindow);
  if (c.transport_max_idle_timeout_ms) {
    const std::uint64_t ms = *c.transport_max_idle_timeout_ms;
    // In QUIC an idle timeout of zero means no timeout at all, so it is refused here.
    if (ms == 0) return fail("transport_max_idle_timeout_ms must be greater than zero");
    // The limit is (2^62 - 1) / 1,000,000, or 4,611,686,018,427 ms, roughly 146 years. Anything
    // larger would not fit the varint once turned into nanoseconds.
    if (ms > kMaxIdleMs) return fail("transport_max_idle_timeout_ms is too large for a QUIC idle timeout");
    t.idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  if (c.transport_keep_alive_interval_ms) {
    const std::uint64_t ms = *c.transport_keep_alive_interval_ms;
    if (ms == 0) return fail("transport_keep_alive_interval_ms must be greater than zero");
    // Unlike the idle timeout, an oversized interval is lowered to the limit and not refused. The
    // min has to come before the cast, since 2^64 - 1 would otherwise turn into -1.
    t.keep_alive_interval = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxIdleMs)));
  }
  if (c.transport_initial_mtu) {
    // QUIC requires every path to carry UDP payloads of at least 1200 bytes, so a smaller value
    // cannot work.
    if (*c.transport_initial_mtu < 1200) return fail("transport_initial_mtu must be at least 1200");
    t.initial_mtu = *c.transport_initial_mtu;
  }
  if (c.transport_mtu_discovery_upper_bound) {
    if (*c.transport_mtu_discovery_upper_bound < 1200) {
      return fail("transport_mtu_discovery_upper_bound must be at least 1200");
    }
    // Configuring the upper bound sets all four discovery values together; without it none of them
    // is touched. The bound is capped at 65527, the largest UDP payload (65535 less the 8-byte
    // header).
    t.mtu_discovery_interval = std::chrono::seconds(600);
    t.mtu_black_hole_cooldown = std::chrono::seconds(60);
    t.mtu_discovery_upper_bound = std::min<std::uint16_t>(*c.transport_mtu_discovery_upper_bound, 65527);
    t.mtu_minimum_change = 20;
  }
  // An explicit 0 passes and is stored as 0, which is distinct from leaving the field unset.
  if (c.transport_datagram_receive_buffer_size) {
    auto v = below_2_62("transport_datagram_receive_buffer_size", *c.transport_datagram_receive_buffer_size);
    if (!v) return std::unexpected(v.error());
    t.datagram_receive_buffer_size = *v;
  }
  if (c.transport_datagram_send_buffer_size) t.datagram_send_buffer_size = *c.transport_datagram_send_buffer_size;
  if (c.transport_send_fairness) t.send_fairness = *c.transport_send_fairness;
  if (c.transport_segmentation_offload) t.segmentation_offload = *c.transport_segmentation_offload;
  // This field is a plain number and not an optional, so 255 stands for "not configured".
  if (c.transport_congestion_controller != 255) t.congestion_controller = c.transport_congestion_controller;
  return t;
}

// Fills the plan first and touches the builder only at the end, so an error leaves the builder
// without a partial set of addresses. Each family gets at most one address, and a configured one
// takes precedence over the wildcard.
Result<BindPlan> apply_bind_addrs(p2p::Builder& builder, const CoreEndpointConfig& config,
                                  const PreferredPorts& preferred) {
  BindPlan plan;
  bool v4_covered = false;
  bool v6_covered = false;
  bool bind_addr_v6 = false;
  if (config.bind_addr) {
    const std::string& text = *config.bind_addr;
    auto addr = parse_socket_addr(text);
    if (!addr) return fail(fmt::format("invalid bind_addr '{}': {}", text, addr.error()));
    const auto& port = addr->ip.v4 ? preferred.v4 : preferred.v6;
    if (port) addr->port = *port;
    (addr->ip.v4 ? plan.v4 : plan.v6) = addr->to_string();
    (addr->ip.v4 ? v4_covered : v6_covered) = true;
    bind_addr_v6 = !addr->ip.v4;
  }
  if (config.bind_addr_v6) {
    const std::string& text = *config.bind_addr_v6;
    // Surrounding spaces are dropped here but not for bind_addr, where they make the parse fail.
    // The error still quotes the text as configured.
    auto addr = parse_socket_addr(endpoint_config::trim(text));
    if (!addr) return fail(fmt::format("invalid bind_addr_v6 '{}': {}", text, addr.error()));
    if (addr->ip.v4) return fail(fmt::format("bind_addr_v6 '{}' is not an IPv6 address", text));
    // Both settings would fill plan.v6, so accepting the pair would silently lose one of them.
    if (bind_addr_v6) return fail("bind_addr is IPv6 and bind_addr_v6 is set; put the IPv4 address in bind_addr");
    if (preferred.v6) addr->port = *preferred.v6;
    plan.v6 = addr->to_string();
    v6_covered = true;
  }
  // A wildcard address is added only for a family that has a preferred port and no configured
  // address. clear_ip_transports suppresses just these additions; addresses configured above stay
  // in the plan.
  if (!config.clear_ip_transports) {
    if (preferred.v4 && !v4_covered) plan.v4 = fmt::format("0.0.0.0:{}", *preferred.v4);
    if (preferred.v6 && !v6_covered) plan.v6 = fmt::format("[::]:{}", *preferred.v6);
  }
  if (plan.v4) builder.bind_addr_v4(*plan.v4, true);
  if (plan.v6) builder.bind_addr_v6(*plan.v6, true);
  return plan;
}

// The order of the steps decides which error is reported when several settings are bad.
Result<Assembly> build_endpoint_config_with_ports(const CoreEndpointConfig& config, const PreferredPorts& preferred) {
  auto relay = relay_mode_from_config(config);
  if (!relay) return std::unexpected(relay.error());
  Assembly a;
  a.relay = *relay;
  a.builder.alpns(config.alpns).relay_mode(relay->name());
  auto transport = transport_config_from(config);
  if (!transport) return std::unexpected(transport.error());
  a.builder.transport_config(*transport);
  if (config.secret_key) {
    // A key that is present but empty is refused too; only an absent key leaves the builder's own
    // handling in place.
    if (config.secret_key->size() != 32) return fail("secret_key must be exactly 32 bytes");
    auto key = p2p::SecretKey::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(config.secret_key->data()), config.secret_key->size()));
    if (!key) return std::unexpected(Error::from(key.error()));
    a.builder.secret_key(*key);
  }
  if (config.clear_ip_transports) not_done("clear_ip_transports", "true");
  if (config.clear_relay_transports) not_done("clear_relay_transports", "true");
  auto binds = apply_bind_addrs(a.builder, config, preferred);
  if (!binds) return std::unexpected(binds.error());
  a.binds = *binds;
  auto network = network_config::apply_network_settings(a.builder, config);
  if (!network) return std::unexpected(network.error());
  a.network = std::move(*network);
  for (const auto& ext : a.network.external_addrs) not_done("advertise_addrs", ext.to_string());
  if (a.network.relay_ca) not_done("relay_ca_certs", std::to_string(a.network.relay_ca->certificates_der.size()));
  if (a.network.discovery.mode == network_config::DiscoveryPlan::Mode::Custom) not_done("discovery", "custom");
  // Absent, "enabled" and "disabled" all pass without further effect; any other text, including a
  // different letter case, is an error.
  if (config.portmapper_config && *config.portmapper_config != "enabled") {
    if (*config.portmapper_config != "disabled") {
      return fail(fmt::format("unsupported portmapper_config value: {}", *config.portmapper_config));
    }
  }
  // An explicit proxy URL takes precedence: when it is set, proxy_from_env is not looked at.
  if (config.proxy_url) {
    auto url = endpoint_config::parse_url(*config.proxy_url);
    if (!url) return fail(fmt::format("invalid proxy_url '{}': {}", *config.proxy_url, url.error()));
    not_done("proxy_url", *config.proxy_url);
  } else if (config.proxy_from_env) {
    not_done("proxy_from_env", "true");
  }
  return a;
}

Result<Assembly> assemble(const CoreEndpointConfig& config, const PreferredPorts& preferred) {
  auto a = build_endpoint_config_with_ports(config, preferred);
  if (!a) return a;
  if (config.enable_monitoring) {
    a->monitor = monitor::CoreMonitor::create();
    // The hook holds a sender while the monitor itself stays in the Assembly, where the caller can
    // reach it after binding.
    a->builder.hooks(std::make_shared<trust::MonitorHook>(a->monitor->sender()));
  }
  if (config.admission_policy) a->builder.hooks(std::make_shared<trust::StrictAdmissionHook>(*config.admission_policy));
  if (config.enable_hooks) {
    // Only 0 selects fail-open; every other number means fail-closed.
    const auto mode =
        config.hook_failure_mode == 0 ? trust::HookFailureMode::FailOpen : trust::HookFailureMode::FailClosed;
    auto made = trust::CoreHooksAdapter::new_with_failure_mode(config.hook_timeout_ms, mode);
    a->builder.hooks(made.adapter);
    // The adapter goes to the builder and its receiving ends go into this slot. A mutex cannot be
    // moved, so keeping the slot behind a shared_ptr lets the Assembly still be moved. No lock is
    // taken because nothing else holds the slot yet.
    a->hook_slot = std::make_shared<HookSlot>();
    a->hook_slot->receiver.emplace(trust::CoreHookReceiver{
        std::move(made.before_connect_rx), std::move(made.after_handshake_rx), std::move(made.outbound_handshakes)});
  }
  return a;
}

}  // namespace velid_transport_core::endpoint_builder
