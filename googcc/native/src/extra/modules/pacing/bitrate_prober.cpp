/*
 * Keeps a queue of probe clusters and paces the one at the front. CreateProbeCluster appends a
 * request; a large enough packet, or permission to probe without media, makes the prober active.
 * The caller then reads NextProbeTime and CurrentCluster and reports each send through ProbeSent,
 * which moves the due time on and drops the cluster once its minimums are met. One due time,
 * next_probe_time_, serves the whole queue: minus infinity means due at once, plus infinity means
 * nothing is due.
 */
#include "googcc/native/src/extra/modules/pacing/bitrate_prober.h"

#include <algorithm>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/extra/modules/pacing/probe_transition_sink.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
// Clusters requested this long before a new one are stale.
constexpr TimeDelta kProbeClusterTimeout = TimeDelta::Seconds(5);
// Compared with > before the new cluster is added, so the queue can hold six afterwards.
constexpr size_t kMaxPendingProbeClusters = 5;

// Infinite times are settled before subtracting. The order matters when both are plus infinity:
// the difference would be plus infinity and look stale, but the first check answers false. For
// finite times, a gap of exactly 5 s is still fresh.
bool RequestedTooLongBefore(Timestamp queued, Timestamp requested) {
  if (requested.IsMinusInfinity() || queued.IsPlusInfinity()) return false;
  if (requested.IsPlusInfinity() || queued.IsMinusInfinity()) return true;
  return requested - queued > kProbeClusterTimeout;
}
}  // namespace

// The parameters start from the member defaults, so with a null config 10 ms and 200 bytes remain.
BitrateProberConfig::BitrateProberConfig(const FieldTrialsView* key_value_config) {
  FieldTrialParameter<TimeDelta> max_delay("max_probe_delay", max_probe_delay);
  FieldTrialParameter<DataSize> min_size("min_packet_size", min_packet_size);
  if (key_value_config != nullptr) ParseFieldTrial({&max_delay, &min_size}, key_value_config->Lookup(kKey));
  max_probe_delay = max_delay;
  min_packet_size = min_size;
}

BitrateProber::BitrateProber(const FieldTrialsView& field_trials)
    : probing_state_(ProbingState::kInactive), config_(&field_trials) {
  GOOGCC_LOG(LS_INFO) << "Bandwidth probing enabled, set to inactive";
}

// The lower of the two limits applies. At 300 kbps with a 2 ms minimum delta the burst is 75
// bytes, so a 75-byte packet is enough despite the 200-byte setting.
DataSize BitrateProber::MinimumToStart() const { return std::min(config_.min_packet_size, RecommendedMinProbeSize()); }

void BitrateProber::SetAllowProbeWithoutMediaPacket(bool allow) {
  allow_probe_without_media_ = allow;
  // Clusters may already be waiting. With the permission set, a zero size activates them now
  // instead of at the next packet.
  MaybeActivate(DataSize::Zero());
}

void BitrateProber::OnIncomingPacket(DataSize packet_size) { MaybeActivate(packet_size); }

void BitrateProber::MaybeActivate(DataSize packet_size) {
  if (probing_state_ != ProbingState::kInactive || clusters_.empty()) return;
  // A small packet would make a burst that says little; wait for a large one.
  if (allow_probe_without_media_ || packet_size >= MinimumToStart()) {
    next_probe_time_ = Timestamp::MinusInfinity();
    probing_state_ = ProbingState::kActive;
  }
}

// Does nothing without a current sink. Infinite times are written as -1, since the record holds
// plain microsecond counts.
void BitrateProber::Record(const char* reason, const ProbeCluster& cluster, Timestamp time) const {
  tavric_googcc::probe_transitions::Sink* sink = tavric_googcc::probe_transitions::Current();
  if (sink == nullptr) return;
  sink->Record({.reason = reason,
                .cluster_id = cluster.pace_info.probe_cluster_id,
                .time_us = time.IsFinite() ? time.us() : -1,
                .next_probe_time_us = next_probe_time_.IsFinite() ? next_probe_time_.us() : -1,
                .max_probe_delay_us = config_.max_probe_delay.us(),
                .send_bitrate_bps = cluster.pace_info.send_bitrate.bps(),
                .min_bytes = cluster.pace_info.probe_cluster_min_bytes,
                .sent_bytes = cluster.sent_bytes,
                .min_probes = cluster.pace_info.probe_cluster_min_probes,
                .sent_probes = cluster.sent_probes});
}

void BitrateProber::CreateProbeCluster(const ProbeClusterConfig& cluster_config) {
  // Clusters are retired from the front only, and the loop stops at the first one that is fresh
  // while the queue is within its limit.
  while (!clusters_.empty() && (RequestedTooLongBefore(clusters_.front().requested_at, cluster_config.at_time) ||
                                clusters_.size() > kMaxPendingProbeClusters)) {
    Record("retired-on-create", clusters_.front(), clusters_.front().requested_at);
    clusters_.pop_front();
  }
  ProbeCluster cluster;
  cluster.requested_at = cluster_config.at_time;
  cluster.pace_info.probe_cluster_min_probes = cluster_config.target_probe_count;
  // The rate and duration become a byte target: 1 Mbps for 15 ms is 1875 bytes.
  cluster.pace_info.probe_cluster_min_bytes =
      static_cast<int32_t>((cluster_config.target_data_rate * cluster_config.target_duration).bytes());
  cluster.pace_info.send_bitrate = cluster_config.target_data_rate;
  cluster.pace_info.probe_cluster_id = cluster_config.id;
  cluster.min_probe_delta = cluster_config.min_probe_delta;
  clusters_.push_back(cluster);
  // Must follow the push, because MinimumToStart reads the front cluster. A minimum below one byte
  // means that no media packet is needed to start.
  if (probing_state_ == ProbingState::kInactive &&
      (allow_probe_without_media_ || MinimumToStart() < DataSize::Bytes(1))) {
    next_probe_time_ = Timestamp::MinusInfinity();
    probing_state_ = ProbingState::kActive;
  }
  GOOGCC_LOG(LS_INFO) << "Probe cluster (bitrate_bps:min bytes:min packets): (" << cluster.pace_info.send_bitrate.bps()
                      << ":" << cluster.pace_info.probe_cluster_min_bytes << ":"
                      << cluster.pace_info.probe_cluster_min_probes << ", "
                      << (probing_state_ == ProbingState::kActive ? "Active" : "Inactive") << ")";
}

bool BitrateProber::HasProbeCluster(int id) const {
  return std::any_of(clusters_.begin(), clusters_.end(),
                     [id](const ProbeCluster& cluster) { return cluster.pace_info.probe_cluster_id == id; });
}

// Measured from the cluster's first send rather than the latest one, so a late packet does not
// shift the schedule. 1200 bytes at 1 Mbps put the next probe 9.6 ms after the start.
Timestamp BitrateProber::NextTimeFor(const ProbeCluster& cluster) const {
  // When the bytes sent so far have taken their time at the cluster's rate.
  return cluster.started_at + DataSize::Bytes(cluster.sent_bytes) / cluster.pace_info.send_bitrate;
}

bool BitrateProber::RemoveProbeCluster(int id) {
  // Has to be read before the erase, which may replace the front.
  const bool was_front = !clusters_.empty() && clusters_.front().pace_info.probe_cluster_id == id;
  const size_t before = clusters_.size();
  // Removes every cluster with this id, not just the first.
  std::erase_if(clusters_, [id](const ProbeCluster& cluster) { return cluster.pace_info.probe_cluster_id == id; });
  if (clusters_.size() == before) return false;
  if (clusters_.empty()) {
    next_probe_time_ = Timestamp::PlusInfinity();
    if (probing_state_ != ProbingState::kDisabled) probing_state_ = ProbingState::kInactive;
  } else if (was_front) {
    const ProbeCluster& front = clusters_.front();
    // A new front that has sent nothing has no start time to count from, so it is due at once.
    next_probe_time_ = front.sent_probes > 0 ? NextTimeFor(front) : Timestamp::MinusInfinity();
  }
  return true;
}

Timestamp BitrateProber::NextProbeTime(Timestamp /*now*/) const {
  if (probing_state_ != ProbingState::kActive || clusters_.empty()) return Timestamp::PlusInfinity();
  return next_probe_time_;
}

std::optional<PacedPacketInfo> BitrateProber::CurrentCluster(Timestamp now) {
  if (clusters_.empty() || probing_state_ != ProbingState::kActive) return std::nullopt;
  // The lateness test applies only to a finite due time, so a freshly activated cluster is not
  // dropped. With the default limit, a probe exactly 10 ms late is still allowed.
  if (next_probe_time_.IsFinite() && (now.IsInfinite() || now - next_probe_time_ > config_.max_probe_delay)) {
    // Probes sent this late would not be a burst at the cluster's rate.
    Record("late-abandon", clusters_.front(), now);
    clusters_.pop_front();
    if (clusters_.empty()) {
      probing_state_ = ProbingState::kInactive;
      return std::nullopt;
    }
  }
  PacedPacketInfo info = clusters_.front().pace_info;
  // The progress is filled in on the returned copy; the queued cluster keeps its count in
  // sent_bytes.
  info.probe_cluster_bytes_sent = clusters_.front().sent_bytes;
  return info;
}

DataSize BitrateProber::RecommendedMinProbeSize() const {
  if (clusters_.empty()) return DataSize::Zero();
  return clusters_.front().pace_info.send_bitrate * clusters_.front().min_probe_delta;
}

// Call after each probe packet is sent; the bytes are charged to the front cluster.
void BitrateProber::ProbeSent(Timestamp now, DataSize size) {
  if (clusters_.empty()) return;
  ProbeCluster& cluster = clusters_.front();
  // The first send fixes the origin for all later due times of this cluster.
  if (cluster.sent_probes == 0) cluster.started_at = now;
  ++cluster.sent_probes;
  cluster.sent_bytes = static_cast<int32_t>(cluster.sent_bytes + size.bytes());
  next_probe_time_ = NextTimeFor(cluster);
  // Both minimums must be met: a few large packets can reach the byte target and still leave the
  // cluster open for more probes.
  if (cluster.sent_bytes >= cluster.pace_info.probe_cluster_min_bytes &&
      cluster.sent_probes >= cluster.pace_info.probe_cluster_min_probes) {
    // Recorded before the pop, because cluster refers to the queue's front element and is invalid
    // afterwards.
    Record("send-complete", cluster, now);
    clusters_.pop_front();
    if (clusters_.empty()) probing_state_ = ProbingState::kInactive;
  }
}

}  // namespace webrtc
