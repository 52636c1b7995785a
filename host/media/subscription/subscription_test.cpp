/*
 * Checks the default set, planning and the committed set on small live lists, mostly by comparing
 * whole vectors, so order counts as well as membership.
 */
#include "host/media/subscription/subscription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavric_host::subscription {
namespace {

using Ids = std::vector<StreamId>;

TEST(Subscription, DefaultSetFollowsTheCapAndPutsThePrimaryFirst) {
  struct Case {
    std::string name;
    Ids live;
    std::size_t cap;  // applied with set_cap before looking (0 keeps the initial cap)
    Ids effective;
  };
  const std::vector<Case> cases = {
      {"fresh", {5, 0, 3, 3}, 0, {0}},
      {"cap 2", {5, 0, 3}, 2, {0, 3}},
      {"cap 0 means 1", {0, 3, 5}, 0, {0}},
      {"no primary", {7, 4}, 0, {4}},
      {"cap above the live count", {3, 0}, 8, {0, 3}},
      {"nothing live", {}, 4, {}},
  };
  for (const Case& c : cases) {
    Subscription sub;
    if (c.cap) sub.set_cap(c.cap, c.live);
    EXPECT_EQ(sub.effective(c.live), c.effective) << c.name;
  }
}

TEST(Subscription, PlansRefuseTooManyAndOverCapAndChangeNothing) {
  const Ids live = {0, 3, 5};
  Subscription sub;
  ASSERT_TRUE(sub.set_cap(2, live)) << "[0] becomes [0, 3]";

  // Dropping the duplicate 5 and the dead 9 leaves {3, 5}, which just fits the cap of 2.
  auto planned = sub.plan(Ids{5, 3, 5, 9}, live);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(*planned, (SubscriptionPlan{{3, 5}, true})) << "the primary is not added unless asked for";

  // Equals the default set under cap 2, so the plan reports no change even though nothing is
  // committed yet.
  EXPECT_EQ(sub.plan(Ids{0, 3}, live).value(), (SubscriptionPlan{{0, 3}, false}));
  EXPECT_EQ(sub.plan(Ids{}, live).value(), (SubscriptionPlan{{}, true}));
  // 33 copies of one id are refused on the raw count, while 32 pass and collapse to a single id.
  EXPECT_EQ(sub.plan(Ids(33, 3), live).error(), (SubscriptionPlanError{SubscriptionPlanError::Kind::TooMany, 33, 0}));
  EXPECT_EQ(sub.plan(Ids(32, 3), live).value().list, Ids{3});

  Subscription narrow;
  // The count reported is 2, the live ids left after filtering, not the 4 requested.
  EXPECT_EQ(narrow.plan(Ids{5, 3, 5, 9}, live).error(),
            (SubscriptionPlanError{SubscriptionPlanError::Kind::OverCap, 2, 1}));
  EXPECT_FALSE(narrow.committed());
  EXPECT_EQ(narrow.effective(live), Ids{0});
}

TEST(Subscription, CommittedSetTracksLiveStreamsAndTheCap) {
  Subscription sub;
  sub.set_cap(4, Ids{0, 3, 5});
  sub.set_cap(2, Ids{0, 3, 5});
  EXPECT_EQ(sub.peak(), 4U) << "the peak never decreases";

  EXPECT_EQ(sub.commit(Ids{3, 5}, Ids{0, 3, 5}), (Ids{3, 5}));
  // `desired_` still holds 3 here; only the computed set shrinks, which is why the stream can
  // return in the next check.
  EXPECT_EQ(sub.effective(Ids{0, 5}), Ids{5}) << "a stream that went away leaves the set";
  EXPECT_EQ(sub.effective(Ids{0, 3, 5}), (Ids{3, 5})) << "and comes back with it";

  EXPECT_TRUE(sub.set_cap(1, Ids{0, 3, 5}));
  EXPECT_EQ(sub.desired(), Ids{3}) << "the lowest ids are kept";
  // The cut to cap 1 shortened `desired_` itself, so a cap of 3 still finds only stream 3 to
  // deliver.
  EXPECT_FALSE(sub.set_cap(3, Ids{0, 3, 5})) << "raising the cap brings nothing back";

  Subscription empty;
  EXPECT_EQ(empty.commit(Ids{}, Ids{0, 3}), Ids{}) << "an empty commit drops the primary too";
  EXPECT_TRUE(empty.committed());
}

}  // namespace
}  // namespace tavric_host::subscription
