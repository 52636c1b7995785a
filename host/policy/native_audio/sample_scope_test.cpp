/*
 * Drives a slot that holds one shared sample scope for as long as an install lasts. A claim
 * empties the slot, so the next claim fails, and ending an install releases a scope that was not
 * claimed. The tests tell who holds the scope from the error text, its claim count and the shared
 * pointer's use count.
 */
#include "host/policy/native_audio/sample_scope.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavric_host::native_audio {
namespace {

TEST(SampleScope, AClaimTakesTheInstalledScopeOnce) {
  SampleSlot slot;
  EXPECT_EQ(SampleScope::claim(slot).error(), "selected audio lacks sample permission scope");
  auto scope = std::make_shared<SampleScope>(true);
  {
    SampleSlot::Installed installed(slot, scope);
    auto claimed = SampleScope::claim(slot);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(*claimed, scope);
    EXPECT_EQ(SampleScope::claim(slot).error(), "selected audio lacks sample permission scope")
        << "a second packet of the write finds the slot empty";
  }
  EXPECT_EQ(scope->claims(), 1U);
}

TEST(SampleScope, AnUnselectedSampleIsRefusedAndTaken) {
  SampleSlot slot;
  auto scope = std::make_shared<SampleScope>(false);
  SampleSlot::Installed installed(slot, scope);
  EXPECT_EQ(SampleScope::claim(slot).error(), "selected audio received an unselected sample");
  EXPECT_EQ(SampleScope::claim(slot).error(), "selected audio lacks sample permission scope");
  // Only a granted claim is counted: the refused one emptied the slot but left the count at 0.
  EXPECT_EQ(scope->claims(), 0U);
}

TEST(SampleScope, AnUnclaimedScopeDoesNotOutliveItsInstall) {
  SampleSlot slot;
  auto scope = std::make_shared<SampleScope>(true);
  { SampleSlot::Installed unclaimed(slot, scope); }
  EXPECT_FALSE(SampleScope::claim(slot).has_value());
  EXPECT_EQ(scope.use_count(), 1) << "the slot let go of it";
  // A claimed scope's install leaves a later install alone.
  auto later = std::make_shared<SampleScope>(true);
  // The optional lets the first install end while the second is still live, an order that nested
  // blocks cannot give.
  std::optional<SampleSlot::Installed> first(std::in_place, slot, scope);
  ASSERT_TRUE(SampleScope::claim(slot).has_value());
  SampleSlot::Installed second(slot, later);
  first.reset();
  auto claimed = SampleScope::claim(slot);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, later);
}

TEST(SampleScope, AdmissionAndWrittenCount) {
  bool hear = false;
  // The predicate is asked at each call, so flipping `hear` changes the answer without a new
  // scope.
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
