// The reception report block of sender and receiver reports (RFC 3550), and
// the round trip a report's compact NTP times give.
#pragma once

#include <cstddef>
#include <cstdint>

#include "googcc/native/src/api/units/time_delta.h"

namespace webrtc::rtcp {

class ReportBlock {
 public:
  static constexpr size_t kLength = 24;

  // False, with an error line, when fewer than 24 bytes are given.
  bool Parse(const uint8_t* buffer, size_t length);

  uint32_t source_ssrc() const { return source_ssrc_; }
  uint8_t fraction_lost() const { return fraction_lost_; }
  int32_t cumulative_lost() const { return cumulative_lost_; }
  uint32_t extended_high_seq_num() const { return extended_high_seq_num_; }
  uint32_t jitter() const { return jitter_; }
  uint32_t last_sr() const { return last_sr_; }
  uint32_t delay_since_last_sr() const { return delay_since_last_sr_; }

 private:
  uint32_t source_ssrc_ = 0;
  uint8_t fraction_lost_ = 0;
  int32_t cumulative_lost_ = 0;  // signed 24 bits on the wire
  uint32_t extended_high_seq_num_ = 0;
  uint32_t jitter_ = 0;
  uint32_t last_sr_ = 0;
  uint32_t delay_since_last_sr_ = 0;
};

}  // namespace webrtc::rtcp

namespace webrtc {

// A compact NTP interval (16.16 fixed-point seconds, negative above
// 0x80000000) as a round trip of at least 1 ms: a clock step or a report
// answered within the same tick must not read as a zero or negative RTT.
TimeDelta CompactNtpRttToTimeDelta(uint32_t compact_ntp_interval);

}  // namespace webrtc
