// `VelidConfig`: the one configuration record of a framework node and
// server, built in code from its defaults.
//
//   auto config = VelidConfig::builder()
//                     .relay(RelayMode::disabled())
//                     .data_dir("/var/lib/app/node")
//                     .secret_key_file("~/keys/node.key")
//                     .build();
//   auto timing = config.endpoint_lease_timing();   // 60 s refresh, 180 s lifetime by default
//   auto key = config.resolve_secret_key_file();    // read, or made and written; then carried
//   auto endpoint = config.to_core_endpoint_config();
//
// Checks return the first failure as an invalid-argument error and change
// nothing; only `resolve_secret_key_file` writes (a key file that did not
// exist). Nothing here logs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-transport-core/endpoint_config/endpoint_config.h"
#include "velid/config/connect/connect.h"
#include "velid/config/expose/expose.h"
#include "velid/error/error.h"
#include "velid/id/id.h"
#include "velid/ticket/ticket.h"

namespace velid::config {

using error::Error;
template <typename T>
using Result = std::expected<T, Error>;

inline constexpr std::uint64_t kMaxResponseBufferBytes = 134'217'728;  // 128 MiB

struct RelayMode {
  enum class Kind : std::uint8_t { Default, Custom, Staging, Disabled };
  Kind kind = Kind::Default;
  std::vector<std::string> urls;  // Custom only

  static RelayMode default_relays() { return {}; }
  static RelayMode custom(std::vector<std::string> urls) { return {Kind::Custom, std::move(urls)}; }
  static RelayMode staging() { return {Kind::Staging, {}}; }
  static RelayMode disabled() { return {Kind::Disabled, {}}; }
  std::string_view to_text() const;
  friend bool operator==(const RelayMode&, const RelayMode&) = default;
};

enum class CallerBinding : std::uint8_t { Off, Accept, Require };

struct TrustedIssuer {
  std::string iss;
  std::vector<std::string> audiences;
  std::optional<std::string> roles_claim;
  std::map<std::string, std::string> role_map;
  std::uint64_t max_token_lifetime_secs = 3600;
  CallerBinding caller_binding = CallerBinding::Off;
  friend bool operator==(const TrustedIssuer&, const TrustedIssuer&) = default;
};

struct IdentitySection {
  std::vector<TrustedIssuer> trusted_issuers;
  std::uint64_t edge_token_max_lifetime_secs = 300;
  std::uint64_t clock_leeway_secs = 60;
  std::uint64_t max_key_set_age_secs = 172'800;
  bool accept_on_behalf_of = false;
};

struct EnrollmentSection {
  std::optional<bool> enabled;
  std::vector<std::string> roster;  // enrolled node ids
  std::optional<std::string> authority;
  bool any_setting() const { return !roster.empty() || authority.has_value(); }
};

enum class Discovery : std::uint8_t { Default, None, Custom, LocalOnly };

// What the transport core's endpoint is configured from; unset values keep
// the transport's defaults.
struct TransportSettings {
  std::optional<std::string> bind_addr;
  std::optional<std::string> bind_addr_v6;
  std::vector<std::string> advertise_addrs;
  std::vector<std::filesystem::path> relay_ca_certs;
  bool relay_ca_only = false;
  bool clear_ip_transports = false;
  Discovery discovery = Discovery::Default;
  std::optional<std::string> discovery_dns_origin;
  std::vector<std::string> discovery_pkarr_relays;
  std::optional<std::string> portmapper_config;
  std::optional<std::string> proxy_url;
  std::optional<std::uint64_t> max_concurrent_bidi_streams;
  std::optional<std::uint64_t> max_concurrent_uni_streams;
  std::optional<std::uint64_t> stream_receive_window;
  std::optional<std::uint64_t> receive_window;
  std::optional<std::uint64_t> max_idle_timeout_ms;
  std::optional<std::uint64_t> keep_alive_interval_ms;
  std::optional<std::uint16_t> initial_mtu;
  std::optional<std::uint16_t> mtu_discovery_upper_bound;
  std::optional<std::uint8_t> congestion_controller;
  std::uint64_t online_timeout_ms = 30'000;
  std::uint64_t hook_timeout_ms = 5'000;
  std::uint8_t hook_failure_mode = 1;
  std::int32_t blob_compression_level = 3;
  bool reuse_bind_ports = true;
};

struct LeaseTiming {
  std::chrono::nanoseconds refresh;
  std::chrono::nanoseconds ttl;
};

class VelidConfigBuilder;

struct VelidConfig {
  std::optional<std::uint64_t> response_buffer_bytes;
  std::optional<id::Bytes32> secret_key;
  std::optional<std::filesystem::path> secret_key_file;
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> peer_addrs;
  std::vector<std::string> alpns;
  std::optional<std::chrono::nanoseconds> blob_gc_interval;
  std::optional<std::uint64_t> docs_cache_bytes;
  std::optional<std::uint64_t> blobs_cache_bytes;
  RelayMode relay;
  std::optional<std::chrono::nanoseconds> endpoint_lease_refresh;
  std::optional<std::chrono::nanoseconds> endpoint_lease_ttl;
  bool answer_calls_on_dialed_connections = false;
  IdentitySection identity;
  EnrollmentSection enrollment;
  connect::ConnectConfig connect;
  expose::ExposeConfig expose;
  TransportSettings transport;

  static VelidConfigBuilder builder();

  Result<void> validate_response_buffer_bytes() const;
  Result<LeaseTiming> endpoint_lease_timing() const;
  Result<std::vector<ticket::Ticket>> peer_tickets() const;
  Result<void> validate_peer_addrs() const;
  // Reconciles `secret_key` with the key file; the key is then carried here.
  Result<std::optional<id::Bytes32>> resolve_secret_key_file();
  bool is_enrollment_enabled() const;
  velid_transport_core::endpoint_config::CoreEndpointConfig to_core_endpoint_config() const;
};

class VelidConfigBuilder {
 public:
  VelidConfigBuilder& relay(RelayMode mode);
  VelidConfigBuilder& secret_key(const id::Bytes32& key);
  VelidConfigBuilder& secret_key_file(std::filesystem::path path);
  VelidConfigBuilder& data_dir(std::filesystem::path dir);
  VelidConfigBuilder& peer_addr(std::string ticket);
  VelidConfigBuilder& alpn(std::string alpn);
  VelidConfigBuilder& bind_addr(std::string addr);
  VelidConfigBuilder& docs_cache_bytes(std::uint64_t n);
  VelidConfigBuilder& blobs_cache_bytes(std::uint64_t n);
  VelidConfigBuilder& response_buffer_bytes(std::uint64_t n);
  VelidConfigBuilder& endpoint_lease_timing(std::chrono::nanoseconds refresh, std::chrono::nanoseconds ttl);
  VelidConfig build() { return std::move(config_); }

 private:
  VelidConfig config_;
};

// "{label} {value} is outside 1..=134217728 bytes (...)" unless 1..=128 MiB.
Result<void> check_response_buffer_bytes(std::string_view label, std::uint64_t value);
// A leading "~" or "~/" against "HOME"; any other path as it is.
std::filesystem::path expand_tilde(const std::filesystem::path& path);

}  // namespace velid::config
