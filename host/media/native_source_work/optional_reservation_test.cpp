/*
 * Walks one reservation against a fixed quote through splitting, consuming, closing and dropping,
 * and checks the Work's total and future along the way. The figures carry over from step to step,
 * so the order of the statements matters.
 */
#include "host/media/native_source_work/optional_reservation.h"

#include <gtest/gtest.h>

namespace tavric_host::native_source_work {
namespace {

auto limit(std::uint64_t bytes) {
  return [bytes](const Snapshot&) { return std::optional<std::uint64_t>(bytes); };
}

TEST(OptionalReservation, ReservesUpToTheQuote) {
  Work work;
  EXPECT_FALSE(OptionalReservation::reserve(work, 0, limit(10)));
  EXPECT_FALSE(OptionalReservation::reserve(work, 11, limit(10)));
  EXPECT_FALSE(OptionalReservation::reserve(work, 1, [](const Snapshot&) { return std::optional<std::uint64_t>(); }));
  auto r = OptionalReservation::reserve(work, 10, limit(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(work.snapshot().future, 10u);
  EXPECT_EQ(work.snapshot().uncommitted, 0u);
  auto p = r->packet(4);
  ASSERT_TRUE(p);
  EXPECT_EQ(work.snapshot().total, 10u) << "bytes change holder";
  EXPECT_EQ(work.snapshot().future, 6u);
  // Six bytes remain after the packet of 4, so 7 cannot be taken. A refused request leaves the
  // remainder as it was.
  EXPECT_FALSE(r->packet(7));
  EXPECT_FALSE(r->packet(0));
  EXPECT_FALSE(r->consume_existing(0));
  // Consuming removes bytes from the total, unlike `packet`: 10 becomes 8, with 4 in the packet
  // and 4 still reserved.
  ASSERT_TRUE(r->consume_existing(2));
  EXPECT_EQ(work.snapshot().total, 8u);
  work.close_because("explicit-or-lifecycle");
  EXPECT_FALSE(r->packet(1)) << "closed";
  EXPECT_TRUE(r->consume_existing(4)) << "consuming ignores the close";
  EXPECT_FALSE(OptionalReservation::reserve(work, 1, limit(100)));
  r.reset();
  p.reset();
  const Snapshot s = work.snapshot();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.future, 0u);
}

}  // namespace
}  // namespace tavric_host::native_source_work
