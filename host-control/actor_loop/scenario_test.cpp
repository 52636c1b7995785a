// The whole actor on the synthetic port world, in virtual time: viewer
// sessions are admitted through the admission handle, activated, then the
// host shuts down and every admitter and session hears how it ended.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/actor_loop/actor.h"
#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"

namespace tavric_host_control::actor_loop {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using tavric_host_control::synthetic_world::MonotonicClock;
using tavric_host_control::synthetic_world::SyntheticWorld;

namespace pd = ports::dispatch;

// The capture side of the scenario: a chain start is answered at once (the
// chain runs), and the test makes the primary chain register its source
// when it chooses. Retargets and stops go to the world, which holds them.
class RunningChains final : public pd::ChainPort {
 public:
  explicit RunningChains(std::shared_ptr<SyntheticWorld> world) : world_(std::move(world)) {}

  pd::ChainTaskRuntime start(pd::ChainStartRequest request,
                             std::shared_ptr<handles::ChainNotificationSink> sink) override {
    auto task = pd::SupervisedChainTask::make();
    ids::ChainLease lease;
    if (auto bound = sink->mailbox()->binding()) lease = std::get<notification::ChainBinding>(*bound).lease;
    const auto armed = sink->mailbox()->armed();
    const auto source = request.source.value_or(model::stream::SourceSel::display(0));
    std::move(task.port.readiness)
        .send(pd::ChainStarted{lease, source, model::stream::ChainActivity::running(),
                               armed ? armed->episode : ids::ReadinessEpisodeId{}});
    const std::lock_guard lock(mutex_);
    ++starts_;
    running_.push_back(Running{request.ids.sid, std::move(sink), std::move(task.port.worker)});
    return std::move(task.runtime);
  }
  pd::TaskHandle<pd::RetargetOutcome> retarget(pd::ChainRetargetRequest request,
                                               std::shared_ptr<handles::ChainNotificationSink>) override {
    return world_->retarget_chain(request);
  }
  pd::TaskHandle<pd::ChainStopOutcome> stop(ids::ChainLease lease, ids::StreamId sid) override {
    return world_->stop_chain(lease, sid);
  }

  // The primary chain found its display: true when its sink took the news.
  bool register_primary() {
    const std::lock_guard lock(mutex_);
    for (auto& chain : running_) {
      if (chain.sid == ids::kPrimaryStream) {
        return chain.sink->primary_registered(model::stream::SourceSel::display(0), "Main display").has_value();
      }
    }
    return false;
  }
  std::uint64_t starts() {
    const std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  struct Running {
    ids::StreamId sid;
    std::shared_ptr<handles::ChainNotificationSink> sink;
    pd::WorkerCompleter worker;
  };
  std::shared_ptr<SyntheticWorld> world_;
  std::mutex mutex_;
  std::uint64_t starts_ = 0;
  std::vector<Running> running_;
};

// The viewers' transports: every egress reconcile is applied at once, and
// the lanes' sinks are kept, as a transport keeps them while it runs.
class ConnectedTransports final : public pd::EgressPort {
 public:
  pd::TaskHandle<pd::EgressReconcileOutcome> reconcile(pd::ReconcileEgressRequest request) override {
    auto task = pd::EffectTask<pd::EgressReconcileOutcome>::make();
    pd::EgressApplied applied;
    for (const auto& lane : request.lanes) applied.lanes.push_back({lane.sid, lane.generation, lane.lane_epoch});
    std::move(task.completer).send(std::move(applied));
    const std::lock_guard lock(mutex_);
    ++reconciles_;
    for (auto& lane : request.lanes) lanes_.push_back(std::move(lane));
    return std::move(task.handle);
  }
  std::uint64_t reconciles() {
    const std::lock_guard lock(mutex_);
    return reconciles_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t reconciles_ = 0;
  std::vector<pd::EgressLaneBinding> lanes_;
};

model::host::BootFacts scenario_boot() {
  return model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt};
}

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
  auto provisional = co_await admissions.admit_with_presentation(std::move(admission), std::nullopt, std::any());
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
  std::optional<outcome::Reply> subscription_reply;
  std::optional<outcome::publication::Subscription> subscription;
  std::optional<outcome::publication::Subscription> subscription_while_starting;
  std::optional<outcome::publication::Subscription> subscription_when_live;
  std::uint64_t chain_starts = 0;
  bool registered = false;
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
    auto chains = std::make_shared<RunningChains>(world);
    auto ports = SyntheticWorld::host_ports(world);
    ports.chains = chains;
    ports.egress = std::make_shared<ConnectedTransports>();
    auto actor = spawn_host_actor(scenario_boot(), std::make_shared<MonotonicClock>(rt::now()), std::move(ports));
    // The first viewer finds nobody in control: it is granted input first
    // and activated when its routes are applied; the second joins at once.
    seen.first = co_await admit(actor.admissions(), viewer(11, "alice"));
    seen.second = co_await admit(actor.admissions(), viewer(12, "bob"));
    if (actor.watches) seen.status = *actor.watches->host_status.borrow();

    std::optional<handles::WireReplyRoute> subscribing;
    // The first admission asked for the primary stream: its capture chain
    // starts at once, and the stream goes live when the chain registers its
    // display. Until then the viewers' lanes carry no stream.
    if (seen.first.session) {
      auto lanes = std::any_cast<runtime::LaneReceivers>(seen.first.session->lanes);
      seen.subscription = *lanes.subscriptions.borrow();
      seen.chain_starts = chains->starts();
      // Its transport speaks the multistream wire; it subscribes to the
      // primary stream alone while the stream is still starting, and is
      // answered once the transport applied what can be carried now.
      const command::CapabilityLatched multistream{true, 4};
      seen.latched = (co_await seen.first.session->handle->submit_intent(multistream)).has_value();
      command::SetSubscription primary_only{ids::ClientOperationId{"sub-1"}, {0}};
      auto route = co_await seen.first.session->handle->submit_request(std::move(primary_only));
      if (route) subscribing.emplace(std::move(*route));
      co_await rt::sleep(1ms);  // virtual: committed and reconciled
      seen.subscription_while_starting = *lanes.subscriptions.borrow();
      // The registration is readiness the actor claims from the chain's
      // mailbox once the stream waits for it: the subscribed viewer then
      // receives the stream.
      seen.registered = chains->register_primary();
      co_await rt::sleep(1ms);  // virtual: claimed and committed
      seen.subscription_when_live = *lanes.subscriptions.borrow();
    }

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
    // The subscription was answered while the actor ran, or its closed book says it was not.
    if (subscribing) {
      auto answered = co_await std::move(*subscribing).reply();
      if (answered) {
        seen.subscription_reply = std::move(*answered);
      } else {
        seen.subscription_answer = answered.error();
      }
    }
  }(seen));

  for (auto [admitted, controller] : {std::pair{&seen.first, true}, std::pair{&seen.second, false}}) {
    ASSERT_TRUE(admitted->session.has_value()) << "activated";
    ASSERT_TRUE(admitted->reply.has_value());
    const auto* accepted = std::get_if<outcome::AdmissionAccepted>(&*admitted->reply);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(admitted->session->fence->session(), accepted->session);
    // Its input is fenced by the host's input fence and its own ingress fence.
    ASSERT_TRUE(admitted->session->input.has_value());
    EXPECT_EQ(admitted->session->input->session(), accepted->session);
    EXPECT_NE(admitted->session->input->input_fence(), nullptr);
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
  // Nothing (or nothing yet carrying a stream) until the primary stream is live.
  EXPECT_TRUE(!seen.subscription.has_value() || seen.subscription->sids.empty());
  EXPECT_EQ(seen.chain_starts, 1U);
  // The viewer subscribed after the chain started and before it found its
  // display: nothing is carried until then.
  EXPECT_TRUE(!seen.subscription_while_starting.has_value() || seen.subscription_while_starting->sids.empty());
  EXPECT_TRUE(seen.registered);
  ASSERT_TRUE(seen.subscription_when_live.has_value());
  EXPECT_EQ(seen.subscription_when_live->sids, (std::vector<ids::StreamId>{ids::kPrimaryStream}));
  EXPECT_FALSE(seen.subscription_answer.has_value());
  ASSERT_TRUE(seen.subscription_reply.has_value()) << "the subscription is answered once its stream is live";
  const auto* ack = std::get_if<outcome::StreamAck>(&*seen.subscription_reply);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(ack->op, ids::ClientOperationId{"sub-1"});
  // It reports what was carried when the subscription was taken: nothing yet.
  EXPECT_TRUE(ack->sids.empty());
  EXPECT_EQ(seen.revoked, handles::RevocationOutcome::FirstCause);
  EXPECT_EQ(seen.second_state_after_end, handles::IngressState::Revoked);
  EXPECT_TRUE(seen.first_open_after_end);
  ASSERT_TRUE(seen.status_after_end.has_value());
  EXPECT_EQ(seen.status_after_end->live_sessions, 1U);
  ASSERT_TRUE(seen.halted.has_value());
  EXPECT_EQ(seen.halted->kind, ActorStatus::Kind::Halted);
  EXPECT_TRUE(seen.halted_exit);
  EXPECT_EQ(seen.offered, 1U);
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
      auto provisional =
          co_await actor.admissions().admit_with_presentation(viewer(22, "dave"), std::nullopt, std::any());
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
