#include "host-control/values/model/resources/resources.h"

#include <gtest/gtest.h>

#include "host-control/fault/fault.h"
#include "host-control/fault/testing.h"

namespace tavric_host_control::model::resources {
namespace {

TEST(EffectBudgetTest, StartsWithEveryPoolFree) {
  EffectBudget budget;
  EXPECT_EQ(budget.pool(EffectClass::Optional).free_count(), 256u);
  EXPECT_EQ(budget.pool(EffectClass::Lifecycle).free_count(), 256u);
  EXPECT_EQ(budget.cells().free_count(), 512u);
}

TEST(EffectBudgetTest, CustodyIsAffine) {
  EffectBudget budget;
  budget.pool(EffectClass::Optional).take(3);
  budget.cells().take(5);
  const EffectRegistration held{EffectClass::Optional, 3, 5};
  budget.release(held);
  EXPECT_EQ(budget.pool(EffectClass::Optional).free_count(), 256u);
  EXPECT_EQ(budget.cells().free_count(), 512u);
  try {
    budget.release(held);
    FAIL() << "a second release must be a custody fault";
  } catch (const fault::FatalAssertion& fault) {
    EXPECT_STREQ(fault.what(), "slot 3 returned while not taken \u2014 affine custody violated");
  }
  EXPECT_THROW(budget.release_cell(600), fault::FatalAssertion) << "out of range";
  EXPECT_THROW(budget.recycle(held), fault::FatalAssertion) << "only a held registration can be kept for reuse";
}

TEST(EffectBudgetTest, ReleaseCellLeavesTheSlotWithItsHolder) {
  EffectBudget budget;
  budget.pool(EffectClass::Lifecycle).take(0);
  budget.cells().take(0);
  budget.release_cell(0);
  EXPECT_TRUE(budget.pool(EffectClass::Lifecycle).is_taken(0));
  EXPECT_FALSE(budget.cells().is_taken(0));
}

TEST(SessionSlotPoolTest, SixtyFifthSessionFindsNoSlot) {
  SessionSlotPool pool;
  for (std::size_t i = 0; i < SessionSlotPool::kSlots; ++i) {
    auto permit = pool.take();
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(permit->slot, i) << "lowest free slot first";
  }
  EXPECT_FALSE(pool.take().has_value());
  pool.put_back(17);
  EXPECT_EQ(pool.take()->slot, 17u);
  pool.put_back(17);
  EXPECT_THROW(pool.put_back(17), fault::FatalAssertion);
}

}  // namespace
}  // namespace tavric_host_control::model::resources
