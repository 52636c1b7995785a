// The whole actor on the synthetic port world, in virtual time: viewer
// sessions are admitted through the admission handle, activated, then the
// host shuts down and every admitter and session hears how it ended.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/actor_loop/actor.h"
#include "host-control/facade/clock.h"
#include "host-control/facade/synthetic.h"

namespace tavric_host_control::actor_loop {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using tavric_host::host_control_facade::MonotonicClock;
using tavric_host::host_control_facade::SyntheticWorld;

model::host::BootFacts scenario_boot() { return model::host::BootFacts{std::nullopt, "Main display", 4, true}; }

command::VerifiedAdmission viewer(std::uint64_t incarnation, std::string principal) {
  return command::VerifiedAdmission{command::ConnectionId{incarnation},
                                    ids::AuthorizationIncarnation{incarnation},
                                    ids::AuthorizationRevision{1},
                                    command::PrincipalKey(std::move(principal)),
                                    model::session::PermissionSet{true, true, true, true},
                                    {}};
}

// One admitted viewer as its session task sees it.
struct Admitted {
  std::optional<handles::SessionRevocationHandle> revocation;
  std::optional<outcome::Reply> reply;
  std::optional<handles::ActivatedSession> session;
};

// Admits, releases and waits for the activation, as the listener does.
rt::Task<Admitted> admit(handles::AdmissionHandle admissions, command::VerifiedAdmission admission) {
  Admitted admitted;
  auto provisional = co_await admissions.admit_with_presentation(std::move(admission), std::nullopt, {});
  if (!provisional) {
    ADD_FAILURE() << "the actor answers an admission while it runs";
    co_return admitted;
  }
  auto [revocation, reply, activation] = std::move(*provisional).release();
  admitted.revocation.emplace(std::move(revocation));
  auto activated = co_await std::move(activation).activated();
  if (activated) admitted.session.emplace(std::move(*activated));
  auto answered = co_await std::move(reply).reply();
  if (answered) admitted.reply = std::move(*answered);
  co_return admitted;
}

// What the scenario saw, checked once the runtime has stopped.
struct Seen {
  Admitted first;
  Admitted second;
  std::optional<outcome::publication::HostStatus> status;
  bool latched = false;
  std::optional<handles::ReplyClosed> subscription_answer;
  std::optional<outcome::publication::Subscription> subscription;
  std::uint64_t chain_starts = 0;
  std::optional<handles::RevocationOutcome> revoked;
  std::optional<outcome::publication::HostStatus> status_after_end;
  bool first_open_after_end = false;
  std::optional<handles::IngressState> second_state_after_end;
  std::optional<ActorStatus> halted;
  bool halted_exit = false;
  std::uint64_t offered = 0;
};

TEST(ActorScenarioTest, TwoSessionsAreAdmittedActivatedAndHearTheShutdown) {
  auto runtime = rt::Runtime::virtual_time();
  Seen seen;
  runtime.block_on([](Seen& seen) -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto actor = spawn_host_actor(scenario_boot(), std::make_shared<MonotonicClock>(rt::now()),
                                  SyntheticWorld::host_ports(world));
    // The first viewer finds nobody in control: it is granted input first
    // and activated when its routes are applied; the second joins at once.
    seen.first = co_await admit(actor.admissions(), viewer(11, "alice"));
    seen.second = co_await admit(actor.admissions(), viewer(12, "bob"));
    if (actor.watches) seen.status = *actor.watches->host_status.borrow();

    std::optional<handles::WireReplyRoute> subscribing;
    // The first viewer subscribes to the primary stream: its lanes get the
    // effective subscription (empty until the stream produces); the primary
    // capture chain's start goes to the world, which holds it, so the
    // answer stays owed.
    if (seen.first.session) {
      // Its transport speaks the multistream wire.
      seen.latched =
          (co_await seen.first.session->handle->submit_intent(command::CapabilityLatched{true, 4})).has_value();
      auto route = co_await seen.first.session->handle->submit_request(
          command::SetSubscription{ids::ClientOperationId{"sub-1"}, {0}});
      if (route) subscribing.emplace(std::move(*route));
      co_await rt::sleep(1ms);  // virtual: committed; the answer waits for the stream
      auto lanes = std::any_cast<runtime::LaneReceivers>(seen.first.session->lanes);
      seen.subscription = *lanes.subscriptions.borrow();
    }
    seen.chain_starts = world->summary().chain_starts;

    // The second viewer's authorisation is revoked: its session ends, the
    // first stays live.
    if (seen.second.revocation) {
      seen.revoked = seen.second.revocation->revoke_authorization(ids::AuthorizationRevision{2},
                                                                  model::session::AuthorizationEndReason::GrantRevoked);
    }
    co_await rt::sleep(1ms);  // virtual: the actor serves the end and goes idle
    if (actor.watches) seen.status_after_end = *actor.watches->host_status.borrow();
    if (seen.first.session)
      seen.first_open_after_end = seen.first.session->fence->state() == handles::IngressState::Open;
    if (seen.second.session) seen.second_state_after_end = seen.second.session->fence->state();

    actor.lifecycle.request_shutdown();
    seen.halted = co_await actor.wait();
    ActorExit exit = co_await actor.join();
    seen.halted_exit = std::holds_alternative<HaltedExit>(exit);
    seen.offered = actor.exit->offered();
    // The subscription's answer was still owed: the closed book says so.
    if (subscribing) {
      auto answered = co_await std::move(*subscribing).reply();
      if (!answered) seen.subscription_answer = answered.error();
    }
  }(seen));

  for (auto [admitted, controller] : {std::pair{&seen.first, true}, std::pair{&seen.second, false}}) {
    ASSERT_TRUE(admitted->session.has_value()) << "activated";
    ASSERT_TRUE(admitted->reply.has_value());
    const auto* accepted = std::get_if<outcome::AdmissionAccepted>(&*admitted->reply);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(admitted->session->fence->session(), accepted->session);
    // The session's lanes carry its role; the controller is the first.
    auto lanes = std::any_cast<runtime::LaneReceivers>(admitted->session->lanes);
    const auto role = *lanes.role.borrow();
    ASSERT_TRUE(role.has_value());
    EXPECT_EQ(role->controller, controller);
    // Its fence reads closed once the actor is gone.
    EXPECT_EQ(admitted->session->fence->state(), handles::IngressState::Revoked);
  }
  EXPECT_NE(seen.first.session->fence->session(), seen.second.session->fence->session());
  ASSERT_TRUE(seen.status.has_value());
  EXPECT_EQ(seen.status->live_sessions, 2U);
  EXPECT_TRUE(seen.latched);
  ASSERT_TRUE(seen.subscription.has_value());
  EXPECT_TRUE(seen.subscription->sids.empty());  // effective only once the primary stream produces
  EXPECT_GE(seen.chain_starts, 1U);
  EXPECT_EQ(seen.revoked, handles::RevocationOutcome::FirstCause);
  EXPECT_EQ(seen.second_state_after_end, handles::IngressState::Revoked);
  EXPECT_TRUE(seen.first_open_after_end);
  ASSERT_TRUE(seen.status_after_end.has_value());
  EXPECT_EQ(seen.status_after_end->live_sessions, 1U);
  ASSERT_TRUE(seen.halted.has_value());
  EXPECT_EQ(seen.halted->kind, ActorStatus::Kind::Halted);
  EXPECT_TRUE(seen.halted_exit);
  EXPECT_EQ(seen.offered, 1U);
  EXPECT_TRUE(seen.subscription_answer.has_value());
}

// What a dropped handle leaves for the admitters and sessions.
struct SeenAtAbort {
  Admitted live;
  bool pending_answered = false;
  std::optional<handles::ActivationClosed> pending_activation;
  std::optional<ActorStatus> status;
};

TEST(ActorScenarioTest, DroppingTheHandleClosesEverySessionAndEveryWaitingAdmission) {
  auto runtime = rt::Runtime::virtual_time();
  SeenAtAbort seen;
  runtime.block_on([](SeenAtAbort& seen) -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    std::shared_ptr<ExitCell> cell;
    std::optional<handles::ActivationRoute> waiting;
    {
      auto actor = spawn_host_actor(scenario_boot(), std::make_shared<MonotonicClock>(rt::now()),
                                    SyntheticWorld::host_ports(world));
      cell = actor.exit;
      seen.live = co_await admit(actor.admissions(), viewer(21, "carol"));
      // A second admission is answered but its admitter has not released it yet.
      auto provisional = co_await actor.admissions().admit_with_presentation(viewer(22, "dave"), std::nullopt, {});
      seen.pending_answered = provisional.has_value();
      if (provisional) {
        auto [revocation, reply, activation] = std::move(*provisional).release();
        waiting.emplace(std::move(activation));
      }
    }  // the handle goes: the task is aborted where it stands
    for (;;) {
      auto published = cell->notified();
      published.enable();
      if (auto status = cell->terminal_status()) {
        seen.status = *status;
        break;
      }
      co_await published;
    }
    if (waiting) {
      auto activated = co_await std::move(*waiting).activated();
      if (!activated) seen.pending_activation = activated.error();
    }
  }(seen));

  ASSERT_TRUE(seen.status.has_value());
  EXPECT_EQ(seen.status->kind, ActorStatus::Kind::Unexpected);
  ASSERT_TRUE(seen.live.session.has_value());
  EXPECT_EQ(seen.live.session->fence->state(), handles::IngressState::Revoked);
  EXPECT_TRUE(seen.pending_answered);
  // Released but never served: its activation route closes rather than hangs.
  EXPECT_EQ(seen.pending_activation, handles::ActivationClosed::Refused);
}
}  // namespace
}  // namespace tavric_host_control::actor_loop
