// Test support: runs a test body on a virtual-time runtime, as the engine's
// reads need (the executor reads its deadline from the runtime's clock).
//
//   testing::in_runtime([&] { EXPECT_EQ(engine->get("/Items").status, 200); });
#pragma once

#include <utility>

#include "platform/runtime/runtime.h"

namespace velid_webdata_odata::testing {

template <class F>
void in_runtime(F&& body) {
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    std::forward<F>(body)();
    co_return;
  }());
}

}  // namespace velid_webdata_odata::testing
