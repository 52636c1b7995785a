/*
 * Groups probe feedback by cluster and, once enough of a cluster has come back, compares the rate
 * at which it was sent with the rate at which it arrived. Feedback enters one packet at a time and
 * updates the cluster's running totals, so an answer can come with any packet past the threshold
 * and is recomputed on later ones. An attempt is refused for unusable intervals or an implausible
 * ratio, and then goes to the log, the sink and the event log. A success is also stored for one
 * later fetch.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_estimate_sink.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {

// Probes are counted once this share of the cluster's packets and bytes came back.
constexpr double kMinReceivedProbesRatio = 0.80;
// Applied to the cluster's minimum byte count: a minimum of 10,000 bytes is met at 8,000.
constexpr double kMinReceivedBytesRatio = 0.80;
constexpr TimeDelta kMaxProbeInterval = TimeDelta::Seconds(1);
// Receiving up to twice as fast as sending is still accepted; exactly 2 passes.
constexpr double kMaxValidRatio = 2.0;
// A receive rate this far below the send rate means the link is the limit;
// the estimate then stays a little below what arrived.
constexpr double kMinRatioForUnsaturatedLink = 0.8999999761581421;
// Applied to the receive rate when the link is the limit: 850 kbps received against 1 Mbps sent
// gives 807.5 kbps.
constexpr double kTargetUtilizationFraction = 0.949999988079071;
constexpr TimeDelta kMaxClusterHistory = TimeDelta::Seconds(1);

// Bits per second of `size` over `interval`, integer division; saturates.
DataRate RateOf(DataSize size, TimeDelta interval) {
  int64_t bits = 0;
  // Bytes times 8,000,000 leaves the 64-bit range at roughly 1.15e12 bytes. The division below
  // needs a non-zero interval, which the caller has checked before it gets here.
  if (__builtin_mul_overflow(size.bytes(), int64_t{8'000'000}, &bits)) return DataRate::PlusInfinity();
  return DataRate::BitsPerSec(bits / interval.us());
}

// Rows hold plain integers, so -1 marks a time that was never set.
int64_t TimeOrMinusOne(Timestamp time) { return time.IsFinite() ? time.us() : -1; }

}  // namespace

// Copies the cluster into a row for the currently installed sink and does nothing when there is
// none. Rates that are not finite become -1, whereas an interval failure passes zero rates and is
// recorded with 0.
void ProbeBitrateEstimator::RecordFailure(const char* outcome, int32_t cluster_id, const AggregatedCluster& cluster,
                                          DataRate send_rate, DataRate receive_rate) const {
  tavric_googcc::probe_estimates::Sink* sink = tavric_googcc::probe_estimates::Current();
  if (sink == nullptr) return;
  tavric_googcc::probe_estimates::Row row;
  row.outcome = outcome;
  row.cluster_id = cluster_id;
  row.num_probes = cluster.num_probes;
  row.first_send_us = TimeOrMinusOne(cluster.first_send);
  row.last_send_us = TimeOrMinusOne(cluster.last_send);
  row.first_receive_us = TimeOrMinusOne(cluster.first_receive);
  row.last_receive_us = TimeOrMinusOne(cluster.last_receive);
  row.first_send_seq = cluster.first_send_seq;
  row.last_send_seq = cluster.last_send_seq;
  row.first_receive_seq = cluster.first_receive_seq;
  row.last_receive_seq = cluster.last_receive_seq;
  row.size_total = cluster.size_total.bytes();
  row.size_last_send = cluster.size_last_send.bytes();
  row.size_first_receive = cluster.size_first_receive.bytes();
  row.send_rate_bps = send_rate.IsFinite() ? send_rate.bps() : -1;
  row.receive_rate_bps = receive_rate.IsFinite() ? receive_rate.bps() : -1;
  sink->Record(std::move(row));
}

std::optional<DataRate> ProbeBitrateEstimator::HandleProbeAndEstimateBitrate(const PacketResult& packet_feedback) {
  const int32_t cluster_id = packet_feedback.sent_packet.pacing_info.probe_cluster_id;
  const Timestamp receive_time = packet_feedback.receive_time;

  // Drops clusters whose last arrival is more than a second older than this packet. It runs before
  // the lookup, so a stale cluster with the same id starts again from empty totals instead of
  // stretching its intervals.
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    if (it->second.last_receive.IsFinite() && receive_time.IsFinite() &&
        it->second.last_receive + kMaxClusterHistory < receive_time) {
      it = clusters_.erase(it);
    } else {
      ++it;
    }
  }

  // A new id is created here with its first times at plus infinity and its last times at minus
  // infinity, so the first packet with finite times sets all four ends.
  AggregatedCluster& cluster = clusters_[cluster_id];
  const Timestamp send_time = packet_feedback.sent_packet.send_time;
  const DataSize size = packet_feedback.sent_packet.size;
  const int64_t sequence = packet_feedback.sent_packet.sequence_number;
  // The comparisons are strict, so among packets with equal times the one handled first keeps its
  // place, along with its size and sequence number. Order of handling does not otherwise matter to
  // the ends.
  if (send_time < cluster.first_send) {
    cluster.first_send = send_time;
    cluster.first_send_seq = sequence;
  }
  if (send_time > cluster.last_send) {
    cluster.last_send = send_time;
    cluster.size_last_send = size;
    cluster.last_send_seq = sequence;
  }
  if (receive_time < cluster.first_receive) {
    cluster.first_receive = receive_time;
    cluster.size_first_receive = size;
    cluster.first_receive_seq = sequence;
  }
  if (receive_time > cluster.last_receive) {
    cluster.last_receive = receive_time;
    cluster.last_receive_seq = sequence;
  }
  // Added on every call without looking at the sequence number, so the caller must hand in a
  // packet once.
  cluster.size_total += size;
  cluster.num_probes += 1;

  const PacedPacketInfo& pacing = packet_feedback.sent_packet.pacing_info;
  // The cast rounds down: a minimum of 5 probes needs 4, and a minimum of 4 gives 3.2 and needs 3.
  const auto min_probes = static_cast<int32_t>(pacing.probe_cluster_min_probes * kMinReceivedProbesRatio);
  const DataSize min_size = DataSize::Bytes(pacing.probe_cluster_min_bytes) * kMinReceivedBytesRatio;
  // Too little feedback is not a failure; nothing is recorded and the cluster waits for its next
  // packet.
  if (cluster.num_probes < min_probes || cluster.size_total < min_size) return std::nullopt;

  const TimeDelta send_interval = cluster.last_send - cluster.first_send;
  const TimeDelta receive_interval = cluster.last_receive - cluster.first_receive;
  // Has to come before the rates are computed, because RateOf divides by the interval. Packets
  // that all arrive at one instant give an interval of zero and stop here.
  if (send_interval <= TimeDelta::Zero() || send_interval > kMaxProbeInterval ||
      receive_interval <= TimeDelta::Zero() || receive_interval > kMaxProbeInterval) {
    GOOGCC_LOG(LS_INFO) << "Probing unsuccessful, invalid send/receive interval [cluster id: " << cluster_id
                        << "] [send interval: " << ToString(send_interval)
                        << "] [receive interval: " << ToString(receive_interval) << "]";
    RecordFailure("invalid-interval", cluster_id, cluster, DataRate::Zero(), DataRate::Zero());
    if (event_log_ != nullptr) {
      event_log_->Log(
          std::make_unique<RtcEventProbeResultFailure>(cluster_id, ProbeFailureReason::kInvalidSendReceiveInterval));
    }
    return std::nullopt;
  }

  // The last packet sent and the first received bound the intervals; their
  // own bytes lie outside them.
  const DataSize send_size = cluster.size_total - cluster.size_last_send;
  // Four packets of 1,000 bytes sent at 0, 10, 20 and 30 ms count as 3,000 bytes over 30 ms, or
  // 800 kbps.
  const DataRate send_rate = RateOf(send_size, send_interval);
  const DataSize receive_size = cluster.size_total - cluster.size_first_receive;
  const DataRate receive_rate = RateOf(receive_size, receive_interval);

  // Nothing sent over the interval gives no ratio at all: refused like a
  // ratio that is too high rather than taken as a zero-rate success.
  const double ratio = receive_rate / send_rate;
  // Written as a negated comparison because NaN compares false with everything: a plain test for
  // greater than the maximum would let it through.
  if (!(ratio <= kMaxValidRatio)) {
    GOOGCC_LOG(LS_INFO) << "Probing unsuccessful, receive/send ratio too high [cluster id: " << cluster_id
                        << "] [send: " << ToString(send_size) << " / " << ToString(send_interval) << " = "
                        << ToString(send_rate) << "] [receive: " << ToString(receive_size) << " / "
                        << ToString(receive_interval) << " = " << ToString(receive_rate)
                        << " ] [ratio: " << ToString(receive_rate) << " / " << ToString(send_rate) << " = " << ratio
                        << " > kMaxValidRatio (" << kMaxValidRatio << ")]";
    RecordFailure("invalid-ratio", cluster_id, cluster, send_rate, receive_rate);
    if (event_log_ != nullptr) {
      event_log_->Log(
          std::make_unique<RtcEventProbeResultFailure>(cluster_id, ProbeFailureReason::kInvalidSendReceiveRatio));
    }
    return std::nullopt;
  }
  GOOGCC_LOG(LS_INFO) << "Probing successful [cluster id: " << cluster_id << "] [send: " << ToString(send_size) << " / "
                      << ToString(send_interval) << " = " << ToString(send_rate)
                      << " ] [receive: " << ToString(receive_size) << " / " << ToString(receive_interval) << " = "
                      << ToString(receive_rate) << "]";

  DataRate result = std::min(send_rate, receive_rate);
  // At 950 kbps received for 1 Mbps sent the result stays at the lower rate, 950 kbps. At 850 kbps
  // the receive rate is below nine tenths of the send rate and is scaled down as well.
  if (receive_rate < send_rate * kMinRatioForUnsaturatedLink) {
    result = receive_rate * kTargetUtilizationFraction;
  }
  if (event_log_ != nullptr) {
    // The event carries a 32-bit rate, so larger results are capped there; the returned and stored
    // rates are not.
    event_log_->Log(std::make_unique<RtcEventProbeResultSuccess>(
        cluster_id, static_cast<int32_t>(std::min<int64_t>(result.bps(), std::numeric_limits<int32_t>::max()))));
  }
  // Set on success alone, so a refused attempt leaves an earlier estimate waiting to be fetched.
  last_estimate_cluster_ = cluster_id;
  estimated_data_rate_ = result;
  return result;
}

std::optional<DataRate> ProbeBitrateEstimator::FetchAndResetLastEstimatedBitrate() {
  // Copied before the reset, so a second fetch without a new success gets nothing. The id of the
  // last cluster is kept.
  std::optional<DataRate> estimate = estimated_data_rate_;
  estimated_data_rate_.reset();
  return estimate;
}

}  // namespace webrtc
