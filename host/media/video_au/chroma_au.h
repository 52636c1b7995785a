// One encoded unit of the 4:4:4 chroma enhancement layer. Immutable once built;
// clones share the payload. The capture side builds it (and names it
// `capture_mac::ChromaAu`); the lanes carry it without seeing the capture side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/media/wire/wire.h"
#include "media-core/frame/shared_bytes.h"

namespace tavric_host::video_au {

struct ChromaAu {
  // wire::KIND_KEY or wire::KIND_DELTA.
  std::uint8_t kind = wire::KIND_DELTA;
  // Frame id of the base unit whose image this completes.
  std::uint32_t fid = 0;
  media_core::frame::SharedBytes data;
  // "avc1." or "hvc1." codecs parameter; always present.
  std::optional<std::string> codec;
  // The chroma plane's coded size: the H.264 target width, and twice the target
  // height for full-resolution chroma (Cb above Cr) or the target height for
  // half-resolution chroma.
  std::uint32_t src_w = 0;
  std::uint32_t src_h = 0;
};

// Coded size of the chroma plane for a base target size.
constexpr std::pair<std::uint32_t, std::uint32_t> chroma_plane_size(std::uint32_t target_w, std::uint32_t target_h,
                                                                    bool full_resolution) noexcept {
  return {target_w, full_resolution ? target_h * 2 : target_h};
}

}  // namespace tavric_host::video_au
