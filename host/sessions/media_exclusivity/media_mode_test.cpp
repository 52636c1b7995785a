#include "host/sessions/media_exclusivity/media_mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::media_exclusivity {
namespace {

TEST(MediaMode, ZeroCopyFirstThenNativeThenSupervised) {
  struct Case {
    bool zero_copy, native, supervised;
    std::optional<MediaMode> mode;  // none: refused
  };
  const std::vector<Case> cases{
      {false, false, false, std::nullopt},           {false, true, true, std::nullopt},
      {true, true, true, MediaMode::Native},         {true, false, true, MediaMode::Supervised},
      {true, false, false, MediaMode::Unsupervised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zero_copy << c.native << c.supervised);
    const auto mode = media_mode(c.zero_copy, c.native, c.supervised);
    if (c.mode) {
      EXPECT_EQ(mode, *c.mode);
    } else {
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error(),
                "macOS build captures via zero-copy VideoToolbox only — enable capture and keep B3 zero-copy on "
                "(TAVRIC_B3_ZEROCOPY=1); there is no ffmpeg fallback in this build");
    }
  }
}

TEST(MediaMode, RatesSaturateAt4295Mbps) {
  EXPECT_EQ(rate_bps(24), 24'000'000u);
  EXPECT_EQ(rate_bps(4294), 4'294'000'000u);
  EXPECT_EQ(rate_bps(4295), 4'294'967'295u);
  EXPECT_EQ(rate_bps(4'294'967'295u), 4'294'967'295u);
}

}  // namespace
}  // namespace tavric_host::media_exclusivity
