// Groups packets by send time and yields the send, arrival and size deltas
// between consecutive groups, which the trendline detector turns into a
// delay trend. Packets of one pacing burst count as one group.
#pragma once

#include <cstdint>

#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

class InterArrivalDelta {
 public:
  // After this many consecutive groups that arrived out of order the state
  // starts afresh.
  static constexpr int kReorderedResetThreshold = 3;
  // An arrival clock that jumps by this much against the local clock resets.
  static constexpr TimeDelta kArrivalTimeOffsetThreshold = TimeDelta::Seconds(3);

  explicit InterArrivalDelta(TimeDelta send_time_group_length);

  // Adds one packet. Returns true, with the deltas between the two latest
  // complete groups, when this packet starts a new group.
  bool ComputeDeltas(Timestamp send_time, Timestamp arrival_time, Timestamp system_time, size_t packet_size,
                     TimeDelta* send_time_delta, TimeDelta* arrival_time_delta, int* packet_size_delta);

 private:
  struct SendTimeGroup {
    bool IsFirstPacket() const { return complete_time.IsInfinite(); }

    int64_t size = 0;
    Timestamp first_send_time = Timestamp::MinusInfinity();
    Timestamp send_time = Timestamp::MinusInfinity();
    Timestamp first_arrival = Timestamp::MinusInfinity();
    Timestamp complete_time = Timestamp::MinusInfinity();
    Timestamp last_system_time = Timestamp::MinusInfinity();
  };

  bool NewTimestampGroup(Timestamp arrival_time, Timestamp send_time) const;
  bool BelongsToBurst(Timestamp arrival_time, Timestamp send_time) const;
  void Reset();

  const TimeDelta send_time_group_length_;
  SendTimeGroup current_timestamp_group_;
  SendTimeGroup prev_timestamp_group_;
  int num_consecutive_reordered_packets_ = 0;
};

}  // namespace webrtc
