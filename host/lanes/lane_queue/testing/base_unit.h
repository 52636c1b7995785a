// Base units for lane tests: `bytes` zero bytes of H.264 High at 1920x1080
// from source generation `gen`. A test that needs another coded size sets it
// on the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/media/video_au/base_au.h"

namespace tavric_host::lane_queue::testing {

inline video_au::BaseAu base_unit(std::uint8_t kind, std::uint32_t fid, std::size_t bytes, std::uint64_t gen = 1) {
  video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.src_gen = gen;
  au.codec = "avc1.640033";
  au.width = 1920;
  au.height = 1080;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, 0));
  return au;
}

}  // namespace tavric_host::lane_queue::testing
