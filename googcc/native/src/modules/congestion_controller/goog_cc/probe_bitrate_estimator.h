// Turns the feedback of probe packets into a measured link rate: per probe
// cluster, the rate at which its bytes left and the rate at which they
// arrived, trusting the lower one (and less than that when the receive side
// is clearly slower).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

class ProbeBitrateEstimator {
 public:
  struct AggregatedCluster {
    int32_t num_probes = 0;
    Timestamp first_send = Timestamp::PlusInfinity();
    Timestamp last_send = Timestamp::MinusInfinity();
    Timestamp first_receive = Timestamp::PlusInfinity();
    Timestamp last_receive = Timestamp::MinusInfinity();
    DataSize size_last_send = DataSize::Zero();
    DataSize size_first_receive = DataSize::Zero();
    DataSize size_total = DataSize::Zero();
    int64_t first_send_seq = -1;
    int64_t last_send_seq = -1;
    int64_t first_receive_seq = -1;
    int64_t last_receive_seq = -1;
  };

  explicit ProbeBitrateEstimator(RtcEventLog* event_log) : event_log_(event_log) {}

  // One acknowledged probe packet, in receive-time order.
  std::optional<DataRate> HandleProbeAndEstimateBitrate(const PacketResult& packet_feedback);
  std::optional<DataRate> FetchAndResetLastEstimatedBitrate();

  int32_t last_estimate_cluster() const { return last_estimate_cluster_; }

 private:
  void RecordFailure(const char* outcome, int32_t cluster_id, const AggregatedCluster& cluster, DataRate send_rate,
                     DataRate receive_rate) const;

  std::map<int32_t, AggregatedCluster> clusters_;
  RtcEventLog* event_log_;
  std::optional<DataRate> estimated_data_rate_;
  int32_t last_estimate_cluster_ = -1;
};

}  // namespace webrtc
