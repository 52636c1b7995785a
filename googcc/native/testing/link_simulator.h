// A deterministic single-bottleneck link for tests and benchmarks: a FIFO
// queue served at a fixed capacity, followed by a propagation delay. Given
// each packet's send time and size it says when the packet arrives (or that
// the drop-tail queue refused it). No randomness, no clocks: the same input
// always gives the same arrivals.
//
//   LinkSimulator link({.capacity = DataRate::KilobitsPerSec(1000),
//                       .propagation_delay = TimeDelta::Millis(20)});
//   LinkDelivery d = link.Send(Timestamp::Millis(0), DataSize::Bytes(1200));
//   // d.arrival_time == 9.6 ms + 20 ms
//
// ConstantRateSender produces the send times of a paced sender whose rate
// may change over time; FeedbackBatcher groups deliveries into the transport
// feedback reports a receiver would send.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace tavric_googcc::testing {

struct LinkConfig {
  webrtc::DataRate capacity = webrtc::DataRate::KilobitsPerSec(1000);
  webrtc::TimeDelta propagation_delay = webrtc::TimeDelta::Zero();
  // Bytes the queue holds (including the packet being served); infinite by
  // default. A packet that does not fit is dropped.
  webrtc::DataSize queue_limit = webrtc::DataSize::PlusInfinity();
  // Random loss on the wire, made deterministic: of every `loss_period`
  // packets the last is lost after it crossed the bottleneck (0: none).
  int64_t loss_period = 0;
};

struct LinkDelivery {
  int64_t sequence_number = 0;
  webrtc::Timestamp send_time = webrtc::Timestamp::PlusInfinity();
  webrtc::DataSize size = webrtc::DataSize::Zero();
  // Absent when the queue dropped the packet or the wire lost it.
  std::optional<webrtc::Timestamp> arrival_time;
  // Time the packet waited before its transmission started.
  webrtc::TimeDelta queue_delay = webrtc::TimeDelta::Zero();
  // Bytes ahead of the packet when it was sent.
  webrtc::DataSize queued_before = webrtc::DataSize::Zero();
};

class LinkSimulator {
 public:
  explicit LinkSimulator(LinkConfig config);

  // Sends one packet. Send times must not decrease.
  LinkDelivery Send(webrtc::Timestamp send_time, webrtc::DataSize size);
  // Capacity for packets sent from now on; those already queued keep theirs.
  void SetCapacity(webrtc::DataRate capacity) { config_.capacity = capacity; }

  // Bytes queued or in transmission at `at` (not yet on the wire's far side).
  webrtc::DataSize QueuedBytes(webrtc::Timestamp at) const;
  // When the bottleneck finishes what it holds.
  webrtc::Timestamp busy_until() const { return busy_until_; }
  const LinkConfig& config() const { return config_; }

 private:
  void Drain(webrtc::Timestamp at);

  LinkConfig config_;
  webrtc::Timestamp busy_until_ = webrtc::Timestamp::MinusInfinity();
  webrtc::Timestamp last_send_time_ = webrtc::Timestamp::MinusInfinity();
  int64_t next_sequence_number_ = 0;
  // Transmission end and size of each packet still in the bottleneck.
  std::deque<std::pair<webrtc::Timestamp, webrtc::DataSize>> in_queue_;
  webrtc::DataSize queued_bytes_ = webrtc::DataSize::Zero();
};

// A paced source of equal-size packets at a rate that can change.
class ConstantRateSender {
 public:
  ConstantRateSender(webrtc::DataRate rate, webrtc::DataSize packet_size, webrtc::Timestamp start);

  // The send time of the next packet (advances the sender).
  webrtc::Timestamp Next();
  // The time the next packet will go out, without advancing.
  webrtc::Timestamp next_send_time() const { return next_send_time_; }
  // Takes effect from the next packet on.
  void SetRate(webrtc::DataRate rate) { rate_ = rate; }
  webrtc::DataRate rate() const { return rate_; }
  webrtc::DataSize packet_size() const { return packet_size_; }

 private:
  webrtc::DataRate rate_;
  webrtc::DataSize packet_size_;
  webrtc::Timestamp next_send_time_;
};

// Collects deliveries and emits one transport feedback report per interval,
// holding the packets that arrived by the report's time (lost packets are
// reported with an infinite receive time). The report reaches the sender
// after `return_delay`.
class FeedbackBatcher {
 public:
  FeedbackBatcher(webrtc::TimeDelta interval, webrtc::TimeDelta return_delay, webrtc::Timestamp first_report);

  void Add(const LinkDelivery& delivery);
  // Reports due at or before `now` (at the sender), oldest first.
  std::vector<webrtc::TransportPacketsFeedback> Collect(webrtc::Timestamp now);

 private:
  webrtc::TimeDelta interval_;
  webrtc::TimeDelta return_delay_;
  webrtc::Timestamp next_report_;
  std::vector<webrtc::PacketResult> pending_;
};

}  // namespace tavric_googcc::testing
