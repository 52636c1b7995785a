// The relay's open-record parser on any bytes: it never reads past the
// input, and what it accepts is exactly the front of the input written back
// (length, id, then length and metadata when the input holds them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "velid-transport-core/tunnel/open_frame.h"

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto open = velid_transport_core::tunnel::parse_open_frame(in);
  if (!open) return 0;
  std::vector<std::uint8_t> again;
  put_u16(again, open->service_id.size());
  again.insert(again.end(), open->service_id.begin(), open->service_id.end());
  if (size >= again.size() + 2) {
    put_u16(again, open->metadata.size());
    again.insert(again.end(), open->metadata.begin(), open->metadata.end());
  } else if (!open->metadata.empty()) {
    std::abort();
  }
  if (again.size() > size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  return 0;
}
