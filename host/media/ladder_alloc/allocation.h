// One stream's share of a session's bitrate as the session publishes it, and
// the inputs of a publication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "media-core/ladder/ladder.h"

namespace tavric_host::ladder_alloc {

// A session's live lane.
struct SubSlot {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  bool operator==(const SubSlot&) const = default;
};

// The chroma geometry a viewer accepted for a stream.
struct ChromaVoteRef {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offer = 0;
  bool operator==(const ChromaVoteRef&) const = default;
};

struct Allocation {
  std::optional<ChromaVoteRef> vote{};
  std::size_t rung_floor = 0;  // the stream is not served above this rung
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;  // lane incarnation
  std::uint32_t bps = 0;
  std::uint32_t fps_cap = 0;  // 0: none
  bool av1 = false;
  bool hevc = false;
  std::optional<media_core::ladder::Tier> tier{};
  bool operator==(const Allocation&) const = default;
};

// The native path's parameters of a publication.
struct NativeIntent {
  std::uint32_t nominal_bps = 0;
  std::uint32_t primary_share = 0;  // numerator over the nominal rate
  std::uint32_t frame_rate = 0;
  bool flag = false;
  bool operator==(const NativeIntent&) const = default;
};

}  // namespace tavric_host::ladder_alloc
