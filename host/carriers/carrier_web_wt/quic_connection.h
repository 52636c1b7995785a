// What the WebTransport carrier and its path telemetry read of a session's
// QUIC connection, as a small port: the real one wraps
// `platform::quic::Connection`; tests script a fake and run it in virtual
// time.
//
//   std::shared_ptr<QuicConnectionPort> conn = quic_connection(request.connection);
//   if (auto path = quic_single_path(*conn)) log(quic_path::ip_text(path->remote));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/media/quic_path/path_window.h"
#include "platform/quic/server.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_wt {

// Statistics of one path, cumulative since the connection began.
struct PathStats {
  platform::runtime::Duration rtt{};
  platform::runtime::Duration min_rtt{};
  std::uint64_t cwnd = 0;
  std::uint16_t mtu = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t sent_packets = 0;
};

// Connection-wide counters, cumulative since the connection began.
struct ConnectionCounters {
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_lost = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t udp_tx = 0;
  std::uint64_t udp_rx = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t ping_tx = 0;
  std::uint64_t ack_rx = 0;
};

class QuicConnectionPort {
 public:
  virtual ~QuicConnectionPort() = default;
  // Process-unique, stable for the connection's life.
  virtual std::uint64_t stable_id() const = 0;
  virtual bool multipath_enabled() const = 0;
  // Path 0's remote address and statistics; none when there is no path 0.
  virtual std::optional<quic_path::RemoteAddress> path0_remote() const = 0;
  virtual std::optional<PathStats> path0_stats() const = 0;
  virtual ConnectionCounters counters() const = 0;
  // The debug form of the optional close reason ("None" while open).
  virtual std::string close_reason_debug() const = 0;
  virtual void close(std::uint64_t code, std::string_view reason) const = 0;
  // Completes once the connection has closed, by either side.
  virtual platform::runtime::Task<void> closed() const = 0;
};

// The port over a real QUIC connection. The QUIC layer has no multipath, and
// keeps no count of congestion events, PING frames sent or ACK frames
// received: those read as 0. Packets sent are counted as UDP datagrams sent
// (each carries at least one packet).
std::shared_ptr<QuicConnectionPort> quic_connection(platform::quic::Connection connection);

// A single-path reading: path 0's statistics and its remote address.
struct SinglePath {
  PathStats stats;
  quic_path::RemoteAddress remote;
};

// None with multipath, without path 0 or its statistics, or when the remote
// address changed between the two reads around the statistics.
std::optional<SinglePath> quic_single_path(const QuicConnectionPort& connection);

}  // namespace tavric_host::carrier_web_wt
