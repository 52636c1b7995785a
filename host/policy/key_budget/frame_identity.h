// The fields of an access unit that key and FEC evidence compare, and the
// process-wide table of key-frame size estimates per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/media/video_au/base_au.h"

namespace tavric_host::key_budget {

struct FrameIdentity {
  std::string codec{};
  std::uint64_t source_generation = 0;
  std::uint64_t bytes = 0;
  std::uint32_t fid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t kind = 0;
  bool operator==(const FrameIdentity&) const = default;

  // Only H.264 and HEVC units ("avc1", "avc3", "hvc1", "hev1") with a
  // payload, dimensions and kind key or delta.
  static std::optional<FrameIdentity> from_au(const video_au::BaseAu& au);
};

struct KeySizeEstimate {
  std::uint64_t bytes = 0;
  std::uint64_t source_gen = 0;
  std::uint64_t revision = 0;
  bool operator==(const KeySizeEstimate&) const = default;
};

// "KeySizeEstimate { bytes: .., source_gen: .., revision: .. }"
std::string debug_text(const KeySizeEstimate& e);

// The stream's estimate when it was taken for that source generation.
std::optional<KeySizeEstimate> key_size_estimate(std::uint32_t sid, std::uint64_t source_gen);
// Stores a stream's estimate (replacing the previous one).
void note_key_size_estimate(std::uint32_t sid, const KeySizeEstimate& estimate);

}  // namespace tavric_host::key_budget
