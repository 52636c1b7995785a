#include "host/media/workspace_gen/workspace_gen.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tavric_host::workspace_gen {
namespace {

namespace rt = platform::runtime;

// A watcher wakes at the next publication only, and publications made
// before it waits again coalesce into one wake.
TEST(WorkspaceGen, AWatcherWakesAtTheNextPublication) {
  WorkspaceGeneration workspace;
  workspace.publish();
  auto rx = workspace.watch();
  EXPECT_FALSE(*rx.has_changed());
  const std::uint64_t before = workspace.current();
  workspace.publish();
  workspace.publish();
  EXPECT_EQ(workspace.current(), before + 2);
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&rx]() -> rt::Task<void> {
    EXPECT_TRUE((co_await rx.changed()).has_value());
    rx.mark_unchanged();
  }());
  EXPECT_FALSE(*rx.has_changed());
}

}  // namespace
}  // namespace tavric_host::workspace_gen
