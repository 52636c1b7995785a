#include "host-control/actor/identity.h"

#include <gtest/gtest.h>

#include "host-control/model/host/host.h"

namespace tavric_host_control::actor {
namespace {

TEST(IdentityTest, ACounterAtItsMaximumRefusesBeforeAnythingChanges) {
  model::host::HostState state(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt});
  state.next_effect_id = ids::Monotonic<ids::EffectId>(18'446'744'073'709'551'612ull);

  // An arm that mints two effect ids, and a third while a recovery is pending.
  EXPECT_EQ(first_exhausted({IdentityNeed::of(state.next_effect_id, 3, "EffectId"),
                             IdentityNeed::of(state.next_deadline_id, 1, "DeadlineId")}),
            std::nullopt);
  state.next_effect_id = ids::Monotonic<ids::EffectId>(18'446'744'073'709'551'613ull);
  const auto before = state.next_effect_id;
  auto fatal = first_exhausted({IdentityNeed::of(state.next_deadline_id, 1, "DeadlineId"),
                                IdentityNeed::of(state.next_effect_id, 3, "EffectId"),
                                IdentityNeed::of(state.next_route_revision, 1, "route revision")});
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(*fatal, outcome::FatalReason::identity_space_exhausted("EffectId"));
  EXPECT_EQ(state.next_effect_id, before) << "checking mints nothing";

  const outcome::Decision decision = exhausted_decision(*fatal);
  EXPECT_EQ(decision.fatal, fatal);
  EXPECT_TRUE(decision.effects.empty());
  EXPECT_TRUE(decision.settlements.empty());
}

}  // namespace
}  // namespace tavric_host_control::actor
