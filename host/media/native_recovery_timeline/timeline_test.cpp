#include "host/media/native_recovery_timeline/timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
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

}  // namespace
}  // namespace tavric_host::native_recovery_timeline
