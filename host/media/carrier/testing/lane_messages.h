// The viewer's side of a media lane in tests: the lane's messages (a kind
// byte and a 32-bit length before each body) read off a memory carrier's
// receive half.
//
//   auto first = co_await carrier::testing::read_message(lane->reader);   // (KIND_INIT, 0)
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/wire/lane_frame.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier::testing {

// One lane message: its kind and, for a video unit, its frame id (0 for an
// INIT); none once the lane ends.
inline platform::runtime::Task<std::optional<std::pair<std::uint8_t, std::uint32_t>>> read_message(MemoryUniReader& r) {
  auto head = co_await r.read_exact(5);
  if (!head) co_return std::nullopt;
  const std::uint32_t len = (std::uint32_t{(*head)[1]} << 24) | (std::uint32_t{(*head)[2]} << 16) |
                            (std::uint32_t{(*head)[3]} << 8) | (*head)[4];
  auto body = co_await r.read_exact(len);
  if (!body) co_return std::nullopt;
  std::uint32_t fid = 0;
  if ((*head)[0] != wire::KIND_INIT && body->size() >= 4) {
    fid = (std::uint32_t{(*body)[0]} << 24) | (std::uint32_t{(*body)[1]} << 16) | (std::uint32_t{(*body)[2]} << 8) |
          (*body)[3];
  }
  co_return std::pair{(*head)[0], fid};
}

}  // namespace tavric_host::carrier::testing
