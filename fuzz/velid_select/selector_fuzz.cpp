// The selector parser, fed arbitrary text: it never crashes, and whatever it
// accepts prints to a text that parses back to an equal selector.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velid/select/select.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = velid::select::Selector::from_str(text);
  if (!s) {
    if (s.error().offset > text.size()) std::abort();
    return 0;
  }
  auto again = velid::select::Selector::from_str(s->to_string());
  if (!again || !(*again == *s)) std::abort();
  return 0;
}
