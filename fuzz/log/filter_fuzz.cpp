// The log filter text comes from the environment: any bytes must parse or be
// refused cleanly, and a parsed filter must answer for any target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filter = platform::log::Filter::parse(text);
  if (filter) {
    (void)filter->level_for(text);
    (void)filter->level_for("tavric_host::input");
    (void)filter->max_level();
  }
  return 0;
}
