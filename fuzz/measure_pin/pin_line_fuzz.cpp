// The measurement pin file is read from a path the environment names: any
// bytes must parse to a pin, a record name or nothing, and a parsed pin must
// keep its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/policy/measure_pin/pin_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavric_host::measure_pin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Reading reading = parse_pin_file(text);
  const auto label_ok = [](std::string_view label) {
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) {
        return false;
      }
    }
    return true;
  };
  if (reading.pin) {
    if (reading.record || reading.pin->bps == 0 || reading.pin->fps == 0 || !label_ok(reading.pin->cell)) {
      std::abort();
    }
    (void)debug_string(reading.pin);
  }
  if (reading.record && !label_ok(*reading.record)) {
    std::abort();
  }
  if (parse_pin_file(text) != reading) {
    std::abort();
  }
  return 0;
}
