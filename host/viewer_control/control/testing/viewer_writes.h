// The viewer's side of a control stream in tests: bytes written whole on a
// carrier's send half, as many writes as it takes.
//
//   auto viewer = carrier.viewer_open_bi(LanePriority::Control);
//   co_await write_all(viewer.first, bytes);
//   (void)co_await viewer.first.shutdown();
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/runtime/task.h"

namespace tavric_host::control::testing {

// Stops at the first write that fails; the caller decides what follows.
template <typename W>
platform::runtime::Task<void> write_all(W& writer, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = co_await writer.write(bytes.subspan(done));
    if (!n) co_return;
    done += *n;
  }
}

}  // namespace tavric_host::control::testing
