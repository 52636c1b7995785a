// The lane wire as the media path uses it: the unit kinds and builders of
// lane_frame.h and stream_init.h, plus the damage-mask payload taken straight
// from a frame's mask. The wire library itself needs only the standard
// library; this adapter is inline so that only callers holding a
// media_core mask depend on media_core.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"
#include "media-core/frame/damage_mask.h"

namespace tavric_host::wire {

// The mask payload of frame `value`. A mask whose bitmap does not match its
// geometry cannot say which tiles changed, so it is sent as a full mask of the
// right size: the viewer repaints everything instead of reading garbage.
inline std::vector<std::uint8_t> mask_payload(std::uint32_t value, const media_core::frame::DamageMask& mask) {
  if (auto out = mask_payload(value, mask.cols, mask.rows, mask.bits.span())) {
    return *std::move(out);
  }
  const std::vector<std::uint8_t> full(mask_bitmap_bytes(mask.cols, mask.rows), 0xFF);
  return *mask_payload(value, mask.cols, mask.rows, full);
}

}  // namespace tavric_host::wire
