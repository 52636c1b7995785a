// The SPS rewrite on arbitrary bytes: it never fails outward, keeps the
// header byte, never leaves a start-code prefix in the payload, and a
// rewritten SPS rewrites to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/media/h264_sps/h264_sps.h"

namespace {
bool has_start_code(const std::vector<std::uint8_t>& n) {
  unsigned zeros = 0;
  for (std::size_t i = 1; i < n.size(); ++i) {
    if (zeros >= 2 && n[i] <= 2) return true;
    zeros = n[i] == 0 ? zeros + 1 : 0;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool full_range = (data[0] & 0x80) != 0;
  std::vector<std::uint8_t> nal(data + 1, data + size);
  if (nal.empty()) return 0;
  auto out = tavric_host::h264_sps::patch_sps_low_latency_inner(nal, full_range);
  if (out.empty() || out[0] != nal[0]) std::abort();
  if (out != nal) {
    if (has_start_code(out)) std::abort();
    auto again = tavric_host::h264_sps::patch_sps_low_latency_inner(out, full_range);
    if (again != out) std::abort();
  }
  return 0;
}
