// The proof-of-possession frame as a viewer writes it on the control channel:
// the body's length in four big-endian bytes, then the body.
//
//   lane.viewer_writer.write(testing::claim_frame(R"({"jwk":{...},"sig":"..."})"));
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavric_host::signaling::testing {

inline std::vector<std::uint8_t> claim_frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // Sized once and filled in place: g++ 12 at -O2 takes a four-byte vector
  // grown by insert for an out-of-bounds copy (-Warray-bounds).
  std::vector<std::uint8_t> out(4 + body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::ranges::copy(body, out.begin() + 4);
  return out;
}

}  // namespace tavric_host::signaling::testing
