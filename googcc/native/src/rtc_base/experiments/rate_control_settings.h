// Whether the controller runs a congestion window and how that window pushes
// back on the encoder target, from the trial "WebRTC-CongestionWindow". An
// unset trial reads as "QueueSize:350,MinBitrate:30000,DropFrame:true".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "googcc/native/src/api/units/data_size.h"

namespace webrtc {

class FieldTrialsView;

struct CongestionWindowConfig {
  static constexpr std::string_view kKey = "WebRTC-CongestionWindow";
  static CongestionWindowConfig Parse(std::string_view text);

  std::optional<int> queue_size_ms;
  std::optional<int> min_bitrate_bps;
  std::optional<DataSize> initial_data_window;
  bool drop_frame_only = false;
};

class RateControlSettings {
 public:
  static constexpr std::string_view kDefaultCongestionWindow = "QueueSize:350,MinBitrate:30000,DropFrame:true";

  explicit RateControlSettings(const FieldTrialsView& field_trials);

  bool UseCongestionWindow() const;
  int64_t GetCongestionWindowAdditionalTimeMs() const;
  bool UseCongestionWindowPushback() const;
  bool UseCongestionWindowDropFrameOnly() const;
  uint32_t CongestionWindowMinPushbackTargetBitrateBps() const;
  std::optional<DataSize> CongestionWindowInitialDataWindow() const;

 private:
  CongestionWindowConfig congestion_window_config_;
};

}  // namespace webrtc
