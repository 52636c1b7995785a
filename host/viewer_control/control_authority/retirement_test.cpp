/*
 * Checks that a Retirement runs its action exactly once, whether it is retired directly, by a
 * dropped guard or from inside the action itself.
 */
#include "host/viewer_control/control_authority/retirement.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavric_host::control_liveness {
namespace {

TEST(Retirement, RunsItsActionOnceWhoeverRetiresFirst) {
  int runs = 0;
  auto retirement = Retirement::make([&runs] { ++runs; });
  {
    RetirementGuard entry(retirement);  // the control task's entry
    retirement->retire();               // the lease expired first
    EXPECT_EQ(runs, 1);
  }
  retirement->retire();  // the session root
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(retirement->spent());
}

TEST(Retirement, GuardRetiresWhenDropped) {
  int runs = 0;
  auto retirement = Retirement::make([&runs] { ++runs; });
  { RetirementGuard guard(retirement); }
  EXPECT_EQ(runs, 1);
}

TEST(Retirement, ActionThatRetiresAgainDoesNotDeadlock) {
  int runs = 0;
  // The action must exist before the retirement it refers to, so it captures a holder that is
  // filled in afterwards. The pointer inside is weak because a strong one would make the
  // retirement own itself. The nested retire() finds spent_ already set and returns, leaving runs
  // at 1.
  auto self = std::make_shared<std::weak_ptr<Retirement>>();
  auto retirement = Retirement::make([&runs, self] {
    ++runs;
    if (auto again = self->lock()) again->retire();
  });
  *self = retirement;
  retirement->retire();
  EXPECT_EQ(runs, 1);
}

TEST(Retirement, EmptyRetirementIsSpentWithoutEffect) {
  auto retirement = Retirement::none();
  EXPECT_FALSE(retirement->spent());
  retirement->retire();
  EXPECT_TRUE(retirement->spent());
}

}  // namespace
}  // namespace tavric_host::control_liveness
