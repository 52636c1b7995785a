#include "host/viewer_control/role_adapter/role_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

#include "host/viewer_control/role_adapter/testing/fakes.h"

namespace tavric_host::role_adapter {
namespace {

namespace rt = platform::runtime;
using tavric_host_control::effect::InputNeutralizationDisposition;
using testing::Answer;
using testing::Journal;
using testing::RecordingExecutor;
using testing::RecordingInput;

RoleSnapshot snap(std::uint64_t session, bool controller, std::uint64_t epoch) {
  return RoleSnapshot{ids::SessionId{session}, controller, ids::AuthorityEpoch{epoch}};
}

constexpr std::uint64_t kFlushEpoch = 999;

// One adapter over recording fakes, with the runtime's side of each
// session's role-snapshot channel. Built inside the runtime.
struct Rig {
  explicit Rig(bool physical = true)
      : journal(std::make_shared<Journal>()),
        input(std::make_shared<RecordingInput>(journal)),
        adapter(RoleAdapter::compose(std::make_shared<RecordingExecutor>(journal), input, physical)) {}

  RoleReceiver add(std::uint64_t session, bool controller, std::uint64_t epoch, std::uint64_t identity = 40) {
    auto [tx, rx] = rt::watch::channel<std::optional<RoleSnapshot>>(snap(session, controller, epoch));
    lanes.insert_or_assign(session, std::move(tx));
    return adapter.register_session(ids::SessionId{session}, identity, snap(session, controller, epoch), std::move(rx));
  }

  // Every step sent before this one has been served when it answers.
  rt::Task<void> flush() {
    auto task = adapter.recover(pd::RecoverRequest{ids::AuthorityEpoch{kFlushEpoch}, nullptr});
    (void)co_await Answer<pd::InputRecoveryOutcome>(task);
  }

  // The loop serves a finished lifetime and a queued step in random order:
  // flush until the session is gone (bounded).
  rt::Task<void> until_retired(std::uint64_t session) {
    for (int i = 0; i < 64 && adapter.session(ids::SessionId{session}); ++i) co_await flush();
  }

  rt::Task<std::optional<pd::InputNeutralizationOutcome>> neutralize(std::uint64_t session, std::uint64_t epoch) {
    auto task = adapter.neutralize(
        pd::NeutralizeRequest{ids::SessionId{session}, ids::OperationToken{epoch}, ids::AuthorityEpoch{epoch}});
    co_return co_await Answer<pd::InputNeutralizationOutcome>(task);
  }

  // The journal without the flushes.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& line : journal->lines()) {
      if (line != "recovered @" + std::to_string(kFlushEpoch)) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<Journal> journal;
  std::shared_ptr<RecordingInput> input;
  RoleAdapter adapter;
  std::map<std::uint64_t, rt::watch::Sender<std::optional<RoleSnapshot>>> lanes;
};

RoleState seen(const RoleReceiver& role) { return *role.borrow(); }

class RoleAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  std::vector<std::string> logged() const { return log_->lines(); }

  rt::Runtime runtime_ = rt::Runtime::virtual_time();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(RoleAdapterTest, ADemotionWaitsForTheNeutralisationAndIsShownBeforeItIsReported) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig;
    RoleReceiver role = rig.add(1, true, 3);
    rig.input->watch = role;
    EXPECT_EQ(seen(role), (RoleState{Role::controller, 3}));

    rig.adapter.lane(snap(1, false, 4));
    co_await rig.flush();
    EXPECT_EQ(seen(role), (RoleState{Role::controller, 3})) << "a demotion is not shown before the release";
    EXPECT_EQ(rig.adapter.held_demotions(), std::vector<RoleSnapshot>{snap(1, false, 4)});

    auto outcome = co_await rig.neutralize(1, 4);
    EXPECT_TRUE(outcome && outcome->disposition == InputNeutralizationDisposition::Neutralized);
    EXPECT_EQ(seen(role), (RoleState{Role::rider, 4}));
    EXPECT_TRUE(rig.adapter.held_demotions().empty());
    EXPECT_EQ(rig.calls(),
              (std::vector<std::string>{"execute_with_release pads(40) @4", "release_for_handoff @4",
                                        "execute none @4 publications 1", "neutralized Neutralized (sees rider @4)"}));
  }());
}

TEST_F(RoleAdapterTest, AFailedReleaseQuarantinesTheSession) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig;
    rig.input->release_ok = false;
    RoleReceiver role = rig.add(1, true, 3);
    rig.adapter.lane(snap(1, false, 4));
    auto outcome = co_await rig.neutralize(1, 4);
    EXPECT_TRUE(outcome && outcome->disposition == InputNeutralizationDisposition::AuthorityQuarantined);
    EXPECT_TRUE(rig.adapter.held_demotions().empty());
    EXPECT_TRUE(rig.adapter.session(ids::SessionId{1})->quarantined);

    rig.adapter.lane(snap(1, true, 5));  // nothing reaches a quarantined session any more
    co_await rig.flush();
    EXPECT_EQ(seen(role), (RoleState{Role::controller, 3}));
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"execute_with_release pads(40) @4", "release_for_handoff @4",
                                                     "quarantine_pads @4", "neutralized AuthorityQuarantined"}));
  }());
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "role adapter: held demotion dropped unpublished session=1 epoch=4 reason=\"quarantine\""});
}

// A promotion is shown at once while a demotion waits; the demotion is then
// older than what the session sees and is never shown.
TEST_F(RoleAdapterTest, APromotionOvertakesAHeldDemotionForGood) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig;
    RoleReceiver role = rig.add(1, true, 3);
    rig.adapter.lane(snap(1, false, 4));
    rig.adapter.lane(snap(1, true, 5));
    co_await rig.flush();
    EXPECT_EQ(seen(role), (RoleState{Role::controller, 5}));
    EXPECT_TRUE(rig.adapter.held_demotions().empty());

    (void)co_await rig.neutralize(1, 4);  // the older hand-off completes late
    EXPECT_EQ(seen(role), (RoleState{Role::controller, 5}));
    EXPECT_FALSE(rig.adapter.session(ids::SessionId{1})->neutralized)
        << "the controller holds input again: its next demotion must wait";

    rig.adapter.lane(snap(1, false, 6));
    co_await rig.flush();
    EXPECT_EQ(seen(role), (RoleState{Role::controller, 5}));
    (void)co_await rig.neutralize(1, 6);
    EXPECT_EQ(seen(role), (RoleState{Role::rider, 6}));
  }());
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "role adapter: held demotion dropped unpublished session=1 epoch=4 reason=\"superseded\""});
}

TEST_F(RoleAdapterTest, WhatALaneSnapshotShows) {
  struct Case {
    std::string name;
    bool controller_at_registration;
    std::vector<RoleSnapshot> lanes;
    RoleState shown;
    std::size_t held;
  };
  const std::vector<Case> cases = {
      {"the same role and epoch again publishes nothing", true, {snap(1, true, 3)}, {Role::controller, 3}, 0},
      {"a rider starts neutralised: its demotion shows at once", false, {snap(1, false, 4)}, {Role::rider, 4}, 0},
      {"a promoted rider holds input again", false, {snap(1, true, 4), snap(1, false, 5)}, {Role::controller, 4}, 1},
      {"a promotion shows at once", false, {snap(1, true, 4)}, {Role::controller, 4}, 0},
      {"another session's snapshot is not this one's", true, {snap(2, false, 4)}, {Role::controller, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.block_on([&]() -> rt::Task<void> {
      Rig rig;
      RoleReceiver role = rig.add(1, c.controller_at_registration, 3);
      (void)role.borrow_and_update();
      for (const RoleSnapshot& s : c.lanes) rig.adapter.lane(s);
      co_await rig.flush();
      EXPECT_EQ(seen(role), c.shown);
      EXPECT_EQ(rig.adapter.held_demotions().size(), c.held);
      if (c.lanes.size() == 1 && c.lanes[0] == snap(1, true, 3)) {
        EXPECT_FALSE(role.has_changed().value()) << "a duplicate must not wake the session";
      }
    }());
  }
}

TEST_F(RoleAdapterTest, ANeutralisationOfAnUnregisteredSessionQuarantines) {
  struct Case {
    bool physical;
    std::string quarantine;
  };
  for (const Case& c : {Case{true, "quarantine_pads @7"}, Case{false, "quarantine_input_authority @7"}}) {
    SCOPED_TRACE(c.quarantine);
    runtime_.block_on([&]() -> rt::Task<void> {
      Rig rig(c.physical);
      auto outcome = co_await rig.neutralize(9, 7);
      EXPECT_TRUE(outcome && outcome->disposition == InputNeutralizationDisposition::AuthorityQuarantined);
      EXPECT_EQ(rig.calls(), (std::vector<std::string>{c.quarantine, "neutralized AuthorityQuarantined"}));
    }());
  }
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "role adapter: neutralization names a session never registered — no outgoing identity; input authority is "
            "QUARANTINED at this epoch (D-107) session=9 epoch=7");
}

TEST_F(RoleAdapterTest, ASyntheticNeutralisationAlwaysReleases) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig(false);
    rig.input->release_ok = false;  // never asked: nothing physical holds input
    RoleReceiver role = rig.add(1, true, 3);
    rig.adapter.lane(snap(1, false, 4));
    auto outcome = co_await rig.neutralize(1, 4);
    EXPECT_TRUE(outcome && outcome->disposition == InputNeutralizationDisposition::Neutralized);
    EXPECT_EQ(seen(role), (RoleState{Role::rider, 4}));
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"execute pads(40) @4 publications 0",
                                                     "execute none @4 publications 1", "neutralized Neutralized"}));
  }());
}

TEST_F(RoleAdapterTest, RouteReconciliationAdoptsTheGenerationOnlyForATransfer) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> controller;
    std::optional<std::uint64_t> transfer;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"controller and transfer", 1, 8, {"execute adopt @6 publications 0", "apply_routes r2"}},
      {"no controller", std::nullopt, 8, {"apply_routes r2"}},
      {"no transfer token", 1, std::nullopt, {"apply_routes r2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.block_on([&]() -> rt::Task<void> {
      Rig rig;
      pd::ReconcileInputRoutesRequest request;
      if (c.controller) request.controller = ids::SessionId{*c.controller};
      if (c.transfer) request.transfer = ids::OperationToken{*c.transfer};
      request.revision = ids::InputRouteRevision{2};
      request.authority_epoch = ids::AuthorityEpoch{6};
      auto task = rig.adapter.reconcile(std::move(request));
      auto outcome = co_await Answer<pd::InputRoutesOutcome>(task);
      EXPECT_TRUE(outcome && outcome->revision == ids::InputRouteRevision{2});
      EXPECT_EQ(rig.calls(), c.calls);
    }());
  }
}

// Recovery takes its turn behind the steps sent before it; route retirement
// does not wait for them.
TEST_F(RoleAdapterTest, RecoveryKeepsStepOrderAndRetirementBypassesIt) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig;
    (void)rig.add(1, true, 3);
    auto neutralize = rig.adapter.neutralize(
        pd::NeutralizeRequest{ids::SessionId{1}, ids::OperationToken{1}, ids::AuthorityEpoch{4}});
    auto recover = rig.adapter.recover(pd::RecoverRequest{ids::AuthorityEpoch{5}, nullptr});
    auto retire = rig.adapter.retire_route(
        pd::RetireRouteRequest{{ids::StreamId{2}, ids::Generation{1}}, ids::AuthorityEpoch{5}});
    (void)co_await Answer<pd::InputRecoveryOutcome>(recover);
    auto retired = co_await Answer<pd::InputRouteRetirementOutcome>(retire);
    auto neutralized = co_await Answer<pd::InputNeutralizationOutcome>(neutralize);
    EXPECT_TRUE(retired);
    EXPECT_TRUE(neutralized);
    EXPECT_EQ(rig.calls(),
              (std::vector<std::string>{"retire_route sid 2", "execute_with_release pads(40) @4",
                                        "release_for_handoff @4", "neutralized Neutralized", "recovered @5"}));
  }());
}

TEST_F(RoleAdapterTest, ClosingAPublicationAndRetiringTheSession) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig;
    RoleReceiver role = rig.add(1, true, 3);
    rig.adapter.lane(snap(1, false, 4));
    co_await rig.flush();

    rig.adapter.close_publication(ids::SessionId{1});
    EXPECT_TRUE(rig.adapter.held_demotions().empty());
    EXPECT_FALSE(role.has_changed().has_value()) << "the role channel is closed";
    auto kept = rig.adapter.session(ids::SessionId{1});
    EXPECT_TRUE(kept && !kept->has_publisher) << "the entry stays until the session's lanes are dropped";
    rig.adapter.close_publication(ids::SessionId{1});  // again: nothing changes
    EXPECT_EQ(rig.adapter.session(ids::SessionId{1}), kept);

    rig.adapter.lane(snap(1, false, 4));  // held again? no: the publication is closed
    co_await rig.flush();
    EXPECT_TRUE(rig.adapter.held_demotions().empty());

    rig.lanes.erase(1);  // the runtime drops the session's lanes
    co_await rig.until_retired(1);
    EXPECT_FALSE(rig.adapter.session(ids::SessionId{1}).has_value());
  }());
  EXPECT_EQ(logged(), std::vector<std::string>{"role adapter: held demotion dropped unpublished session=1 epoch=4 "
                                               "reason=\"publication closed\""});
}

// The lanes end while a demotion waits: it is dropped with the retirement.
// The controller's neutralisation that comes after its session is gone still
// releases what it held, under the identity it registered with, and is
// reported like any other: a session that ended is an ordinary ending, not an
// unknown one.
TEST_F(RoleAdapterTest, RetirementDropsAHeldDemotionAndTheLateNeutralisationStillReleases) {
  struct Case {
    std::string name;
    bool physical;
    bool release_ok;
    InputNeutralizationDisposition disposition;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"released",
       true,
       true,
       InputNeutralizationDisposition::Neutralized,
       {"execute_with_release pads(41) @4", "release_for_handoff @4", "neutralized Neutralized"}},
      {"the release fails",
       true,
       false,
       InputNeutralizationDisposition::AuthorityQuarantined,
       {"execute_with_release pads(41) @4", "release_for_handoff @4", "quarantine_pads @4",
        "neutralized AuthorityQuarantined"}},
      {"synthetic",
       false,
       true,
       InputNeutralizationDisposition::Neutralized,
       {"execute pads(41) @4 publications 0", "neutralized Neutralized"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.block_on([&]() -> rt::Task<void> {
      Rig rig(c.physical);
      rig.input->release_ok = c.release_ok;
      (void)rig.add(1, true, 3, /*identity=*/41);
      rig.adapter.lane(snap(1, false, 4));
      co_await rig.flush();
      rig.lanes.erase(1);
      co_await rig.until_retired(1);
      EXPECT_FALSE(rig.adapter.session(ids::SessionId{1}).has_value());
      auto outcome = co_await rig.neutralize(1, 4);
      EXPECT_TRUE(outcome && outcome->disposition == c.disposition);
      EXPECT_EQ(rig.calls(), c.calls);
      EXPECT_FALSE(rig.adapter.session(ids::SessionId{1}).has_value()) << "a retired session is not brought back";
    }());
  }
  const auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "role adapter: held demotion dropped unpublished session=1 epoch=4 reason=\"Actor retirement\"");
  for (const auto& line : lines) EXPECT_EQ(line.find("never registered"), std::string::npos) << line;
}

// The run loop dies on it: every later step is lost to the actor.
TEST_F(RoleAdapterTest, ASecondHeldDemotionIsAPlannerDefect) {
  runtime_.block_on([&]() -> rt::Task<void> {
    Rig rig;
    (void)rig.add(1, true, 3);
    rig.adapter.lane(snap(1, false, 4));
    rig.adapter.lane(snap(1, false, 5));
    auto after = rig.adapter.recover(pd::RecoverRequest{ids::AuthorityEpoch{6}, nullptr});
    auto answered = co_await Answer<pd::InputRecoveryOutcome>(after);
    EXPECT_FALSE(answered) << "lost";
  }());
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "task panicked panic=\"G18 a second held demotion is a consequence-planner defect\""});
}

}  // namespace
}  // namespace tavric_host::role_adapter
