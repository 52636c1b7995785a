#include "host/media/native_recovery_timeline/timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"

namespace tavric_host::native_recovery_timeline {
namespace {

using testing::RecordingScope;
using testing::RecordingTimeline;
using Row = RecordingTimeline::Row;

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

TEST(NativeRecoveryTimeline, RowsGoToTheInstalledTimelineOnly) {
  record(7, 38, 130, {1, 2});  // none installed: dropped
  {
    RecordingScope first;
    record(7, 38, 130, {1, kAllOnes});
    {
      // A replacement takes the rows from then on; removing it leaves none.
      RecordingScope second;
      record(9, 36, 19, {});
      EXPECT_EQ(second.rows(), (std::vector<Row>{{9, 36, 19, {}}}));
    }
    EXPECT_EQ(current(), nullptr);
    record(7, 9, 130, {3});
    // Unsigned values keep their bits through the signed row.
    EXPECT_EQ(first.rows(), (std::vector<Row>{{7, 38, 130, {1, kAllOnes}}}));
  }
  EXPECT_EQ(current(), nullptr);
}

// A session registers with the timeline installed at its start, and its
// failure is told there, whatever is installed by then.
TEST(NativeRecoveryTimeline, AGuardFailsOnTheTimelineItWasRegisteredWith) {
  EXPECT_FALSE(register_root(5, 10).has_value());  // none installed: nothing to register with
  std::optional<Guard> guard;
  std::shared_ptr<RecordingTimeline> first;
  {
    RecordingScope scope;
    first = scope.timeline;
    guard = register_root(5, 1'936);
    EXPECT_TRUE(guard.has_value());
    if (!guard) return;
    EXPECT_EQ(guard->key(), 5U);
    RecordingScope replacement;
    guard->fail();
    EXPECT_TRUE(replacement.timeline->failed().empty());
  }
  EXPECT_EQ(first->registered(), (std::vector<std::pair<std::uint64_t, std::int64_t>>{{5, 1'936}}));
  EXPECT_EQ(first->failed(), (std::vector<std::uint64_t>{5}));
  first.reset();
  guard->fail();  // its timeline is gone: nothing happens
}

}  // namespace
}  // namespace tavric_host::native_recovery_timeline
