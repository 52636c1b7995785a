// Temporal units as a hostile encoder (or a corrupted stage) hands them to
// the AV1 payloader, over a payload limit from the first two bytes: refused
// with a text, or cut into payloads within the limit whose elements, read
// as a receiver reads them, add up to the OBUs sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/rtp/av1_payloader.h"

using namespace platform::webrtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t limit = 2 + ((static_cast<std::size_t>(data[0]) << 8 | data[1]) % 1400);
  ByteView unit(data + 2, size - 2);
  Av1Payloader p;
  auto payloads = p.payload(limit, unit);
  auto obus = av1::parse_temporal_unit(unit);
  if (payloads.has_value() != obus.has_value()) std::abort();
  if (!payloads) {
    if (payloads.error().message.empty()) std::abort();
    return 0;
  }
  std::size_t expected = 0;
  for (const auto& o : *obus) {
    if (o.type == av1::kObuTemporalDelimiter || o.type == av1::kObuTileList || o.type == av1::kObuPadding) continue;
    expected += o.header.size() + o.payload.size();
  }
  std::size_t carried = 0;
  for (const Bytes& pl : *payloads) {
    if (pl.size() > limit || pl.size() < 2) std::abort();
    int w = (pl[0] >> 4) & 3;
    std::size_t at = 1;
    int n = 0;
    while (at < pl.size()) {
      std::size_t len = pl.size() - at;
      if (w == 0 || n + 1 < w) {
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (;; ++i) {
          if (at + i >= pl.size() || i == 8) std::abort();
          v |= static_cast<std::uint64_t>(pl[at + i] & 0x7F) << (7 * i);
          if ((pl[at + i] & 0x80) == 0) break;
        }
        at += i + 1;
        len = v;
      }
      if (len == 0 || len > pl.size() - at) std::abort();
      at += len;
      carried += len;
      ++n;
    }
    if (w != 0 && n != w) std::abort();
  }
  if (carried != expected) std::abort();
  return 0;
}
