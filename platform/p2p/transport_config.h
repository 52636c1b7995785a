// The QUIC settings of an endpoint, as its builder takes them. Every
// window and count travels as a QUIC varint, so each must stay below 2^62;
// `validate` says which one does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/p2p/endpoint_id.h"

namespace platform::p2p {

// The largest QUIC varint, 2^62 - 1: the bound of every code and window.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

struct TransportConfig {
  // Streams the peer may have open at once; none: the default, 100.
  std::optional<std::uint64_t> max_concurrent_bidi_streams;
  std::uint64_t max_concurrent_uni_streams = 1'000'000;
  std::uint64_t stream_receive_window = std::uint64_t{16} << 20;
  std::uint64_t receive_window = std::uint64_t{64} << 20;
  // Written but unacknowledged bytes per connection before writes wait.
  std::uint64_t send_window = std::uint64_t{64} << 20;
  std::chrono::milliseconds idle_timeout{30'000};
  // A PING after this much silence; none: no keep-alive.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  std::uint16_t initial_mtu = 1200;
  // Path MTU discovery probes up to this; none: discovery off.
  std::optional<std::uint16_t> mtu_discovery_upper_bound = 1452;
  // ngtcp2 has no knob for these three: they are accepted and logged.
  std::chrono::seconds mtu_discovery_interval{600};
  std::chrono::seconds mtu_black_hole_cooldown{60};
  std::uint16_t mtu_minimum_change = 20;
  // 0 turns datagrams off.
  std::uint64_t datagram_receive_buffer_size = 0;
  std::uint64_t datagram_send_buffer_size = 1 << 20;
  bool send_fairness = true;
  bool segmentation_offload = true;
  // 0 BBRv3 (ngtcp2's BBRv2 here: it has no v3), 1 CUBIC, 255 the default
  // (CUBIC), anything else NewReno.
  std::uint8_t congestion_controller = 255;
};

// The first setting out of range, as a bounds error naming it.
Result<void> validate(const TransportConfig& config);

}  // namespace platform::p2p
