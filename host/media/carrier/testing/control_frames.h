// The viewer's side of a control stream in tests: the host's length-prefixed
// frames read off a memory carrier's receive half.
//
//   auto frames = co_await carrier::testing::read_until(viewer.second, "\"t\":\"stream_ack\"");
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier::testing {

// Reads frames up to the first one holding `until`, 32 at most, and stops
// early where the stream ends; their JSON texts.
inline platform::runtime::Task<std::vector<std::string>> read_until(MemoryUniReader& reader, std::string until) {
  std::vector<std::string> got;
  for (int i = 0; i < 32; ++i) {
    auto head = co_await reader.read_exact(4);
    if (!head) co_return got;
    const std::size_t n = (std::size_t{(*head)[0]} << 24) | (std::size_t{(*head)[1]} << 16) |
                          (std::size_t{(*head)[2]} << 8) | std::size_t{(*head)[3]};
    auto body = co_await reader.read_exact(n);
    if (!body) co_return got;
    got.emplace_back(body->begin(), body->end());
    if (got.back().find(until) != std::string::npos) co_return got;
  }
  co_return got;
}

}  // namespace tavric_host::carrier::testing
