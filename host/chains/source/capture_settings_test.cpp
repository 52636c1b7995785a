#include "host/chains/source/capture_settings.h"

#include <gtest/gtest.h>

namespace tavric_host::source {
namespace {

TEST(CaptureSettings, MegabitsSaturate) {
  EXPECT_EQ(megabits_to_bps(0), 0u);
  EXPECT_EQ(megabits_to_bps(25), 25'000'000u);
  EXPECT_EQ(megabits_to_bps(0xFFFF'FFFF), 0xFFFF'FFFFu);
}

}  // namespace
}  // namespace tavric_host::source
