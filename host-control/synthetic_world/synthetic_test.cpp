// The synthetic port world: what it answers at once, what it holds, what
// `settle` answers later, and the exit report of what is left.
#include "host-control/synthetic_world/synthetic.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavric_host_control::synthetic_world {
namespace {

using hc::ids::AuthorityEpoch;
using hc::ids::DeadlineId;
using hc::ids::InputRouteRevision;
using hc::ids::StreamId;
using hc::ids::Timestamp;

pd::ReconcileInputRoutesRequest routes(std::uint64_t revision, const std::vector<StreamId>& rows) {
  pd::ReconcileInputRoutesRequest request;
  request.revision = InputRouteRevision{revision};
  request.authority_epoch = AuthorityEpoch{2};
  for (const auto sid : rows) request.routes.push_back(pd::InputRoute{sid, hc::ids::Generation{1}});
  return request;
}

TEST(SyntheticWorldTest, AWorldNeverCalledHasNothingToReport) {
  SyntheticWorld world;
  world.settle();
  EXPECT_EQ(world.summary(), SyntheticSummary{});
  EXPECT_TRUE(world.exit_report().empty());
}

TEST(SyntheticWorldTest, RoutesNamingRowsWaitForAnInjectorThatDoesNotExist) {
  SyntheticWorld world;
  auto aimed = pd::EffectTask<pd::InputRoutesOutcome>::make();
  world.apply_routes(routes(3, {StreamId{1}, StreamId{2}}), std::move(aimed.completer));
  EXPECT_TRUE(aimed.handle.join().not_yet());  // the actor's task stays pending
  EXPECT_EQ(world.exit_report(),
            (std::vector<std::string>{"unservable InputRoutes: route revision InputRouteRevision(3) names aimable "
                                      "rows [StreamId(1), StreamId(2)]: no injector exists"}));

  auto empty = pd::EffectTask<pd::InputRoutesOutcome>::make();
  world.apply_routes(routes(4, {}), std::move(empty.completer));
  auto answered = empty.handle.join();
  ASSERT_TRUE(answered.outcome);
  EXPECT_EQ(answered.outcome->revision, InputRouteRevision{4});
  EXPECT_EQ(world.summary(), (SyntheticSummary{2, 0, 1, 0, 0, 0}));
}

TEST(SyntheticWorldTest, OnlyACancelledTimerIsAnsweredAndLeavesTheReport) {
  auto world = std::make_shared<SyntheticWorld>();
  SyntheticPorts ports(world);
  auto cancelled = ports.schedule(DeadlineId{1}, Timestamp{10});
  auto kept = ports.schedule(DeadlineId{2}, Timestamp{20});
  cancelled.cancel.set();
  world->settle();
  EXPECT_EQ(cancelled.join().outcome, pd::DeadlineOutcome::Cancelled);
  EXPECT_TRUE(kept.join().not_yet());  // a synthetic timer never elapses on its own
  EXPECT_EQ(world->exit_report(),
            (std::vector<std::string>{"held timer DeadlineId(2) at Timestamp(20) (cancelled: false)"}));
  EXPECT_EQ(world->summary().held_timers, 1U);
}

TEST(SyntheticWorldTest, AStoppedSessionRootExitsAtTheNextSettle) {
  SyntheticWorld world;
  auto root = world.register_root(
      pd::SessionRootRegistration{hc::ids::SessionId{1}, hc::ids::SessionTaskLease{7}, std::nullopt});
  world.settle();
  EXPECT_EQ(world.exit_report(), (std::vector<std::string>{"held session root SessionTaskLease(7)"}));
  root.stop.set();
  world.settle();
  EXPECT_EQ(root.root_exit.join().kind, pd::Joined<pd::Exited>::Kind::Outcome);
  EXPECT_EQ(root.monitor_exit.join().kind, pd::Joined<pd::Exited>::Kind::Outcome);
  EXPECT_EQ(world.summary().held_roots, 0U);
}

TEST(SyntheticWorldTest, AHeldChainWhoseWindowIsGoneTerminatesOnce) {
  auto sight = std::make_shared<WindowSight>(WindowSight{WindowSight::Kind::OffScreen});
  SyntheticWorld world([sight](std::uint64_t) { return *sight; });
  auto wake = std::make_shared<hc::handles::RuntimeWake>();
  auto mailbox = std::make_shared<hc::handles::SourceMailbox>(hc::ids::NotificationSourceId{40}, wake);
  mailbox->bind_chain(StreamId{2}, hc::ids::Generation{1}, hc::ids::ChainLease{9});
  auto sink = std::make_shared<hc::handles::ChainNotificationSink>(hc::handles::IngressGates::open(), mailbox,
                                                                   std::make_shared<hc::handles::EpisodeAllocator>(1));
  pd::ChainStartRequest request;
  request.ids.sid = StreamId{2};
  request.source = hc::model::stream::SourceSel::window(77);
  auto chain = world.start_chain(request, sink);

  world.settle();
  world.settle();  // still off screen: no second pause
  *sight = WindowSight{WindowSight::Kind::Gone};
  world.settle();
  world.settle();
  const auto notes = world.transitions();
  ASSERT_EQ(notes.size(), 2U);
  EXPECT_EQ(notes[0].second, "paused");
  EXPECT_EQ(notes[1].second, "terminated: WindowGone");
  EXPECT_EQ(notes[1].first, hc::ids::ChainLease{9});
  EXPECT_EQ(world.exit_report(),
            (std::vector<std::string>{"held chain ChainLease(9) on sid StreamId(2) at Window(77)"}));
  EXPECT_EQ(world.summary(), (SyntheticSummary{1, 1, 0, 0, 0, 1}));
}

TEST(SyntheticWorldTest, ThePortSetRecordsEveryCallInArrivalOrder) {
  auto world = std::make_shared<SyntheticWorld>();
  auto ports = SyntheticWorld::host_ports(world);
  auto catalog = ports.catalog->enumerate();
  auto stop = ports.chains->stop(hc::ids::ChainLease{3}, StreamId{1});
  auto neutralized = ports.input_lifecycle->neutralize(
      pd::NeutralizeRequest{hc::ids::SessionId{1}, hc::ids::OperationToken{2}, AuthorityEpoch{5}});
  auto retired = ports.input_lifecycle->retire_route(pd::RetireRouteRequest{{StreamId{1}, hc::ids::Generation{4}}, {}});
  EXPECT_EQ(world->calls(), (std::vector<SyntheticCall>{SyntheticCall::Catalog, SyntheticCall::ChainStop,
                                                        SyntheticCall::Neutralize, SyntheticCall::RetireRoute}));
  EXPECT_TRUE(catalog.join().not_yet());
  EXPECT_TRUE(stop.join().not_yet());
  EXPECT_EQ(neutralized.join().outcome->disposition, hc::effect::InputNeutralizationDisposition::Neutralized);
  EXPECT_TRUE(retired.join().not_yet());  // no injector: no route was ever installed
  const auto report = world->exit_report();
  ASSERT_EQ(report.size(), 3U);
  EXPECT_EQ(report[1],
            "unservable RetireRoute: retire route for sid StreamId(1) generation Generation(4): no route was ever "
            "installed");
  EXPECT_EQ(report[2], "held stop of ChainLease(3) on sid StreamId(1)");
}

}  // namespace
}  // namespace tavric_host_control::synthetic_world
