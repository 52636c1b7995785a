// What a peer sends inside its packets, as the endpoint reads it before
// the QUIC library does: the scan for STOP_SENDING frames over a decrypted
// payload. It must never read past the payload (the sanitizers say so),
// and every code it reports must be one a varint can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/p2p/internal/frame_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<platform::p2p::internal::StopSending> found;
  platform::p2p::internal::scan_stop_sending(std::span(data, size), found);
  constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
  for (const auto& s : found) {
    if (s.code > kMaxVarint || s.stream_id < 0) std::abort();
  }
  // Each frame is at least three bytes.
  if (found.size() > size / 3) std::abort();
  return 0;
}
