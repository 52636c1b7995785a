// Schedules the probe clusters the network controller asks for inside the
// pacer: when the next probe packet is due, which cluster it belongs to, and
// when a cluster is done, too late or stale.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

class FieldTrialsView;

struct BitrateProberConfig {
  static constexpr char kKey[] = "WebRTC-Bwe-ProbingBehavior";

  explicit BitrateProberConfig(const FieldTrialsView* key_value_config);

  // A cluster whose next probe is later than this is abandoned.
  TimeDelta max_probe_delay = TimeDelta::Millis(10);
  // A media packet this large may start probing.
  DataSize min_packet_size = DataSize::Bytes(200);
};

class BitrateProber {
 public:
  enum class ProbingState { kDisabled = 0, kInactive = 1, kActive = 2 };

  explicit BitrateProber(const FieldTrialsView& field_trials);

  void SetAllowProbeWithoutMediaPacket(bool allow);
  bool is_probing() const { return probing_state_ == ProbingState::kActive; }
  ProbingState probing_state() const { return probing_state_; }
  // A media packet entered the pacer queue.
  void OnIncomingPacket(DataSize packet_size);
  void CreateProbeCluster(const ProbeClusterConfig& cluster_config);
  bool HasProbeCluster(int id) const;
  bool RemoveProbeCluster(int id);
  Timestamp NextProbeTime(Timestamp now) const;
  std::optional<PacedPacketInfo> CurrentCluster(Timestamp now);
  // The smallest burst worth sending for the current cluster.
  DataSize RecommendedMinProbeSize() const;
  void ProbeSent(Timestamp now, DataSize size);

  size_t cluster_count() const { return clusters_.size(); }
  std::optional<int> first_cluster_id() const {
    if (clusters_.empty()) return std::nullopt;
    return clusters_.front().pace_info.probe_cluster_id;
  }
  const BitrateProberConfig& config() const { return config_; }

 private:
  struct ProbeCluster {
    PacedPacketInfo pace_info;
    int32_t sent_probes = 0;
    int32_t sent_bytes = 0;
    TimeDelta min_probe_delta = TimeDelta::Zero();
    Timestamp requested_at = Timestamp::MinusInfinity();
    Timestamp started_at = Timestamp::MinusInfinity();
  };

  void MaybeActivate(DataSize packet_size);
  DataSize MinimumToStart() const;
  void Record(const char* reason, const ProbeCluster& cluster, Timestamp time) const;
  Timestamp NextTimeFor(const ProbeCluster& cluster) const;

  ProbingState probing_state_;
  std::deque<ProbeCluster> clusters_;
  Timestamp next_probe_time_ = Timestamp::PlusInfinity();
  BitrateProberConfig config_;
  bool allow_probe_without_media_ = false;
};

}  // namespace webrtc
