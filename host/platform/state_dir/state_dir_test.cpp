#include "host/platform/state_dir/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/env/env.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::state_dir {
namespace {

TEST(StateDir, FollowsHomeAndIsNothingWithoutIt) {
  {
    platform::env::ScopedVar home("HOME", "/home/someone");
    EXPECT_EQ(state_dir()->string(), "/home/someone/Library/Application Support/com.ilvex.tavric-desktop");
  }
  platform::env::ScopedVar no_home("HOME", std::nullopt);
  EXPECT_FALSE(state_dir().has_value());
  EXPECT_FALSE(read_state("host-name").has_value());
}

TEST(ReadState, TrimsAndTreatsBlankOrUnreadableAsNothing) {
  test_support::ScratchDir home("tavric-state");
  platform::env::ScopedVar var("HOME", home.path().string());
  const auto dir = *state_dir();
  struct Case {
    const char* content;
    std::optional<std::string> want;
  } cases[] = {
      {"  studio-mac \n", "studio-mac"},
      {"   ", std::nullopt},
      {"\xC2\xA0name\xE3\x80\x80", "name"},  // Unicode spaces around it
      {"bad\xFF", std::nullopt},             // not UTF-8
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_private(dir / "host-name", c.content).has_value());
    EXPECT_EQ(read_state("host-name"), c.want) << c.content;
  }
  EXPECT_FALSE(read_state("absent").has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "host-name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(NowSecs, IsUnixSeconds) { EXPECT_GT(now_secs(), 1'700'000'000U); }

}  // namespace
}  // namespace tavric_host::state_dir
