// Bytes of the video lanes' wire that the media path produces: the kind byte
// of base and chroma units, and the damage-mask payload.
#pragma once

#include <cstdint>
#include <vector>

#include "media-core/frame/damage_mask.h"

namespace tavric_host::wire {

inline constexpr std::uint8_t KIND_KEY = 1;
inline constexpr std::uint8_t KIND_DELTA = 2;
// A long-term-reference refresh that came out as a non-key frame.
inline constexpr std::uint8_t KIND_RKEY = 4;

// The lane's 32-bit value, the mask's cols and rows, all big-endian, then the
// mask bytes.
std::vector<std::uint8_t> mask_payload(std::uint32_t value, const media_core::frame::DamageMask& mask);

}  // namespace tavric_host::wire
