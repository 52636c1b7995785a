// Which blocks of a row of samples differ between two pictures, for the
// encoder's map of unchanged blocks. Not part of the stand-in's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mac/videotoolbox/internal/bgra_to_i420.h"

namespace platform::mac::videotoolbox::internal {

// Compares `width` bytes of `a` and `b`, cut into blocks of `block` bytes
// (the last one cut short by the row's end): `marks[i]` is set to 0 for
// each block i in which the two differ and left as it was otherwise, for i
// below `count` (bytes past `count` blocks are not looked at). Answers
// whether any byte looked at differs. `block` is above 0; 8 and 16 take a
// vector path where the processor has one (the same answer either way).
bool clear_differing_blocks(const std::uint8_t* a, const std::uint8_t* b, std::size_t width, std::size_t block,
                            std::uint8_t* marks, std::size_t count, ConvertPath path = ConvertPath::fastest);

}  // namespace platform::mac::videotoolbox::internal
