/*
 * Decodes one 24-byte reception report block into its fields, and separately turns a compact NTP
 * interval into a round trip time.
 */
#include "googcc/native/reports/report_block.h"

#include <algorithm>
#include <cmath>

#include "googcc/native/feedback/rtcp_packet.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc::rtcp {

bool ReportBlock::Parse(const uint8_t* buffer, size_t length) {
  // Checked before the first read, so a short buffer leaves the fields as they were.
  if (length < kLength) {
    GOOGCC_LOG(LS_ERROR) << "Report Block should be 24 bytes long";
    return false;
  }
  source_ssrc_ = wire::Read32(&buffer[0]);
  fraction_lost_ = buffer[4];
  const uint32_t lost = wire::Read24(&buffer[5]);
  // Bit 23 is the sign: 0xFFFFFF becomes 16777215 - 16777216 = -1, while 0x7FFFFF stays 8388607.
  cumulative_lost_ = (lost & 0x800000) != 0 ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  extended_high_seq_num_ = wire::Read32(&buffer[8]);
  jitter_ = wire::Read32(&buffer[12]);
  last_sr_ = wire::Read32(&buffer[16]);
  delay_since_last_sr_ = wire::Read32(&buffer[20]);
  return true;
}

}  // namespace webrtc::rtcp

namespace webrtc {

TimeDelta CompactNtpRttToTimeDelta(uint32_t compact_ntp_interval) {
  static constexpr TimeDelta kMinRtt = TimeDelta::Millis(1);
  const int64_t value = compact_ntp_interval > 0x80000000u ? int64_t{compact_ntp_interval} - (int64_t{1} << 32)
                                                           : int64_t{compact_ntp_interval};
  // 65536 units make one second: 0x8000 gives 500000 us, while 0xFFFF0000 is -65536 units, or -1
  // s, and is raised to 1 ms.
  const int64_t us = std::llround(static_cast<double>(value) * 1'000'000.0 / 65'536.0);
  return std::max(TimeDelta::Micros(us), kMinRtt);
}

}  // namespace webrtc
