/*
 * Splits a message size into fragments, works out what each costs as a padded DATA chunk, and
 * fixes the payload limit at compile time.
 */
#include "platform/webrtc/sctp/geometry.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::webrtc::sctp {

static_assert(kMaxFragmentPayload == 1132);
static_assert(12 + ((kMaxFragmentPayload + 19) & ~std::size_t{3}) <= kMaxPacketSize);

Result<std::vector<FragmentGeometry>> message_geometry(std::size_t message_bytes, std::size_t fragment_payload) {
  if (fragment_payload == 0) return fail(ErrorCode::invalid_input, "The fragment payload size is zero.");
  if (message_bytes == 0 || message_bytes > kMaxAtomicMessage) {
    return fail(ErrorCode::invalid_input,
                fmt::format("A message of {} bytes is outside 1 to {} bytes.", message_bytes, kMaxAtomicMessage));
  }
  std::vector<FragmentGeometry> out;
  out.reserve((message_bytes + fragment_payload - 1) / fragment_payload);
  for (std::size_t left = message_bytes; left > 0;) {
    std::size_t user = std::min(left, fragment_payload);
    // 19 is the 16-byte header plus 3 for rounding up: 5 user bytes give 24, and 1,132 give 1,148.
    out.push_back({user, (user + 19) & ~std::uint64_t{3}});
    left -= user;
  }
  return out;
}

}  // namespace platform::webrtc::sctp
