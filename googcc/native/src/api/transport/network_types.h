// The plain records that travel between the controller session, the network
// controller, its estimators and the pacer. All are value types.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "googcc/native/src/api/transport/bandwidth_usage.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

// Pacing information attached to each sent packet.
struct PacedPacketInfo {
  static constexpr int kNotAProbe = -1;

  DataRate send_bitrate = DataRate::Zero();  // rate of the packet's probe cluster
  int32_t probe_cluster_id = kNotAProbe;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;
  int32_t probe_cluster_bytes_sent = 0;

  friend bool operator==(const PacedPacketInfo&, const PacedPacketInfo&) = default;
};

struct SentPacket {
  Timestamp send_time = Timestamp::PlusInfinity();
  DataSize size = DataSize::Zero();  // counted at the IP level
  DataSize prior_unacked_data = DataSize::Zero();
  PacedPacketInfo pacing_info;
  bool audio = false;
  int64_t sequence_number = 0;  // transport-wide, unwrapped
  DataSize data_in_flight = DataSize::Zero();
};

// One packet of a transport feedback report.
struct PacketResult {
  struct RtpPacketInfo {
    uint32_t ssrc = 0;
    uint16_t rtp_sequence_number = 0;
    bool is_retransmission = false;
  };

  // Plus infinity means the receiver reported the packet lost.
  bool IsReceived() const { return !receive_time.IsPlusInfinity(); }

  SentPacket sent_packet;
  Timestamp receive_time = Timestamp::PlusInfinity();
  bool reported_lost_for_first_time = false;
  bool reported_recovered_for_first_time = false;
  bool ambiguous_receive_time = false;
  std::optional<RtpPacketInfo> rtp_info;
};

// Orders results by receive time, then send time, then sequence number.
struct ReceiveTimeOrder {
  bool operator()(const PacketResult& lhs, const PacketResult& rhs) const;
};

// One feedback report after matching to the sent packets.
struct TransportPacketsFeedback {
  // The received results, in report order.
  std::vector<PacketResult> ReceivedWithSendInfo() const;
  // The received results sorted by ReceiveTimeOrder.
  std::vector<PacketResult> SortedByReceiveTime() const;

  Timestamp feedback_time = Timestamp::PlusInfinity();
  DataSize data_in_flight = DataSize::Zero();
  std::vector<PacketResult> packet_feedbacks;
  std::vector<Timestamp> sendless_arrival_times;
};

struct TargetRateConstraints {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<DataRate> min_data_rate;
  std::optional<DataRate> max_data_rate;
  std::optional<DataRate> starting_rate;
};

struct StreamsConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<bool> requests_alr_probing;
  bool enable_repeated_initial_probing = false;
  std::optional<double> pacing_factor;
  std::optional<DataRate> min_total_allocated_bitrate;
  std::optional<DataRate> max_padding_rate;
  std::optional<DataRate> max_total_allocated_bitrate;
};

// A request to the pacer to send one probe cluster.
struct ProbeClusterConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate target_data_rate = DataRate::Zero();
  TimeDelta target_duration = TimeDelta::Zero();
  TimeDelta min_probe_delta = TimeDelta::Zero();
  int32_t target_probe_count = 0;
  int32_t id = 0;
};

// Pacing rate = data_window / time_window; padding rate = pad_window / time_window.
struct PacerConfig {
  // A zero time window is read as one second for the data and pad windows;
  // the record keeps the window it was given.
  static PacerConfig Create(Timestamp at_time, DataRate pacing_rate, DataRate padding_rate, TimeDelta time_window);
  DataRate data_rate() const { return data_window / effective_window(); }
  DataRate pad_rate() const { return pad_window / effective_window(); }
  TimeDelta effective_window() const { return time_window.IsZero() ? TimeDelta::Seconds(1) : time_window; }

  Timestamp at_time = Timestamp::PlusInfinity();
  DataSize data_window = DataSize::Zero();
  TimeDelta time_window = TimeDelta::Zero();
  DataSize pad_window = DataSize::Zero();
};

struct NetworkEstimate {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::Infinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  float loss_rate_ratio = 0;  // fraction lost / 255
};

struct TargetTransferRate {
  Timestamp at_time = Timestamp::PlusInfinity();
  NetworkEstimate network_estimate;
  DataRate target_rate = DataRate::Zero();
  double cwnd_reduce_ratio = 0;
  // True when no application-limited region is in progress.
  bool bandwidth_limited = false;
};

// The result of every controller event; a default update changes nothing.
struct NetworkControlUpdate {
  std::optional<DataSize> congestion_window;
  std::optional<PacerConfig> pacer_config;
  std::vector<ProbeClusterConfig> probe_cluster_configs;
  std::optional<TargetTransferRate> target_rate;
};

// An external link estimate. The controller reads only the capacity bounds
// and compares update_time to tell a repeated estimate from a new one.
struct NetworkStateEstimate {
  Timestamp last_receive_time = Timestamp::MinusInfinity();
  Timestamp last_send_time = Timestamp::MinusInfinity();
  Timestamp last_feed_time = Timestamp::MinusInfinity();
  Timestamp update_time = Timestamp::MinusInfinity();
  DataRate link_capacity = DataRate::MinusInfinity();
  DataRate link_capacity_lower = DataRate::MinusInfinity();
  DataRate link_capacity_upper = DataRate::MinusInfinity();
  TimeDelta pre_link_buffer_delay = TimeDelta::MinusInfinity();
  TimeDelta post_link_buffer_delay = TimeDelta::MinusInfinity();
  TimeDelta propagation_delay = TimeDelta::MinusInfinity();
  double cross_traffic_ratio = 0;
  double cross_delay_rate = 0;
  double spike_delay_rate = 0;
  double link_capacity_std_dev = 0;
  double link_capacity_min = 0;
  double cross_traffic_ratio_max = 0;
};

// Events handed to the controller.
struct NetworkAvailability {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool network_available = false;
};

struct NetworkRouteChange {
  Timestamp at_time = Timestamp::PlusInfinity();
  TargetRateConstraints constraints;
};

struct ProcessInterval {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<DataSize> pacer_queue;
};

struct RemoteBitrateReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::Infinity();
};

struct RoundTripTimeUpdate {
  Timestamp receive_time = Timestamp::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  bool smoothed = false;
};

struct TransportLossReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  Timestamp start_time = Timestamp::PlusInfinity();
  Timestamp end_time = Timestamp::PlusInfinity();
  int64_t packets_lost_delta = 0;
  int64_t packets_received_delta = 0;
};

// Carried for completeness; the controller ignores it.
struct ReceivedPacket {
  Timestamp send_time = Timestamp::MinusInfinity();
  Timestamp receive_time = Timestamp::PlusInfinity();
  DataSize size = DataSize::Zero();
};

// Loss-based estimator states, as reported to the controller.
enum class LossBasedState : int {
  kIncreasing = 0,
  kIncreaseUsingPadding = 1,
  kDecreasing = 2,
  kDelayBasedEstimate = 3,
};

enum class ProbeFailureReason : int {
  kInvalidSendReceiveInterval = 0,
  kInvalidSendReceiveRatio = 1,
};

}  // namespace webrtc
