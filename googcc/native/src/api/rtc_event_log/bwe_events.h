// Event records of the bandwidth estimators, the ALR detector and probing.
#pragma once

#include <cstdint>

#include "googcc/native/src/api/rtc_event_log/rtc_event.h"
#include "googcc/native/src/api/transport/bandwidth_usage.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"

namespace webrtc {

// Like the other records here, this is filled by its constructor and has no setters, so a change
// of state needs a new record. The type is available both as a constant, without an object, and
// through GetType, so code holding only an RtcEvent can tell which class it has before casting.
class RtcEventAlrState final : public RtcEvent {
 public:
  static constexpr Type kType = Type::AlrStateEvent;
  explicit RtcEventAlrState(bool in_alr) : in_alr_(in_alr) {}
  Type GetType() const override { return kType; }
  bool in_alr() const { return in_alr_; }

 private:
  bool in_alr_;
};

// Both bounds are DataRate values, which carry their unit, unlike the plain bits-per-second
// integers used below. They have the same type, so swapped arguments would compile: lower comes
// first.
class RtcEventRemoteEstimate final : public RtcEvent {
 public:
  static constexpr Type kType = Type::RemoteEstimateEvent;
  RtcEventRemoteEstimate(DataRate link_capacity_lower, DataRate link_capacity_upper)
      : link_capacity_lower_(link_capacity_lower), link_capacity_upper_(link_capacity_upper) {}
  Type GetType() const override { return kType; }
  DataRate link_capacity_lower() const { return link_capacity_lower_; }
  DataRate link_capacity_upper() const { return link_capacity_upper_; }

 private:
  DataRate link_capacity_lower_;
  DataRate link_capacity_upper_;
};

// Pairs a bitrate with the detector state, so a reader can see the two together without matching
// separate records.
class RtcEventBweUpdateDelayBased final : public RtcEvent {
 public:
  static constexpr Type kType = Type::BweUpdateDelayBased;
  RtcEventBweUpdateDelayBased(std::int32_t bitrate_bps, BandwidthUsage detector_state)
      : bitrate_bps_(bitrate_bps), detector_state_(detector_state) {}
  Type GetType() const override { return kType; }
  std::int32_t bitrate_bps() const { return bitrate_bps_; }
  BandwidthUsage detector_state() const { return detector_state_; }

 private:
  // A signed 32-bit count of bits per second tops out at 2,147,483,647, about 2.1 Gbps; callers
  // must narrow larger values themselves.
  std::int32_t bitrate_bps_;
  BandwidthUsage detector_state_;
};

class RtcEventBweUpdateLossBased final : public RtcEvent {
 public:
  static constexpr Type kType = Type::BweUpdateLossBased;
  RtcEventBweUpdateLossBased(std::int32_t bitrate_bps, std::uint8_t fraction_loss, std::int32_t total_packets)
      : bitrate_bps_(bitrate_bps), fraction_loss_(fraction_loss), total_packets_(total_packets) {}
  Type GetType() const override { return kType; }
  std::int32_t bitrate_bps() const { return bitrate_bps_; }
  std::uint8_t fraction_loss() const { return fraction_loss_; }
  std::int32_t total_packets() const { return total_packets_; }

 private:
  std::int32_t bitrate_bps_;
  // An integer from 0 to 255, not a ratio: passing 0.5 would be cut to 0, so a fraction has to be
  // scaled before it gets here.
  std::uint8_t fraction_loss_;
  std::int32_t total_packets_;
};

// The id is what a later success or failure record can be matched on, since those repeat none of
// the minimums held here.
class RtcEventProbeClusterCreated final : public RtcEvent {
 public:
  static constexpr Type kType = Type::ProbeClusterCreated;
  RtcEventProbeClusterCreated(std::int32_t id, std::int32_t bitrate_bps, std::uint32_t min_probes,
                              std::uint32_t min_bytes)
      : id_(id), bitrate_bps_(bitrate_bps), min_probes_(min_probes), min_bytes_(min_bytes) {}
  Type GetType() const override { return kType; }
  std::int32_t id() const { return id_; }
  std::int32_t bitrate_bps() const { return bitrate_bps_; }
  std::uint32_t min_probes() const { return min_probes_; }
  std::uint32_t min_bytes() const { return min_bytes_; }

 private:
  std::int32_t id_;
  std::int32_t bitrate_bps_;
  std::uint32_t min_probes_;
  std::uint32_t min_bytes_;
};

// A failed probe has a reason in place of a bitrate, so readers need not interpret a special rate
// such as 0 as failure.
class RtcEventProbeResultFailure final : public RtcEvent {
 public:
  static constexpr Type kType = Type::ProbeResultFailure;
  RtcEventProbeResultFailure(std::int32_t id, ProbeFailureReason failure_reason)
      : id_(id), failure_reason_(failure_reason) {}
  Type GetType() const override { return kType; }
  std::int32_t id() const { return id_; }
  ProbeFailureReason failure_reason() const { return failure_reason_; }

 private:
  std::int32_t id_;
  ProbeFailureReason failure_reason_;
};

// Carries a bitrate and no reason; the record's type alone says that the probe succeeded.
class RtcEventProbeResultSuccess final : public RtcEvent {
 public:
  static constexpr Type kType = Type::ProbeResultSuccess;
  // The id and the bitrate are both 32-bit integers, so their order matters: the id comes first,
  // as in the other probe records.
  RtcEventProbeResultSuccess(std::int32_t id, std::int32_t bitrate_bps) : id_(id), bitrate_bps_(bitrate_bps) {}
  Type GetType() const override { return kType; }
  std::int32_t id() const { return id_; }
  std::int32_t bitrate_bps() const { return bitrate_bps_; }

 private:
  std::int32_t id_;
  std::int32_t bitrate_bps_;
};

}  // namespace webrtc
