/*
 * Serialises a damage mask into one payload: an 8-byte header followed by the bitmap, copied
 * unchanged.
 */
#include "host/wire/wire.h"

namespace tavric_host::wire {

std::vector<std::uint8_t> mask_payload(std::uint32_t value, const media_core::frame::DamageMask& mask) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + mask.bits.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  // cols and rows are 16-bit, so two bytes hold each one whole: 300 goes out as 1, 44.
  out.push_back(static_cast<std::uint8_t>(mask.cols >> 8));
  out.push_back(static_cast<std::uint8_t>(mask.cols));
  out.push_back(static_cast<std::uint8_t>(mask.rows >> 8));
  out.push_back(static_cast<std::uint8_t>(mask.rows));
  out.insert(out.end(), mask.bits.span().begin(), mask.bits.span().end());
  return out;
}

}  // namespace tavric_host::wire
