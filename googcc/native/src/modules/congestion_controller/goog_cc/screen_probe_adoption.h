// Decides when a finished probe cluster is clean enough for the send-side
// estimate to take its rate at once: every packet sent as recorded and
// acknowledged, the cluster closed complete, and two consecutive loss-free
// feedback reports spanning at least 300 ms of receive time around it.
// Single-threaded, owned by the network controller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

class ScreenProbeAdoption {
 public:
  enum class Status : uint8_t { kSent = 0, kAcknowledged = 1, kLost = 2 };

  struct Cluster {
    int32_t id = 0;
    bool closed = false;
    bool invalid = false;
    bool consumed = false;
    std::map<int64_t, Status> packets;
  };

  static constexpr size_t kMaxPacketsPerCluster = 256;
  static constexpr size_t kMaxClusters = 8;
  static constexpr size_t kMaxAcknowledged = 4096;

  void Reset(Timestamp at);
  void Sent(const SentPacket& packet);
  void Feedback(const TransportPacketsFeedback& report);
  std::optional<DataRate> Ready(Timestamp now);
  void Consumed();
  // True (once) when `sequence_number` is a probe packet this record saw
  // acknowledged for the first time.
  bool TakeNewlyAcknowledged(int64_t sequence_number) { return newly_acknowledged_.erase(sequence_number) > 0; }
  // Forgets a pending candidate (a newer probe estimate supersedes it).
  void ClearCandidate() { DropCandidate(); }
  // A fresh probe estimate of `cluster_id`, measured in the report at `feedback_time`.
  void MakeCandidate(int32_t cluster_id, DataRate rate, Timestamp feedback_time);
  void CloseCluster(int32_t cluster_id, bool completed);

  // Read by the controller's state report and by tests.
  bool candidate_pending() const { return candidate_pending_; }
  int32_t clean_reports() const { return clean_reports_; }
  const std::map<int32_t, Cluster>& clusters() const { return clusters_; }
  const std::set<int64_t>& newly_acknowledged() const { return newly_acknowledged_; }

 private:
  void DropCandidate() { candidate_pending_ = false; }

  std::map<int32_t, Cluster> clusters_;
  std::set<int64_t> acknowledged_;
  std::set<int64_t> newly_acknowledged_;
  int32_t highest_evicted_cluster_ = -1;
  int64_t highest_evicted_sequence_ = -1;
  Timestamp reset_at_ = Timestamp::MinusInfinity();
  int32_t candidate_cluster_ = 0;
  DataRate candidate_rate_ = DataRate::Zero();
  Timestamp candidate_deadline_ = Timestamp::MinusInfinity();
  bool candidate_pending_ = false;
  Timestamp run_first_receive_ = Timestamp::PlusInfinity();
  Timestamp run_last_receive_ = Timestamp::MinusInfinity();
  int32_t clean_reports_ = 0;
  bool last_report_clean_ = false;
  Timestamp last_report_time_ = Timestamp::MinusInfinity();
  Timestamp last_clean_time_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc
