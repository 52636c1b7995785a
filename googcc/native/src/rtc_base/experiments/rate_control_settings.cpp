/*
 * Reads the congestion-window trial once, in the constructor, and answers each later query from
 * the parsed record. The trial text goes through StructParametersParser, which writes straight
 * into the record's fields. A queue size turns the window on; a minimum bitrate beside it also
 * turns on pushback.
 */
#include "googcc/native/src/rtc_base/experiments/rate_control_settings.h"

#include <string>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/experiments/struct_parameters_parser.h"

namespace webrtc {
namespace {
// These two stand in for keys the parsed text leaves out; they do not switch the window or
// pushback on.
constexpr int kDefaultAcceptedQueueMs = 350;
constexpr int kDefaultMinPushbackTargetBitrateBps = 30'000;
}  // namespace

CongestionWindowConfig CongestionWindowConfig::Parse(std::string_view text) {
  CongestionWindowConfig config;
  // The parser holds pointers into config and is gone at the end of this statement, before config
  // is returned.
  StructParametersParser::Create("QueueSize", &config.queue_size_ms, "MinBitrate", &config.min_bitrate_bps, "InitWin",
                                 &config.initial_data_window, "DropFrame", &config.drop_frame_only)
      ->Parse(text);
  return config;
}

RateControlSettings::RateControlSettings(const FieldTrialsView& field_trials) {
  std::string text = field_trials.Lookup(CongestionWindowConfig::kKey);
  // The default text is used whole or not at all: a non-empty trial with only "QueueSize:100" gets
  // no MinBitrate, and DropFrame is false.
  if (text.empty()) text = std::string(kDefaultCongestionWindow);
  congestion_window_config_ = CongestionWindowConfig::Parse(text);
}

bool RateControlSettings::UseCongestionWindow() const { return congestion_window_config_.queue_size_ms.has_value(); }

// Gives 350 even when the window is off, so it cannot be used to tell whether a window is wanted.
int64_t RateControlSettings::GetCongestionWindowAdditionalTimeMs() const {
  return congestion_window_config_.queue_size_ms.value_or(kDefaultAcceptedQueueMs);
}

bool RateControlSettings::UseCongestionWindowPushback() const {
  return congestion_window_config_.queue_size_ms && congestion_window_config_.min_bitrate_bps;
}

bool RateControlSettings::UseCongestionWindowDropFrameOnly() const { return congestion_window_config_.drop_frame_only; }

uint32_t RateControlSettings::CongestionWindowMinPushbackTargetBitrateBps() const {
  return static_cast<uint32_t>(congestion_window_config_.min_bitrate_bps.value_or(kDefaultMinPushbackTargetBitrateBps));
}

// Empty unless the trial has a readable InitWin; the default text sets none.
std::optional<DataSize> RateControlSettings::CongestionWindowInitialDataWindow() const {
  return congestion_window_config_.initial_data_window;
}

}  // namespace webrtc
