#include "host-control/actor/reservation.h"

#include <gtest/gtest.h>

#include <vector>

#include "host-control/fault/fault.h"
#include "host-control/fault/testing.h"

namespace tavric_host_control::actor {
namespace {

// The budget's observable custody: free counts and recycle lists.
struct Snapshot {
  std::size_t optional_free, lifecycle_free, cells_free;
  std::vector<EffectRegistration> optional_recycled, lifecycle_recycled;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
Snapshot snapshot(const EffectBudget& b) {
  return {b.pool(EffectClass::Optional).free_count(), b.pool(EffectClass::Lifecycle).free_count(),
          b.cells().free_count(), b.recycled(EffectClass::Optional), b.recycled(EffectClass::Lifecycle)};
}

void hold(EffectBudget& budget, EffectClass c, std::size_t slots) {
  for (std::size_t i = 0; i < slots; ++i) budget.pool(c).take(i);
}

TEST(ReservationTest, EmptyReservationIsPresentAndTakesNothing) {
  EffectBudget budget;
  auto reservation = ReservedRegistrations::reserve(budget, 0, 0);
  ASSERT_TRUE(reservation.has_value());
  EXPECT_TRUE(reservation->present());
  EXPECT_TRUE(reservation->optional_list().empty());
  EXPECT_EQ(budget.cells().free_count(), 512u);
}

TEST(ReservationTest, RecycledRegistrationsComeFirstMostRecentFirst) {
  EffectBudget budget;
  auto first = ReservedRegistrations::reserve(budget, 2, 0);
  const auto older = first->optional_list()[0];
  const auto newer = first->optional_list()[1];
  budget.recycle(older);
  budget.recycle(newer);

  auto reservation = ReservedRegistrations::reserve(budget, 3, 0);
  ASSERT_TRUE(reservation.has_value());
  const auto& list = reservation->optional_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], newer);
  EXPECT_EQ(list[1], older);
  EXPECT_EQ(list[2], (EffectRegistration{EffectClass::Optional, 2, 2})) << "lowest free slot with lowest free cell";
  EXPECT_TRUE(budget.recycled(EffectClass::Optional).empty());
  // Copied first: taking pops the list, and the order in which the two sides
  // of EXPECT_EQ are evaluated is unspecified.
  const auto last = list.back();
  EXPECT_EQ(reservation->take_optional(), last) << "commits take from the end";
}

TEST(ReservationTest, FreshLifecycleRegistrationsTakeTheCellsAfterTheOptionalOnes) {
  EffectBudget budget;
  auto reservation = ReservedRegistrations::reserve(budget, 1, 2);
  ASSERT_TRUE(reservation.has_value());
  EXPECT_EQ(reservation->optional_list()[0], (EffectRegistration{EffectClass::Optional, 0, 0}));
  EXPECT_EQ(reservation->lifecycle_list()[0], (EffectRegistration{EffectClass::Lifecycle, 0, 1}));
  EXPECT_EQ(reservation->lifecycle_list()[1], (EffectRegistration{EffectClass::Lifecycle, 1, 2}));
}

TEST(ReservationTest, FreshRegistrationsFillTheLowestFreeSlotsAndCellsAroundHeldOnes) {
  EffectBudget budget;
  for (std::size_t slot : {0u, 2u}) budget.pool(EffectClass::Optional).take(slot);
  budget.pool(EffectClass::Lifecycle).take(1);
  for (std::size_t cell : {1u, 2u, 4u}) budget.cells().take(cell);

  auto reservation = ReservedRegistrations::reserve(budget, 2, 2);
  ASSERT_TRUE(reservation.has_value());
  EXPECT_EQ(reservation->optional_list(),
            (std::vector<EffectRegistration>{{EffectClass::Optional, 1, 0}, {EffectClass::Optional, 3, 3}}));
  EXPECT_EQ(reservation->lifecycle_list(),
            (std::vector<EffectRegistration>{{EffectClass::Lifecycle, 0, 5}, {EffectClass::Lifecycle, 2, 6}}));
  EXPECT_EQ(budget.pool(EffectClass::Optional).free_count(), 252u);
  EXPECT_EQ(budget.pool(EffectClass::Lifecycle).free_count(), 253u);
  EXPECT_EQ(budget.cells().free_count(), 505u);
}

TEST(ReservationTest, AShortageChangesNothing) {
  struct Case {
    const char* name;
    std::size_t optional_held, lifecycle_held, cells_held;
    std::size_t want_optional, want_lifecycle;
    ReserveShortage expected;
  };
  const Case cases[] = {
      {"optional", 255, 0, 0, 2, 0, shortage::Optional{}},
      {"lifecycle", 0, 256, 0, 0, 1, shortage::Lifecycle{}},
      {"cells", 0, 0, 511, 1, 1, shortage::ResultCellsInconsistent{1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectBudget budget;
    hold(budget, EffectClass::Optional, c.optional_held);
    hold(budget, EffectClass::Lifecycle, c.lifecycle_held);
    for (std::size_t i = 0; i < c.cells_held; ++i) budget.cells().take(i);
    // A recycled registration must not be consumed by a failed reservation either.
    if (c.optional_held == 0) {
      budget.pool(EffectClass::Optional).take(200);
      budget.cells().take(511);
      budget.recycle({EffectClass::Optional, 200, 511});
    }
    const Snapshot before = snapshot(budget);
    auto reservation =
        ReservedRegistrations::reserve(budget, c.want_optional + (c.optional_held == 0 ? 1 : 0), c.want_lifecycle);
    ASSERT_FALSE(reservation.has_value());
    EXPECT_EQ(reservation.error(), c.expected);
    EXPECT_EQ(snapshot(budget), before);
  }
}

TEST(ReservationTest, ReclaimRestoresTheBudgetExactly) {
  EffectBudget budget;
  auto kept = ReservedRegistrations::reserve(budget, 1, 1);  // someone else's custody
  const Snapshot before = snapshot(budget);
  auto reservation = ReservedRegistrations::reserve(budget, 3, 2);
  ASSERT_TRUE(reservation.has_value());
  (void)reservation->take_optional();  // the commit used one; its registration went elsewhere
  auto used = reservation->take_lifecycle();
  reservation->return_optional(reservation->take_optional());  // taken and given back unused

  ASSERT_TRUE(reservation->reclaim(budget).has_value());
  EXPECT_FALSE(reservation->present());
  Snapshot after = snapshot(budget);
  EXPECT_EQ(after.optional_free, before.optional_free - 1);
  EXPECT_EQ(after.lifecycle_free, before.lifecycle_free - 1);
  EXPECT_EQ(after.cells_free, before.cells_free - 2);
  budget.release(used);
  EXPECT_EQ(reservation->reclaim(budget).error(), ReclaimDefect{reclaim_defect::MissingOwner{}})
      << "a second reclaim has no owner";
}

TEST(ReservationTest, ReclaimDefectsFreeNothing) {
  struct Case {
    const char* name;
    std::vector<EffectRegistration> optional_list;
    std::vector<EffectRegistration> lifecycle_list;
    ReclaimDefect expected;
  };
  const Case cases[] = {
      {"duplicate slot",
       {{EffectClass::Optional, 0, 0}, {EffectClass::Optional, 0, 1}},
       {},
       reclaim_defect::DuplicateSlot{EffectClass::Optional, 0}},
      {"duplicate cell across classes",
       {{EffectClass::Optional, 0, 0}},
       {{EffectClass::Lifecycle, 0, 0}},
       reclaim_defect::DuplicateCell{0}},
      {"slot not held", {{EffectClass::Optional, 9, 0}}, {}, reclaim_defect::SlotNotHeld{EffectClass::Optional, 9}},
      {"slot out of range",
       {},
       {{EffectClass::Lifecycle, 300, 0}},
       reclaim_defect::SlotNotHeld{EffectClass::Lifecycle, 300}},
      {"cell not held", {{EffectClass::Optional, 1, 9}}, {}, reclaim_defect::CellNotHeld{9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectBudget budget;
    for (std::size_t i = 0; i < 2; ++i) {
      budget.pool(EffectClass::Optional).take(i);
      budget.pool(EffectClass::Lifecycle).take(i);
      budget.cells().take(i);
    }
    const Snapshot before = snapshot(budget);
    auto reservation = ReservedRegistrations::from_lists(c.optional_list, c.lifecycle_list);
    auto defect = reservation.reclaim(budget);
    ASSERT_FALSE(defect.has_value());
    EXPECT_EQ(defect.error(), c.expected);
    EXPECT_EQ(snapshot(budget), before);
    EXPECT_TRUE(reservation.present());
  }
}

TEST(ReservationTest, UndercountedCommitIsAFatalAssertion) {
  EffectBudget budget;
  auto reservation = ReservedRegistrations::reserve(budget, 0, 0);
  try {
    (void)reservation->take_optional();
    FAIL();
  } catch (const fault::FatalAssertion& fault) {
    EXPECT_STREQ(fault.what(), "prepare counted an optional slot commit did not get");
  }
  EXPECT_THROW((void)ReservedRegistrations{}.take_lifecycle(), fault::FatalAssertion);

  ReservedRegistrations absent;
  absent.return_optional({EffectClass::Optional, 0, 0});
  EXPECT_TRUE(absent.present());
  EXPECT_TRUE(absent.lifecycle_list().empty());
}

}  // namespace
}  // namespace tavric_host_control::actor
