/*
 * Adapts a `platform::quic::Connection` to the port that the carrier and its telemetry read, and
 * takes single-path readings through that port. The adapter stores no figures of its own: each
 * call asks the connection afresh, so two calls may see different moments. `quic_single_path` uses
 * nothing but the port, so it works the same on a scripted connection.
 */
#include "host/carriers/carrier_web_wt/quic_connection.h"

#include "host/media/quic_path/remote_address.h"

namespace tavric_host::carrier_web_wt {

namespace {

class RealConnection final : public QuicConnectionPort {
 public:
  explicit RealConnection(platform::quic::Connection c) : c_(std::move(c)) {}

  std::uint64_t stable_id() const override { return c_.stable_id(); }
  bool multipath_enabled() const override { return false; }
  // The address goes through its text form; text that does not parse comes back as none, like a
  // missing path.
  std::optional<quic_path::RemoteAddress> path0_remote() const override {
    return quic_path::parse_socket_address(c_.remote_address());
  }
  std::optional<PathStats> path0_stats() const override {
    const platform::quic::ConnectionStats s = c_.stats();
    PathStats p;
    p.rtt = s.rtt;
    p.min_rtt = s.min_rtt;
    p.cwnd = s.cwnd;
    // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap it to 4464.
    p.mtu = s.mtu > 0xffff ? std::uint16_t{0xffff} : static_cast<std::uint16_t>(s.mtu);
    p.lost_packets = s.lost_packets;
    p.lost_bytes = s.lost_bytes;
    p.sent_packets = s.datagrams_sent;
    return p;
  }
  ConnectionCounters counters() const override {
    const platform::quic::ConnectionStats s = c_.stats();
    ConnectionCounters out;
    out.packets_lost = s.lost_packets;
    out.bytes_lost = s.lost_bytes;
    out.packets_sent = s.datagrams_sent;
    out.udp_tx = s.datagrams_sent;
    out.udp_rx = s.datagrams_received;
    out.udp_tx_bytes = s.bytes_sent;
    out.udp_rx_bytes = s.bytes_received;
    return out;
  }
  // A local application close with code 0 reads `Some(ApplicationClose { by_peer: false, code: 0,
  // reason: "…" })`. The telemetry tests pick the close line's log level by text of this form, so
  // a change of wording here can change that level.
  std::string close_reason_debug() const override {
    const auto r = c_.close_reason();
    if (!r) return "None";
    return "Some(" + std::string(r->application ? "ApplicationClose" : "ConnectionClose") +
           " { by_peer: " + (r->by_peer ? "true" : "false") + ", code: " + std::to_string(r->code) + ", reason: \"" +
           r->reason + "\" })";
  }
  void close(std::uint64_t code, std::string_view reason) const override { c_.close(code, reason); }
  platform::runtime::Task<void> closed() const override {
    // The wait keeps its own handle, so it outlives this port safely.
    return [](platform::quic::Connection c) -> platform::runtime::Task<void> { co_await c.closed(); }(c_);
  }

 private:
  platform::quic::Connection c_;
};

}  // namespace

// An empty handle gives a null port, so callers must check before dereferencing.
std::shared_ptr<QuicConnectionPort> quic_connection(platform::quic::Connection connection) {
  if (!connection) return nullptr;
  return std::make_shared<RealConnection>(std::move(connection));
}

std::optional<SinglePath> quic_single_path(const QuicConnectionPort& connection) {
  if (connection.multipath_enabled()) return std::nullopt;
  const auto before = connection.path0_remote();
  if (!before) return std::nullopt;
  auto stats = connection.path0_stats();
  if (!stats) return std::nullopt;
  // Must come after the statistics: only an address equal on both sides of that read ties the
  // figures to one remote. A move in between gives no reading instead of mixed figures.
  const auto after = connection.path0_remote();
  if (!after || *after != *before) return std::nullopt;
  return SinglePath{*stats, *after};
}

}  // namespace tavric_host::carrier_web_wt
