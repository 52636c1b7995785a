// One encoded access unit as the VideoToolbox output callback hands it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/media/frame_trace/frame_trace.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/recovery_publication/recovery_publication.h"

namespace tavric_host::encode_vt_mac {

struct VtAu {
  std::uint32_t fid = 0;
  std::int64_t pts_us = 0;
  bool keyframe = false;
  // Annex B: on key frames the parameter sets first, then the picture's NAL
  // units, each after 00 00 00 01.
  std::vector<std::uint8_t> data;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t in_flight = 0;
  std::optional<std::int64_t> ltr_token;
  std::optional<std::chrono::steady_clock::time_point> sample_time;
  std::vector<native_source_work::Encoding> source_work;
  std::optional<recovery_publication::Submission> recovery;
  // Submission to output; only while the frame trace is on.
  std::optional<frame_trace::EncodeTimes> encode_times;
};

}  // namespace tavric_host::encode_vt_mac
