/*
 * Exercises the thread's scope slot through nested installs and claims, reading the error text to
 * tell an empty slot from an unselected sample. The tests share the slot of the thread they run
 * on, so the first one relies on finding it empty.
 */
#include "host/media/native_audio/sample_scope.h"

#include <gtest/gtest.h>

namespace tavric_host::native_audio {
namespace {

TEST(SampleScope, AClaimTakesTheInstalledScopeOnce) {
  EXPECT_EQ(SampleScope::claim().error(), "selected audio lacks sample permission scope");
  auto scope = std::make_shared<SampleScope>(true);
  {
    SampleScope::Installed installed(scope);
    auto claimed = SampleScope::claim();
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(*claimed, scope);
    EXPECT_EQ(SampleScope::claim().error(), "selected audio lacks sample permission scope")
        << "a second packet of the write finds the slot empty";
  }
  EXPECT_EQ(scope->claims(), 1U);
}

TEST(SampleScope, AnUnselectedSampleIsRefusedAndTaken) {
  auto scope = std::make_shared<SampleScope>(false);
  SampleScope::Installed installed(scope);
  EXPECT_EQ(SampleScope::claim().error(), "selected audio received an unselected sample");
  EXPECT_EQ(SampleScope::claim().error(), "selected audio lacks sample permission scope");
  // A refused claim empties the slot but is not counted.
  EXPECT_EQ(scope->claims(), 0U);
}

TEST(SampleScope, LeavingAnInstallClearsAnUnclaimedScopeAndRestoresTheOuterOne) {
  auto outer = std::make_shared<SampleScope>(true);
  SampleScope::Installed outer_installed(outer);
  {
    // Nobody claims this scope, so leaving the block must put the outer one back for the claim
    // that follows.
    SampleScope::Installed inner(std::make_shared<SampleScope>(true));
  }
  auto claimed = SampleScope::claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, outer);
  {
    // The outer scope has been claimed by now, so this install saves an empty slot and restores an
    // empty slot.
    SampleScope::Installed unclaimed(std::make_shared<SampleScope>(true));
  }
  EXPECT_FALSE(SampleScope::claim().has_value()) << "an unclaimed scope does not outlive its install";
}

TEST(SampleScope, AdmissionAndWrittenCount) {
  bool hear = false;
  // The callback captures hear by reference and is asked anew on each call, so flipping the
  // variable changes the answer.
  SampleScope scope(true, [&] { return hear; });
  EXPECT_FALSE(scope.admits());
  hear = true;
  EXPECT_TRUE(scope.admits());
  EXPECT_TRUE(SampleScope(true).admits());
  scope.count_written();
  scope.count_written();
  EXPECT_EQ(scope.written(), 2U);
}

}  // namespace
}  // namespace tavric_host::native_audio
