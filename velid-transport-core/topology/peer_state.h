// One peer's topology state: the connection's path statistics folded into
// smoothed round-trip, jitter, loss and throughput figures, and a locality
// level (0 same machine … 4 beyond the region) that changes only after 30
// consecutive samples propose the same new level.
//
//   PeerTopoState s;
//   s.apply_sample(sample);                       // about once a second
//   auto view = s.to_view(node_hex, connected);   // none until a level and a measurement
//   view = std::move(*view).with_declarations(own, peer_declared);
//
// No lock of its own: the owner serialises every access.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-transport-core/topology/address.h"
#include "velid-transport-core/topology/locality.h"

namespace velid_transport_core::topology {

using CoreLadderLevel = std::uint8_t;
inline constexpr std::uint8_t kNoLevel = 255;

struct RelayPath {
  std::string url;
};
struct DirectPath {
  SocketAddr addr;
};
using SelectedPath = std::variant<std::monostate, RelayPath, DirectPath>;

struct PeerSample {
  std::vector<IpAddr> own_public_ips;
  std::chrono::nanoseconds rtt{0};  // zero: not known
  SelectedPath path;
  std::uint64_t path_id = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t cwnd_bytes = 0;  // zero: not known
};

// What the node's blob meter counted for one peer (bytes fetched from and
// served to it, per plain and zstd lane, with the zstd lanes' wire and
// plain sizes). The node fills it; the monitor leaves it absent.
struct CorePeerBlobCounters {
  std::uint64_t fetched_bytes = 0;
  std::uint64_t fetched_zstd_bytes = 0;
  std::uint64_t fetch_zstd_wire_bytes = 0;
  std::uint64_t fetch_zstd_plain_bytes = 0;
  std::uint64_t served_bytes = 0;
  std::uint64_t served_zstd_bytes = 0;
  std::uint64_t serve_zstd_wire_bytes = 0;
  std::uint64_t serve_zstd_plain_bytes = 0;
  std::uint64_t plain_fallbacks = 0;
  friend bool operator==(const CorePeerBlobCounters&, const CorePeerBlobCounters&) = default;
};

struct CorePeerView {
  std::string node_id;
  CoreLadderLevel level = 4;
  std::string level_reason;
  bool level_declared = false;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint64_t> jitter_us;
  std::uint32_t loss_ppm = 0;
  std::uint64_t throughput_bps = 0;
  std::uint64_t cwnd_ceiling_bps = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t samples = 0;
  std::uint32_t confidence_ppm = 0;
  std::uint64_t last_measured_unix_ms = 0;
  std::uint64_t held_since_unix_ms = 0;
  bool direct = false;
  std::optional<SocketAddr> direct_addr;
  std::optional<std::string> relay_url;
  bool is_connected = false;
  std::optional<std::string> declared_region;
  std::optional<std::string> declared_zone;
  // Bytes (sent, received) per protocol family 0-5, as the connection monitor counts them.
  std::array<std::pair<std::uint64_t, std::uint64_t>, 6> family_traffic{};
  // Absent unless the node wrote its blob meter's figures in (the peer's
  // identity is a public key).
  std::optional<CorePeerBlobCounters> blobs;

  CorePeerView with_declarations(const std::optional<locality::CoreDeclaredLocality>& own,
                                 const std::optional<locality::CoreDeclaredLocality>& peer) &&;
};

class PeerTopoState {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  void apply_sample(PeerSample sample) {
    apply_sample(std::move(sample), std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  }
  // With the wall and monotonic times of the sample given.
  void apply_sample(PeerSample sample, WallTime wall, MonoTime mono);

  std::optional<CorePeerView> to_view(const std::string& node_id, bool connected) const {
    return to_view(node_id, connected, std::chrono::system_clock::now());
  }
  std::optional<CorePeerView> to_view(const std::string& node_id, bool connected, WallTime now) const;

  std::optional<CoreLadderLevel> level() const { return level_; }
  const std::string& reason() const { return reason_; }
  double smoothed_rtt_us() const { return srtt_; }

 private:
  struct Baseline {
    std::uint64_t path_id = 0;
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    std::uint64_t congestion = 0;
    std::uint64_t bytes = 0;
    MonoTime at;
  };
  void classify(const PeerSample& sample);
  void propose(CoreLadderLevel level, const char* reason);

  std::uint64_t samples_ = 0;
  std::optional<WallTime> last_measured_;
  std::optional<double> prev_rtt_;
  double srtt_ = 0;
  double jitter_ = 0;
  double loss_ppm_ = 0;
  double throughput_ = 0;
  std::uint64_t cwnd_ceiling_ = 0;
  std::uint64_t congestion_events_ = 0;
  std::optional<WallTime> held_since_;
  std::optional<std::string> relay_url_;
  std::optional<SocketAddr> direct_addr_;
  bool direct_ = false;
  std::optional<CoreLadderLevel> level_;
  std::string reason_;
  std::uint8_t pending_ = kNoLevel;
  std::uint32_t pending_count_ = 0;
  std::optional<Baseline> baseline_;
};

}  // namespace velid_transport_core::topology
