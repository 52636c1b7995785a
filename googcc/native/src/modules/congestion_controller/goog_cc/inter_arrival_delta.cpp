/*
 * Turns a stream of packets into differences between neighbouring send groups. ComputeDeltas adds
 * packets to the current group; one that starts a new group first has the finished group compared
 * with the one before it, then moves it into the previous slot. Deltas therefore appear at the
 * earliest with the third group. A jump of the arrival clock or repeated reordering empties both
 * slots, and grouping starts over.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/inter_arrival_delta.h"

#include <algorithm>

#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
constexpr TimeDelta kBurstDeltaThreshold = TimeDelta::Millis(5);
constexpr TimeDelta kMaxBurstDuration = TimeDelta::Millis(100);
}  // namespace

InterArrivalDelta::InterArrivalDelta(TimeDelta send_time_group_length)
    : send_time_group_length_(send_time_group_length) {}

// The outputs hold valid deltas only on true: a false return may still have written the two times.
// With a group length of 5 ms, a steady delay and sends at 0, 3, 10 and 20 ms, the packet at 20
// returns true with a send delta of 10 - 3 = 7 ms.
bool InterArrivalDelta::ComputeDeltas(Timestamp send_time, Timestamp arrival_time, Timestamp system_time,
                                      size_t packet_size, TimeDelta* send_time_delta, TimeDelta* arrival_time_delta,
                                      int* packet_size_delta) {
  bool calculated_deltas = false;
  if (current_timestamp_group_.IsFirstPacket()) {
    current_timestamp_group_.send_time = send_time;
    current_timestamp_group_.first_send_time = send_time;
    current_timestamp_group_.first_arrival = arrival_time;
  } else if (send_time < current_timestamp_group_.first_send_time) {
    // Sent before the group being built: too late to place anywhere.
    return false;
  } else if (NewTimestampGroup(arrival_time, send_time)) {
    if (!prev_timestamp_group_.complete_time.IsInfinite()) {
      *send_time_delta = current_timestamp_group_.send_time - prev_timestamp_group_.send_time;
      *arrival_time_delta = current_timestamp_group_.complete_time - prev_timestamp_group_.complete_time;
      const TimeDelta system_time_delta =
          current_timestamp_group_.last_system_time - prev_timestamp_group_.last_system_time;

      // The arrival stamps may run on another clock, so their progress is checked against local
      // time: 4 s of arrival against 1 s here gives 3 s and resets.
      const TimeDelta offset = *arrival_time_delta - system_time_delta;
      if (offset >= kArrivalTimeOffsetThreshold || offset.IsInfinite()) {
        GOOGCC_LOG(LS_WARNING) << "The arrival time clock offset has changed (diff = " << offset.ms()
                               << " ms), resetting.";
        Reset();
        return false;
      }
      // The groups still move on after a negative delta; only the third in a row resets.
      if (*arrival_time_delta < TimeDelta::Zero()) {
        ++num_consecutive_reordered_packets_;
        if (num_consecutive_reordered_packets_ >= kReorderedResetThreshold) {
          GOOGCC_LOG(LS_WARNING) << "Packets between send burst arrived out of order, resetting:"
                                 << " arrival_time_delta_ms=" << arrival_time_delta->ms()
                                 << ", send_time_delta_ms=" << send_time_delta->ms();
          Reset();
          return false;
        }
      } else {
        num_consecutive_reordered_packets_ = 0;
        *packet_size_delta =
            static_cast<int>(current_timestamp_group_.size) - static_cast<int>(prev_timestamp_group_.size);
        calculated_deltas = true;
      }
    }
    prev_timestamp_group_ = current_timestamp_group_;
    current_timestamp_group_.first_send_time = send_time;
    current_timestamp_group_.send_time = send_time;
    current_timestamp_group_.first_arrival = arrival_time;
    current_timestamp_group_.size = 0;
  } else {
    // Packets within a group may come out of send order, so the latest send time is kept.
    current_timestamp_group_.send_time = std::max(current_timestamp_group_.send_time, send_time);
  }
  current_timestamp_group_.size += static_cast<int64_t>(packet_size);
  current_timestamp_group_.complete_time = arrival_time;
  current_timestamp_group_.last_system_time = system_time;
  return calculated_deltas;
}

bool InterArrivalDelta::NewTimestampGroup(Timestamp arrival_time, Timestamp send_time) const {
  if (current_timestamp_group_.IsFirstPacket()) return false;
  // Tested before the length, so a burst may stretch a group beyond send_time_group_length_.
  if (BelongsToBurst(arrival_time, send_time)) return false;
  return send_time - current_timestamp_group_.first_send_time > send_time_group_length_;
}

// Sent 10 ms after the group's latest send but arriving 2 ms after its latest arrival, a packet
// has a propagation change of -8 ms and joins, provided the group's arrivals span less than 100
// ms.
bool InterArrivalDelta::BelongsToBurst(Timestamp arrival_time, Timestamp send_time) const {
  const TimeDelta arrival_time_delta = arrival_time - current_timestamp_group_.complete_time;
  const TimeDelta send_time_delta = send_time - current_timestamp_group_.send_time;
  if (send_time_delta.IsZero()) return true;
  const TimeDelta propagation_delta = arrival_time_delta - send_time_delta;
  return propagation_delta < TimeDelta::Zero() && arrival_time_delta <= kBurstDeltaThreshold &&
         arrival_time - current_timestamp_group_.first_arrival < kMaxBurstDuration;
}

void InterArrivalDelta::Reset() {
  num_consecutive_reordered_packets_ = 0;
  current_timestamp_group_ = SendTimeGroup();
  prev_timestamp_group_ = SendTimeGroup();
}

}  // namespace webrtc
