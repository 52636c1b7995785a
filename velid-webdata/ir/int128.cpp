/*
 * Builds decimal text from the buffer's end backwards, because division yields the lowest digit
 * first.
 */
#include "velid-webdata/ir/int128.h"

namespace velid_webdata_ir::int128 {

std::string u128_to_string(u128 v) {
  // The largest value has 39 digits.
  char buf[48];
  char* p = buf + sizeof buf;
  // Runs at least once, so 0 gives "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

}  // namespace velid_webdata_ir::int128
