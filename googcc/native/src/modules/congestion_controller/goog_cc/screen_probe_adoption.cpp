/*
 * Tracks probe clusters from sending to acknowledgement and releases a measured rate once the
 * evidence is complete. Sent records the packets, Feedback updates their status and the current
 * run of loss-free reports, and CloseCluster ends the recording. MakeCandidate holds one rate,
 * which Ready returns only when the cluster and the run both qualify; Consumed then retires the
 * cluster. Ready must follow Feedback for the same report, because it compares its time with that
 * report's feedback time.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/screen_probe_adoption.h"

#include <algorithm>

namespace webrtc {
namespace {

// Longest time between a report and the last clean one for both to belong to one run; exactly 300
// ms still does.
constexpr TimeDelta kRunGap = TimeDelta::Micros(300'000);
constexpr TimeDelta kMinRunSpan = TimeDelta::Micros(300'000);
constexpr TimeDelta kCandidateLifetime = TimeDelta::Micros(1'000'000);

}  // namespace

// The assignment wipes all records, eviction marks included, so the reset time must be stored
// after it. Packets sent before that time are then ignored by both Sent and Feedback.
void ScreenProbeAdoption::Reset(Timestamp at) {
  *this = ScreenProbeAdoption();
  reset_at_ = at;
}

void ScreenProbeAdoption::Sent(const SentPacket& packet) {
  const int32_t id = packet.pacing_info.probe_cluster_id;
  // Ids at or below the eviction mark are refused, or a late send would recreate an evicted
  // cluster with only part of its packets.
  if (packet.send_time < reset_at_ || id == PacedPacketInfo::kNotAProbe || id <= highest_evicted_cluster_) return;
  Cluster& cluster = clusters_[id];
  cluster.id = id;
  // A send after closing, a full record or a repeated sequence number means
  // the cluster no longer matches what the pacer sent.
  if (cluster.closed || cluster.packets.size() >= kMaxPacketsPerCluster ||
      !cluster.packets.emplace(packet.sequence_number, Status::kSent).second) {
    cluster.invalid = true;
  }
  // The map is ordered, so the lowest id goes first: with ids 1 to 8 held, adding 9 evicts 1 and
  // raises the mark to 1.
  while (clusters_.size() > kMaxClusters) {
    highest_evicted_cluster_ = std::max(highest_evicted_cluster_, clusters_.begin()->first);
    clusters_.erase(clusters_.begin());
  }
}

void ScreenProbeAdoption::Feedback(const TransportPacketsFeedback& report) {
  newly_acknowledged_.clear();
  bool any_new = false;
  bool any_lost = false;
  Timestamp new_first = Timestamp::PlusInfinity();
  Timestamp new_last = Timestamp::MinusInfinity();
  for (const PacketResult& result : report.packet_feedbacks) {
    if (result.sent_packet.send_time < reset_at_) continue;
    const int64_t sequence = result.sent_packet.sequence_number;
    const bool lost = !result.IsReceived();
    any_lost = any_lost || lost;
    // Only a first acknowledgement is new. Sequences at or below the eviction mark count as
    // already seen, since their entries may be gone.
    const bool is_new = !lost && sequence > highest_evicted_sequence_ && !acknowledged_.contains(sequence);
    if (is_new) {
      acknowledged_.insert(sequence);
      any_new = true;
      new_first = std::min(new_first, result.receive_time);
      new_last = std::max(new_last, result.receive_time);
    }
    while (acknowledged_.size() > kMaxAcknowledged) {
      highest_evicted_sequence_ = std::max(highest_evicted_sequence_, *acknowledged_.begin());
      acknowledged_.erase(acknowledged_.begin());
    }
    const auto cluster = clusters_.find(result.sent_packet.pacing_info.probe_cluster_id);
    if (cluster == clusters_.end()) continue;
    const auto packet = cluster->second.packets.find(sequence);
    if (packet == cluster->second.packets.end()) {
      // The report names a known cluster but a packet never recorded for it, so the record cannot
      // be complete.
      cluster->second.invalid = true;
    } else if (lost) {
      // Loss overrides an earlier acknowledgement and is final, as only a packet still in kSent
      // can become acknowledged.
      packet->second = Status::kLost;
    } else if (packet->second == Status::kSent) {
      packet->second = Status::kAcknowledged;
      if (is_new) newly_acknowledged_.insert(sequence);
    }
  }

  const Timestamp feedback_time = report.feedback_time;
  // The gap is measured from the last clean report, not the last report. Initially that time is
  // minus infinity, so a first report with a finite time starts a new run.
  const bool within_run =
      feedback_time.IsMinusInfinity() || last_clean_time_.IsPlusInfinity() ||
      (feedback_time.IsFinite() && last_clean_time_.IsFinite() && feedback_time - last_clean_time_ <= kRunGap);
  bool absorb = false;
  if (any_new && within_run) {
    last_report_clean_ = !any_lost;
    last_report_time_ = feedback_time;
    if (any_lost) {
      run_first_receive_ = Timestamp::PlusInfinity();
      run_last_receive_ = Timestamp::MinusInfinity();
      clean_reports_ = 0;
    } else {
      absorb = true;
    }
  } else {
    // A report with nothing new, or one too late, ends the run. If it is clean, it becomes the
    // first of the next: clean reports at 0, 200 and 600 ms count 1, 2, then 1 again.
    run_first_receive_ = Timestamp::PlusInfinity();
    run_last_receive_ = Timestamp::MinusInfinity();
    clean_reports_ = 0;
    last_report_clean_ = any_new && !any_lost;
    last_report_time_ = feedback_time;
    absorb = any_new && !any_lost;
  }
  if (absorb) {
    run_first_receive_ = std::min(run_first_receive_, new_first);
    run_last_receive_ = std::max(run_last_receive_, new_last);
    // Capped at 2 because Ready tests for exactly that count.
    clean_reports_ = std::min(clean_reports_ + 1, 2);
    last_clean_time_ = feedback_time;
  }
  if (candidate_pending_ && feedback_time > candidate_deadline_) DropCandidate();
}

// Any earlier candidate is dropped first, so an unknown or already consumed cluster leaves none
// pending.
void ScreenProbeAdoption::MakeCandidate(int32_t cluster_id, DataRate rate, Timestamp feedback_time) {
  DropCandidate();
  const auto cluster = clusters_.find(cluster_id);
  if (cluster == clusters_.end() || cluster->second.consumed) return;
  candidate_cluster_ = cluster_id;
  candidate_rate_ = rate;
  candidate_deadline_ = feedback_time + kCandidateLifetime;
  candidate_pending_ = true;
}

// An incomplete close marks the cluster invalid, and no later close clears that.
void ScreenProbeAdoption::CloseCluster(int32_t cluster_id, bool completed) {
  const auto cluster = clusters_.find(cluster_id);
  if (cluster == clusters_.end()) return;
  cluster->second.closed = true;
  if (!completed) cluster->second.invalid = true;
}

// An empty result either ends the candidate (cluster missing or invalid, deadline passed, packet
// lost) or leaves it pending for a later report. Success also leaves it pending until Consumed is
// called.
std::optional<DataRate> ScreenProbeAdoption::Ready(Timestamp now) {
  // Only in the feedback event that made the run clean.
  if (!candidate_pending_ || !last_report_clean_ || now != last_report_time_) return std::nullopt;
  const auto found = clusters_.find(candidate_cluster_);
  if (found == clusters_.end() || found->second.invalid || candidate_deadline_ < now) {
    DropCandidate();
    return std::nullopt;
  }
  const Cluster& cluster = found->second;
  for (const auto& [sequence, status] : cluster.packets) {
    if (status == Status::kSent) return std::nullopt;
    if (status == Status::kLost) {
      DropCandidate();
      return std::nullopt;
    }
  }
  // These conditions can still be met by later calls, so the candidate is kept.
  if (!cluster.closed || cluster.packets.empty() || clean_reports_ != 2) return std::nullopt;
  // Measured in receive time: a run from 1000 to 1250 ms must wait, one reaching 1300 ms passes.
  if (run_last_receive_ - run_first_receive_ < kMinRunSpan) return std::nullopt;
  return candidate_rate_;
}

void ScreenProbeAdoption::Consumed() {
  if (!candidate_pending_) return;
  // The lookup recreates the entry if it was evicted, hence the id is set again. The consumed flag
  // keeps MakeCandidate from accepting this cluster a second time.
  Cluster& cluster = clusters_[candidate_cluster_];
  cluster.id = candidate_cluster_;
  cluster.consumed = true;
  DropCandidate();
}

}  // namespace webrtc
