// Test helper: a hand-built H.264 access unit for the native pump's tests, a
// start code and one NAL (an IDR slice for a key, a non-IDR slice otherwise)
// whose body is filler, or an access unit of given NAL units of any codec.
// The pump packetises it as any encoder's unit.
//
//   auto key = testing::h264_unit({.bytes = 2400, .key = true, .at = t0, .fid = 1});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "media-core/frame/shared_bytes.h"

namespace tavric_host::lane_pump::native_pump::testing {

struct H264Unit {
  // The NAL's length, its header byte included (the unit is 4 bytes longer).
  std::size_t bytes = 300;
  bool key = true;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  std::string codec = "avc1.64001f";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline video_au::BaseAu h264_unit(const H264Unit& spec) {
  std::vector<std::uint8_t> b{0, 0, 0, 1, static_cast<std::uint8_t>(spec.key ? 0x65 : 0x41)};
  b.resize(4 + spec.bytes, 0x22);
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = spec.key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.sample_time = spec.at;
  u.fid = spec.fid;
  u.src_gen = spec.src_gen;
  u.codec = spec.codec;
  u.width = spec.width;
  u.height = spec.height;
  return u;
}

// An access unit of the given NAL units, each after a start code, of the
// `codec` named.
inline video_au::BaseAu annex_b_unit(const std::vector<std::vector<std::uint8_t>>& nals, bool key,
                                     std::chrono::steady_clock::time_point at, std::string codec) {
  std::vector<std::uint8_t> b;
  for (const auto& n : nals) {
    b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), n.begin(), n.end());
  }
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.sample_time = at;
  u.codec = std::move(codec);
  return u;
}

}  // namespace tavric_host::lane_pump::native_pump::testing
