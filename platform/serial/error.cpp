/*
 * Builds the error for a read past the buffer's end; its text gives position, bytes needed and
 * size: "10 + 4 > 12".
 */
#include "platform/serial/error.h"

namespace platform::serial {

std::unexpected<Error> out_of_bounds(std::size_t pos, std::size_t need, std::size_t size) {
  return fail(ErrorKind::buffer_out_of_bounds, "Buffer out of bound: " + std::to_string(pos) + " + " +
                                                   std::to_string(need) + " > " + std::to_string(size));
}

}  // namespace platform::serial
