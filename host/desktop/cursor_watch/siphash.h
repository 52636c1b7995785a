// SipHash-1-3 (one compression round, three finalisation rounds) with the
// all-zero 128-bit key: the cursor watch's image keys. They never leave the
// process; they only have to agree between the classification table and the
// ticks of one run.
#pragma once

#include <cstdint>
#include <span>

namespace tavric_host::cursor_watch {

std::uint64_t siphash13(std::span<const std::uint8_t> data);
// The key of a byte string: its length as a little-endian u64, then the bytes.
std::uint64_t image_key(std::span<const std::uint8_t> bytes);

}  // namespace tavric_host::cursor_watch
