// Runs a plain test body inside a virtual-time runtime, for the admission,
// custody and physical-accounting tests whose code reads the runtime's clock
// but awaits nothing.
//
//   in_runtime([&] { EXPECT_EQ(admission.counters().reserved_bytes, 0u); });
#pragma once

#include "platform/runtime/runtime.h"

namespace tavric_host::carrier_web_dc::testing {

template <typename F>
void in_runtime(F body) {
  auto runtime = platform::runtime::Runtime::virtual_time();
  runtime.block_on([&]() -> platform::runtime::Task<void> {
    body();
    co_return;
  }());
}

}  // namespace tavric_host::carrier_web_dc::testing
