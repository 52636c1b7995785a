#include "host/lanes/egress_adapter/lane_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host-control/handles/gates.h"
#include "host/lanes/egress_adapter/held_lane.h"
#include "host/lanes/egress_adapter/testing/lane_sink.h"

namespace tavric_host::egress_adapter {
namespace {

constexpr ids::SessionId kPlanRoot{4};

LaneIdentity lane_of(std::uint32_t sid, std::uint32_t gen, std::uint64_t epoch, ids::SessionId session = kPlanRoot) {
  return {session, ids::StreamId{sid}, ids::Generation{gen}, ids::EgressLaneEpoch{epoch}};
}
AppliedBinding applied(std::uint32_t sid, std::uint32_t gen, std::uint64_t epoch) {
  return {ids::StreamId{sid}, ids::Generation{gen}, ids::EgressLaneEpoch{epoch}};
}
std::vector<ids::StreamId> sids(std::initializer_list<std::uint32_t> list) {
  std::vector<ids::StreamId> out;
  for (auto s : list) out.push_back(ids::StreamId{s});
  return out;
}

TEST(LanePlan, PlansTheDesiredStreamsOrRefusesWithTheFirstDefect) {
  struct Case {
    std::string name;
    std::vector<ids::StreamId> desired;
    std::vector<LaneIdentity> retained;
    std::vector<LaneIdentity> minted;
    std::vector<AppliedBinding> plan;  // when no refusal
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"minted lanes in the desired order",
       sids({2, 0}),
       {},
       {lane_of(0, 1, 5), lane_of(2, 1, 6)},
       {applied(2, 1, 6), applied(0, 1, 5)},
       std::nullopt},
      {"a retained lane is kept, a minted one replaces",
       sids({0, 2}),
       {lane_of(0, 1, 5), lane_of(2, 1, 6)},
       {lane_of(2, 2, 7)},
       {applied(0, 1, 5), applied(2, 2, 7)},
       std::nullopt},
      {"a stream named twice is placed once", sids({0, 0}), {}, {lane_of(0, 1, 5)}, {applied(0, 1, 5)}, std::nullopt},
      {"nothing desired, nothing minted", {}, {lane_of(0, 1, 5)}, {}, {}, std::nullopt},
      {"duplicate", sids({0}), {}, {lane_of(0, 1, 5), lane_of(0, 1, 6)}, {}, "duplicate lane binding for sid 0"},
      {"not named",
       sids({0}),
       {},
       {lane_of(3, 1, 5)},
       {},
       "lane binding for sid 3 which this generation does not name"},
      {"re-minted",
       sids({0}),
       {lane_of(0, 1, 5)},
       {lane_of(0, 1, 5)},
       {},
       "re-minted lane binding for the already-retained sid 0"},
      {"missing", sids({0, 4}), {}, {lane_of(0, 1, 5)}, {}, "missing lane binding for sid 4"},
      {"held elsewhere",
       sids({4}),
       {lane_of(4, 1, 5, ids::SessionId{9})},
       {},
       {},
       "sid 4 is held by session 9 , not by the dispatched session"},
      {"the first defect wins: minted checks before placement",
       sids({0, 4}),
       {},
       {lane_of(0, 1, 5), lane_of(0, 1, 5)},
       {},
       "duplicate lane binding for sid 0"},
  };
  for (const auto& c : cases) {
    auto plan = plan_egress_apply(kPlanRoot, c.desired, c.retained, c.minted);
    if (c.refusal) {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_EQ(plan.error().reason(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().reason();
    EXPECT_EQ(*plan, c.plan) << c.name;
    EXPECT_EQ(validate_egress_report(kPlanRoot, c.desired, *plan, *plan), std::nullopt) << c.name;
  }
}

TEST(LanePlan, AReportMustBeGrantedAndComplete) {
  const auto desired = sids({0, 2});
  const std::vector<AppliedBinding> granted = {applied(0, 1, 5), applied(2, 1, 6)};
  EXPECT_EQ(validate_egress_report(kPlanRoot, desired, granted, {applied(0, 1, 5), applied(2, 1, 7)}),
            "ungranted applied identity for sid 2");
  EXPECT_EQ(validate_egress_report(kPlanRoot, desired, granted, {applied(0, 1, 5)}), "missing lane binding for sid 2");
  EXPECT_EQ(validate_egress_report(kPlanRoot, desired, granted, granted), std::nullopt);
}

TEST(HeldLane, EndsOnceWhateverTheNumberOfEnds) {
  auto gates = tavric_host_control::handles::IngressGates::open();
  auto lane = testing::TestLane::make(gates, kPlanRoot, 2, 1, 7);
  HeldLane held(lane.binding);
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  const HeldLane copy = held;  // a copy shares the one report
  EXPECT_EQ(lane.reports(), 0u);
  held.end(LaneEndReason{LaneEndReason::Kind::TransportFailed, "reset"});
  EXPECT_EQ(lane.reports(), 1u);
  EXPECT_TRUE(lane.terminated());
  held.end(LaneEndReason{});
  copy.end(LaneEndReason{});
  EXPECT_EQ(lane.reports(), 1u);
}

}  // namespace
}  // namespace tavric_host::egress_adapter
