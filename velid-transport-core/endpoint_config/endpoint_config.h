// The plain record a node's peer-to-peer endpoint is configured from. The
// node assembler fills it from its own configuration; the builder assembly,
// port reuse, the hooks and the network settings read it by reference.
//
//   CoreEndpointConfig config;          // every optional absent, lists empty
//   config.relay_mode = "disabled";
//   config.bind_addr = "127.0.0.1:0";
//
// Transport settings left absent keep the QUIC layer's defaults; the named
// defaults below are those the builder assembly applies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velid_transport_core::trust {
struct GatePolicy;
}  // namespace velid_transport_core::trust

namespace velid_transport_core::endpoint_config {

inline constexpr std::uint64_t kDefaultUniStreams = 1'000'000;
inline constexpr std::uint64_t kDefaultStreamReceiveWindow = 16'777'216;
inline constexpr std::uint64_t kDefaultReceiveWindow = 67'108'864;
inline constexpr std::uint64_t kDefaultSendWindow = 67'108'864;
inline constexpr std::int32_t kDefaultBlobCompressionLevel = 3;
inline constexpr std::uint8_t kDefaultCongestionController = 255;

struct CoreEndpointConfig {
  std::optional<std::uint64_t> transport_max_concurrent_bidi_streams;
  std::optional<std::uint64_t> transport_max_concurrent_uni_streams;
  std::optional<std::uint64_t> transport_stream_receive_window;
  std::optional<std::uint64_t> transport_receive_window;
  std::optional<std::uint64_t> transport_send_window;
  std::optional<std::uint64_t> transport_max_idle_timeout_ms;
  std::optional<std::uint64_t> transport_keep_alive_interval_ms;
  // Present and 0: datagrams are not received.
  std::optional<std::uint64_t> transport_datagram_receive_buffer_size;
  std::optional<std::uint64_t> transport_datagram_send_buffer_size;
  std::optional<std::uint64_t> docs_cache_bytes;
  std::optional<std::uint64_t> blobs_cache_bytes;
  std::vector<std::string> relay_urls;
  std::vector<std::string> alpns;
  std::vector<std::string> advertise_addrs;
  std::vector<std::string> relay_ca_certs;
  std::vector<std::string> discovery_pkarr_relays;
  // "default", "staging", "disabled" or "custom"; absent: default.
  std::optional<std::string> relay_mode;
  // Exactly 32 bytes when present.
  std::optional<std::string> secret_key;
  std::optional<std::string> bind_addr;
  std::optional<std::string> bind_addr_v6;
  std::optional<std::string> discovery;
  std::optional<std::string> discovery_dns_origin;
  // "enabled" or "disabled"; absent: enabled.
  std::optional<std::string> portmapper_config;
  std::optional<std::string> proxy_url;
  // Compressed blob transfer at this level when present (the assembler's default is 3).
  std::optional<std::int32_t> blob_compression_level;
  // Strict peer admission; copies of a policy share its admission store.
  std::shared_ptr<const trust::GatePolicy> admission_policy;
  std::uint64_t hook_timeout_ms = 5000;
  std::uint64_t online_timeout_ms = 30000;
  std::optional<std::uint16_t> transport_initial_mtu;
  std::optional<std::uint16_t> transport_mtu_discovery_upper_bound;
  bool enable_mdns = false;
  bool enable_monitoring = false;
  bool enable_hooks = false;
  // 0 fail open, 1 fail closed: the hook adapter's after-handshake fallback.
  std::uint8_t hook_failure_mode = 1;
  bool relay_ca_only = false;
  bool clear_ip_transports = false;
  bool clear_relay_transports = false;
  bool proxy_from_env = false;
  bool reuse_bind_ports = true;
  std::optional<bool> transport_send_fairness;
  std::optional<bool> transport_segmentation_offload;
  // 0 BBRv3, 1 CUBIC, 255 the endpoint's default, anything else NewReno.
  std::uint8_t transport_congestion_controller = kDefaultCongestionController;
};

// The UDP ports the node's previous run bound, when they can be bound again.
struct PreferredPorts {
  std::optional<std::uint16_t> v4;
  std::optional<std::uint16_t> v6;
  bool operator==(const PreferredPorts&) const = default;
};

}  // namespace velid_transport_core::endpoint_config
