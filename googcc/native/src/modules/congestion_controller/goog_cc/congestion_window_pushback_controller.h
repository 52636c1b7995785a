// Pushes the encoder target down while the data in flight (and, when asked,
// the pacer queue) overfills the congestion window, and lets it recover as
// the window empties.
#pragma once

#include <cstdint>
#include <optional>

#include "googcc/native/src/api/units/data_size.h"

namespace webrtc {

class FieldTrialsView;

class CongestionWindowPushbackController {
 public:
  explicit CongestionWindowPushbackController(const FieldTrialsView& field_trials);

  void UpdateOutstandingData(int64_t outstanding_bytes) { outstanding_bytes_ = outstanding_bytes; }
  void UpdatePacingQueue(int64_t pacing_bytes) { pacing_bytes_ = pacing_bytes; }
  void SetDataWindow(DataSize data_window) { current_data_window_ = data_window; }
  uint32_t UpdateTargetBitrate(uint32_t bitrate_bps);

  double encoding_rate_ratio() const { return encoding_rate_ratio_; }

 private:
  const bool add_pacing_;
  const uint32_t min_pushback_target_bitrate_bps_;
  std::optional<DataSize> current_data_window_;
  int64_t outstanding_bytes_ = 0;
  int64_t pacing_bytes_ = 0;
  double encoding_rate_ratio_ = 1.0;
};

}  // namespace webrtc
