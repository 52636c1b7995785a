/*
 * Builds text by appending to one string, and offers splitting and hexadecimal helpers.
 */
#include "googcc/native/src/rtc_base/string_builder.h"

#include <cstdarg>
#include <cstdio>

namespace webrtc {

StringBuilder& StringBuilder::operator<<(double value) { return AppendFormat("%g", value); }

StringBuilder& StringBuilder::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The arguments are read twice, once to measure and once to write, and a va_list cannot be
  // reused after vsnprintf.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed > 0) {
    const size_t old_size = text_.size();
    // The extra byte is for the terminator vsnprintf writes; the second resize drops it.
    text_.resize(old_size + static_cast<size_t>(needed) + 1);
    std::vsnprintf(text_.data() + old_size, static_cast<size_t>(needed) + 1, format, args);
    text_.resize(old_size + static_cast<size_t>(needed));
  }
  va_end(args);
  return *this;
}

// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == delimiter) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Runs even without a delimiter, so empty text gives one empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string ToHex(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%x", static_cast<unsigned>(value));
  return buffer;
}

}  // namespace webrtc
