// Command lines into a configured controller session through the C
// interface: nothing may crash or read out of bounds, every step answers 0, 1
// or 2 (3 only once poisoned), and every accepted reply keeps the contract
// the typed reader checks (it parses, and its time is the command's).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "googcc/native/session/bridge_abi.h"
#include "googcc/src/lib/response.h"

namespace {

int Step(TavricGoogccHandle* handle, std::string_view line, const uint8_t** out, size_t* length) {
  return tavric_googcc_step(handle, reinterpret_cast<const uint8_t*>(line.data()), line.size(), out, length);
}

// The time token of a line the session accepted. The session reads it as a
// signed number (an event before the last is refused as out of order), so
// "-0" is a time of 0.
std::optional<int64_t> TimeOf(std::string_view line) {
  // The session skips leading blanks before the command letter, so this does too.
  const size_t letter = line.find_first_not_of(" \t\v\f");
  if (letter == std::string_view::npos) return std::nullopt;
  const size_t first = line.find_first_of(" \t\v\f", letter);
  if (first == std::string_view::npos) return std::nullopt;
  const size_t start = line.find_first_not_of(" \t\v\f", first);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = line.find_first_of(" \t\v\f", start);
  const std::string_view token = line.substr(start, end == std::string_view::npos ? end : end - start);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TavricGoogccHandle* handle = tavric_googcc_create();
  if (handle == nullptr) std::abort();
  const uint8_t* out = nullptr;
  size_t length = 0;
  if (Step(handle, "C 0 1000000 100000 4000000 0 38 1200 2 1111 2222 0", &out, &length) != 0) std::abort();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool poisoned = false;
  size_t begin = 0;
  for (int lines = 0; begin <= input.size() && lines < 64; ++lines) {
    size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(begin, end - begin);
    begin = end + 1;
    const int code = Step(handle, line, &out, &length);
    if (poisoned) {
      if (code != 3) std::abort();
      continue;
    }
    if (code == 2) poisoned = true;
    if (code == 3 || code < 0 || code > 3) std::abort();
    if (code != 0) continue;
    const std::optional<tavric_googcc::Response> reply =
        tavric_googcc::Response::parse(std::string_view(reinterpret_cast<const char*>(out), length));
    if (!reply) std::abort();
    const std::optional<int64_t> time = TimeOf(line);
    if (!time || *time < 0 || reply->time_us != static_cast<uint64_t>(*time)) std::abort();
    for (const tavric_googcc::Emission& emission : reply->emissions) {
      if (emission.type > 5) std::abort();
    }
  }
  tavric_googcc_destroy(handle);
  return 0;
}
