#include "host-control/runtime/lane_staging.h"

#include <gtest/gtest.h>

namespace tavric_host_control::runtime {
namespace {

using model::session::LaneBinding;

// A reconcile that keeps sid 0 and adds sid 1 hands the port only sid 1: the
// transport already carries sid 0 under that epoch, and a binding it retains
// given again is refused as re-minted (the session's reconcile then fails).
TEST(MintedLanes, OnlyLanesTheSessionDoesNotCarryYetAreHandedToThePort) {
  effect::request::ReconcileEgress reconcile;
  reconcile.owner = ids::SessionId{1};
  reconcile.lanes = {{ids::StreamId{0}, ids::Generation{0}, ids::EgressLaneEpoch{1}},
                     {ids::StreamId{1}, ids::Generation{0}, ids::EgressLaneEpoch{2}}};
  struct Case {
    const char* name;
    std::map<ids::StreamId, LaneBinding> applied;
    std::vector<std::uint32_t> handed;
  };
  const std::vector<Case> cases{
      {"nothing applied yet", {}, {0, 1}},
      {"sid 0 carried under the same epoch", {{ids::StreamId{0}, {ids::EgressLaneEpoch{1}, ids::Generation{0}}}}, {1}},
      {"sid 0 carried under an older epoch",
       {{ids::StreamId{0}, {ids::EgressLaneEpoch{7}, ids::Generation{0}}}},
       {0, 1}},
      {"sid 0 carried for an older generation",
       {{ids::StreamId{0}, {ids::EgressLaneEpoch{1}, ids::Generation{5}}}},
       {0, 1}},
      {"both carried",
       {{ids::StreamId{0}, {ids::EgressLaneEpoch{1}, ids::Generation{0}}},
        {ids::StreamId{1}, {ids::EgressLaneEpoch{2}, ids::Generation{0}}}},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> handed;
    for (const auto& lane : minted_lanes(reconcile, c.applied)) {
      handed.push_back(lane.sid.value());
      EXPECT_EQ(lane.sink, nullptr) << c.name;
    }
    EXPECT_EQ(handed, c.handed) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host_control::runtime
