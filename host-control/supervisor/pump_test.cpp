// Joining port answers into completions, posting them without ever
// waiting, and applying the decision model's verdicts back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/waker.h"

#include "host-control/supervisor/supervisor.h"

namespace tavric_host_control::supervisor {
namespace {

namespace rq = effect::request;
namespace cm = effect::completion;
using effect::EffectFailureReason;
using model::resources::EffectClass;
using model::resources::EffectRegistration;

// Ports that keep every port half so a test answers, drops or ignores it.
class HeldPorts final : public pd::CatalogPort,
                        public pd::ChainPort,
                        public pd::EgressPort,
                        public pd::InputRoutePort,
                        public pd::InputLifecyclePort,
                        public pd::QualityPolicyPort,
                        public pd::RecoveryPort,
                        public pd::DeadlinePort,
                        public pd::SessionRootPort,
                        public std::enable_shared_from_this<HeldPorts> {
 public:
  pd::HostPorts bundle() {
    auto self = shared_from_this();
    return pd::HostPorts{self, self, self, self, self, self, self, self, self};
  }
  pd::TaskHandle<pd::CatalogOutcome> enumerate() override { return hold(catalogs); }
  pd::ChainTaskRuntime start(pd::ChainStartRequest, std::shared_ptr<handles::ChainNotificationSink>) override {
    auto task = pd::SupervisedChainTask::make();
    chains.emplace_back(std::move(task.port));
    return std::move(task.runtime);
  }
  pd::TaskHandle<pd::RetargetOutcome> retarget(pd::ChainRetargetRequest,
                                               std::shared_ptr<handles::ChainNotificationSink>) override {
    return hold(retargets);
  }
  pd::TaskHandle<pd::ChainStopOutcome> stop(ids::ChainLease, ids::StreamId) override { return hold(stops); }
  pd::TaskHandle<pd::EgressReconcileOutcome> reconcile(pd::ReconcileEgressRequest) override {
    return drop<pd::EgressReconcileOutcome>();
  }
  pd::TaskHandle<pd::InputRoutesOutcome> reconcile(pd::ReconcileInputRoutesRequest) override {
    return hold(input_routes);
  }
  pd::TaskHandle<pd::InputRouteRetirementOutcome> retire_route(pd::RetireRouteRequest) override {
    return drop<pd::InputRouteRetirementOutcome>();
  }
  pd::TaskHandle<pd::InputNeutralizationOutcome> neutralize(pd::NeutralizeRequest) override {
    return drop<pd::InputNeutralizationOutcome>();
  }
  pd::TaskHandle<pd::InputRecoveryOutcome> recover(pd::RecoverRequest) override { return hold(recoveries); }
  pd::TaskHandle<pd::QualityReconcileOutcome> reconcile(pd::QualityReconcileRequest) override {
    return drop<pd::QualityReconcileOutcome>();
  }
  pd::TaskHandle<pd::SecureEpochOutcome> advance_secure_epoch(pd::SecureEpochRequest) override {
    return drop<pd::SecureEpochOutcome>();
  }
  pd::TaskHandle<pd::KeyframeOutcome> request_keyframe(pd::KeyframeRequest) override {
    return drop<pd::KeyframeOutcome>();
  }
  pd::DeadlineTaskRuntime schedule(ids::DeadlineId, ids::Timestamp) override {
    auto task = pd::SupervisedDeadlineTask::make();
    deadlines.emplace_back(std::move(task.port));
    return std::move(task.runtime);
  }
  pd::SessionTaskRuntime register_root(pd::SessionRootRegistration) override {
    auto task = pd::SupervisedSessionTask::make();
    roots.emplace_back(std::move(task.port));
    return std::move(task.runtime);
  }

  std::vector<std::optional<pd::TaskCompleter<pd::CatalogOutcome>>> catalogs;
  std::vector<std::optional<pd::TaskCompleter<pd::RetargetOutcome>>> retargets;
  std::vector<std::optional<pd::TaskCompleter<pd::ChainStopOutcome>>> stops;
  std::vector<std::optional<pd::TaskCompleter<pd::InputRecoveryOutcome>>> recoveries;
  std::vector<std::optional<pd::TaskCompleter<pd::InputRoutesOutcome>>> input_routes;
  std::vector<std::optional<pd::ChainTaskPort>> chains;
  std::vector<std::optional<pd::DeadlineTaskPort>> deadlines;
  std::vector<std::optional<pd::SessionTaskCompleters>> roots;

 private:
  template <typename T>
  pd::TaskHandle<T> hold(std::vector<std::optional<pd::TaskCompleter<T>>>& into) {
    auto made = pd::EffectTask<T>::make();
    into.emplace_back(std::move(made.completer));
    return std::move(made.handle);
  }
  template <typename T>
  pd::TaskHandle<T> drop() {
    return std::move(pd::EffectTask<T>::make().handle);
  }
};

class CountingWake final : public platform::runtime::Wakeable {
 public:
  CountingWake() : Wakeable(1) {}
  void wake() noexcept override { count.fetch_add(1); }
  std::atomic<int> count{0};

 protected:
  void destroy_self() noexcept override {}
};

struct PumpFixture {
  explicit PumpFixture(std::size_t capacity = handles::CompletionSink::kCapacity) {
    auto [tx, rx] = platform::runtime::mpsc::channel<effect::Completion>(capacity);
    completions.emplace(std::move(rx));
    supervisor.emplace(ports->bundle(), handles::CompletionSink(gates, std::move(tx), wake),
                       std::make_shared<handles::InputAdmissionFence>());
  }

  // Takes the budget registration the effect holds, as a reservation would.
  effect::Effect effect(std::uint64_t id, effect::EffectRequest request) {
    const EffectRegistration registration{EffectClass::Optional, id, id};
    budget.pool(EffectClass::Optional).take(id);
    budget.cells().take(id);
    return effect::Effect{ids::EffectId{id}, registration, std::move(request)};
  }
  void dispatch(std::uint64_t id, effect::EffectRequest request) {
    supervisor->register_and_dispatch(effect(id, std::move(request)), NotRequired{},
                                      {DispatchKindTag::HostLifecycle, std::nullopt}, state, fences);
  }
  // A new notification source bound to the chain and armed for episode 5.
  ChainPreparation prepare(ids::NotificationSourceId source, const notification::ChainBinding& chain) {
    auto mailbox = std::make_shared<handles::SourceMailbox>(source, wake);
    mailbox->bind_chain(chain.sid, chain.generation, chain.lease);
    mailbox->arm(ids::ReadinessEpisodeId{5}, handles::ArmKind::Producing, ids::CaptureSourceGeneration{0});
    auto sink = std::make_shared<handles::ChainNotificationSink>(gates, mailbox, episodes);
    return ChainPreparation{mailbox, source, chain, ids::ReadinessEpisodeId{5}, sink};
  }
  // A chain start with its prepared source; the port holds its halves.
  void start_chain(std::uint64_t id, ids::ChainLease lease, ids::NotificationSourceId source) {
    const ids::StreamId sid{static_cast<std::uint32_t>(id)};
    const rq::StartChain start{std::nullopt, ids::OperationToken{id}, sid, ids::Generation{1}, {}, "", {}, {}, {}};
    supervisor->register_and_dispatch(effect(id, start), prepare(source, {sid, ids::Generation{1}, lease}),
                                      {DispatchKindTag::HostLifecycle, std::nullopt}, state, fences);
  }
  std::vector<effect::Completion> received() {
    std::vector<effect::Completion> out;
    while (auto completion = completions->try_recv()) out.push_back(std::move(*completion));
    return out;
  }
  static std::vector<std::uint64_t> ids_of(const std::vector<effect::Completion>& completions) {
    std::vector<std::uint64_t> out;
    out.reserve(completions.size());
    for (const auto& completion : completions) out.push_back(effect::effect_of(completion).value());
    return out;
  }

  std::shared_ptr<handles::RuntimeWake> wake = std::make_shared<handles::RuntimeWake>();
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  std::shared_ptr<handles::EpisodeAllocator> episodes = std::make_shared<handles::EpisodeAllocator>(1);
  std::shared_ptr<HeldPorts> ports = std::make_shared<HeldPorts>();
  std::optional<platform::runtime::mpsc::Receiver<effect::Completion>> completions;
  std::optional<EffectSupervisor> supervisor;
  model::resources::EffectBudget budget;
  model::host::HostState state{model::host::BootFacts{}};
  IngressFences fences;
};

const rq::StopChain kStop{ids::StreamId{4}, ids::ChainLease{8}};
const rq::ScheduleDeadline kDeadline{ids::DeadlineId{3}, ids::Timestamp{100},
                                     effect::owner::HostStop{ids::OperationToken{1}, ids::StopEpoch{1}}};

TEST(PumpTest, AnsweredTasksBecomeCompletionsPostedInEffectIdOrder) {
  PumpFixture f;
  f.dispatch(3, rq::EnumerateCatalog{ids::SessionId{1}, ids::OperationToken{7}});
  f.dispatch(1, rq::EnumerateCatalog{ids::SessionId{1}, ids::OperationToken{5}});
  EXPECT_FALSE(f.supervisor->pump());  // nothing answered yet
  std::move(*f.ports->catalogs[0]).send(pd::CatalogOutcome{});
  std::move(*f.ports->catalogs[1]).send(pd::CatalogOutcome{});
  EXPECT_TRUE(f.supervisor->pump());
  const auto got = f.received();
  EXPECT_EQ(PumpFixture::ids_of(got), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(std::get<cm::CatalogReady>(got[0]).operation, ids::OperationToken{5});
  // Posted completions stay Joined until the decision model settles them.
  EXPECT_EQ(f.supervisor->effects().at(ids::EffectId{1}).status, EffectStatus::Joined);
}

TEST(PumpTest, AFullChannelHoldsCompletionsAndOffersThemAgainInOrder) {
  PumpFixture f(1);
  for (std::uint64_t id = 1; id <= 3; ++id) f.dispatch(id, kStop);
  for (auto& stop : f.ports->stops) std::move(*stop).send(pd::ChainStopOutcome{ids::ChainLease{8}});
  EXPECT_TRUE(f.supervisor->pump());
  EXPECT_EQ(PumpFixture::ids_of(f.received()), (std::vector<std::uint64_t>{1}));
  // The channel has room for one again: the next pump posts the next in order.
  EXPECT_TRUE(f.supervisor->pump());
  EXPECT_EQ(PumpFixture::ids_of(f.received()), (std::vector<std::uint64_t>{2}));
  (void)f.supervisor->pump();
  EXPECT_FALSE(f.supervisor->pump());  // the last one is already in the channel
  EXPECT_EQ(PumpFixture::ids_of(f.received()), (std::vector<std::uint64_t>{3}));
}

// How a task ends decides the completion: lost tasks never vanish silently.
TEST(PumpTest, EveryEndOfATaskBecomesItsCompletion) {
  struct Case {
    const char* name;
    std::function<void(PumpFixture&)> run;
    std::optional<EffectFailureReason> failure;
    std::size_t kind;  // the Completion alternative
  };
  const std::vector<Case> cases = {
      {"deadline completer dropped", [](PumpFixture& f) { f.ports->deadlines[0].reset(); },
       EffectFailureReason::DeadlineUnavailable, 16},
      {"deadline elapsed",
       [](PumpFixture& f) { std::move(f.ports->deadlines[0]->outcome).send(pd::DeadlineOutcome::Elapsed); },
       std::nullopt, 14},
      {"deadline cancelled",
       [](PumpFixture& f) { std::move(f.ports->deadlines[0]->outcome).send(pd::DeadlineOutcome::Cancelled); },
       std::nullopt, 15},
      {"stop for another lease",
       [](PumpFixture& f) { std::move(*f.ports->stops[0]).send(pd::ChainStopOutcome{ids::ChainLease{99}}); },
       EffectFailureReason::PortContractViolation, 16},
      {"stop completer dropped", [](PumpFixture& f) { f.ports->stops[0].reset(); }, EffectFailureReason::TaskPanicked,
       16},
      {"recovery superseded",
       [](PumpFixture& f) {
         std::move(*f.ports->recoveries[0]).send(pd::InputRecoveryOutcome{{}, true});
       },
       EffectFailureReason::InputAuthoritySuperseded, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture f;
    f.dispatch(1, kDeadline);
    f.dispatch(2, kStop);
    f.dispatch(3, rq::RecoverInputAuthority{});
    c.run(f);
    (void)f.supervisor->pump();
    const auto got = f.received();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].index(), c.kind);
    if (c.failure) {
      EXPECT_EQ(std::get<cm::EffectFailed>(got[0]).reason, *c.failure);
    }
  }
}

// A port's answer must be for what the effect asked: the routes' revision
// and authority epoch, the chain's lease. Any other answer breaks the port's
// contract and is never taken for the one asked.
TEST(PumpTest, AnAnswerForAnotherRevisionEpochOrLeaseBreaksThePortsContract) {
  struct Case {
    const char* name;
    std::function<void(PumpFixture&)> dispatch_and_answer;
    std::size_t kind;  // the Completion alternative when the answer fits
    bool fits;
  };
  const rq::ReconcileInputRoutes routes{
      true, std::nullopt, ids::SessionId{1}, ids::InputRouteRevision{2}, ids::AuthorityEpoch{4}, {}};
  auto routes_answer = [routes](std::uint64_t revision, std::uint64_t epoch) {
    return [routes, revision, epoch](PumpFixture& f) {
      f.dispatch(1, routes);
      std::move(*f.ports->input_routes.at(0))
          .send(pd::InputRoutesOutcome{ids::InputRouteRevision{revision}, ids::AuthorityEpoch{epoch}});
    };
  };
  auto chain_answer = [](std::uint64_t lease) {
    return [lease](PumpFixture& f) {
      f.start_chain(1, ids::ChainLease{9}, ids::NotificationSourceId{40});
      std::move(f.ports->chains.at(0)->readiness)
          .send(pd::ChainStarted{ids::ChainLease{lease}, model::stream::SourceSel::display(1),
                                 model::stream::ChainActivity::running(), ids::ReadinessEpisodeId{5}});
    };
  };
  const std::size_t routes_applied = effect::Completion(cm::InputRoutesApplied{}).index();
  const std::size_t chain_started = effect::Completion(cm::ChainStarted{}).index();
  const Case cases[] = {
      {"routes, as asked", routes_answer(2, 4), routes_applied, true},
      {"routes, another revision", routes_answer(3, 4), routes_applied, false},
      {"routes, another authority epoch", routes_answer(2, 5), routes_applied, false},
      {"chain started, its lease", chain_answer(9), chain_started, true},
      {"chain started, another lease", chain_answer(8), chain_started, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture f;
    c.dispatch_and_answer(f);
    (void)f.supervisor->pump();
    const auto got = f.received();
    ASSERT_EQ(got.size(), 1U);
    if (c.fits) {
      EXPECT_EQ(got[0].index(), c.kind);
    } else {
      ASSERT_TRUE(std::holds_alternative<cm::EffectFailed>(got[0]));
      EXPECT_EQ(std::get<cm::EffectFailed>(got[0]).reason, EffectFailureReason::PortContractViolation);
    }
  }
}

TEST(PumpTest, TheWaitHoldsTheWakerOfEveryPendingTask) {
  CountingWake wake;  // outlives the tasks that hold it
  PumpFixture f;
  f.dispatch(1, kStop);
  f.dispatch(2, kDeadline);
  EXPECT_FALSE(f.supervisor->poll_completion_ready(platform::runtime::Waker(&wake)));
  std::move(f.ports->deadlines[0]->outcome).send(pd::DeadlineOutcome::Elapsed);
  EXPECT_EQ(wake.count.load(), 1);  // the second task's answer woke the actor without any producer
  EXPECT_TRUE(f.supervisor->poll_completion_ready(platform::runtime::Waker(&wake)));
}

TEST(PumpTest, AChainLivesOnAfterTransferUntilFinishedAndJoined) {
  PumpFixture f;
  f.start_chain(1, ids::ChainLease{9}, ids::NotificationSourceId{40});
  std::move(f.ports->chains[0]->readiness)
      .send(pd::ChainStarted{ids::ChainLease{9}, model::stream::SourceSel::display(1),
                             model::stream::ChainActivity::running(), ids::ReadinessEpisodeId{5}});
  (void)f.supervisor->pump();
  ASSERT_EQ(f.received().size(), 1U);

  // A transfer naming another lease does not qualify and leaves the record.
  EXPECT_FALSE(
      f.supervisor->consume_result(ids::EffectId{1}, SettlementKind::TransferChain, ids::ChainLease{8}, f.budget));
  EXPECT_EQ(f.supervisor->effects().count(ids::EffectId{1}), 1U);
  EXPECT_TRUE(
      f.supervisor->consume_result(ids::EffectId{1}, SettlementKind::TransferChain, ids::ChainLease{9}, f.budget));
  ASSERT_EQ(f.supervisor->physical_chains().size(), 1U);
  EXPECT_FALSE(f.budget.cells().is_taken(1));                     // only the cell came back
  EXPECT_TRUE(f.budget.pool(EffectClass::Optional).is_taken(1));  // the chain keeps its slot

  // Actor-finished and worker exited, but a retarget of its lease is in flight.
  f.supervisor->apply_directives({effect::directive::ReleaseChain{ids::ChainLease{9}}});
  std::move(f.ports->chains[0]->worker).exited();
  EXPECT_TRUE(f.supervisor->pump());
  const rq::RetargetChain retarget{std::nullopt,
                                   ids::StreamId{1},
                                   ids::Generation{1},
                                   ids::Generation{2},
                                   model::stream::SourceSel::display(2),
                                   "",
                                   ids::ChainLease{9},
                                   ids::OperationToken{2},
                                   {},
                                   {}};
  f.supervisor->register_and_dispatch(
      f.effect(2, retarget),
      f.prepare(ids::NotificationSourceId{41}, {ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{10}}),
      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  EXPECT_TRUE(f.supervisor->retire_settled_chains(f.budget).empty());
  pd::RetargetOutcome refused;
  refused.to_generation = ids::Generation{2};
  std::move(*f.ports->retargets[0]).send(refused);
  (void)f.supervisor->pump();
  EXPECT_TRUE(f.supervisor->consume_result(ids::EffectId{2}, SettlementKind::Return, std::nullopt, f.budget));
  EXPECT_EQ(f.supervisor->retire_settled_chains(f.budget),
            (std::vector<RetiredChain>{{ids::ChainLease{9}, ids::NotificationSourceId{40}}}));
  EXPECT_FALSE(f.budget.pool(EffectClass::Optional).is_taken(1));
}

TEST(PumpTest, AVanishedChainWorkerIsReportedLostOnce) {
  PumpFixture f;
  f.start_chain(1, ids::ChainLease{9}, ids::NotificationSourceId{40});
  std::move(f.ports->chains[0]->readiness)
      .send(pd::ChainStarted{ids::ChainLease{9}, model::stream::SourceSel::display(1),
                             model::stream::ChainActivity::running(), ids::ReadinessEpisodeId{5}});
  (void)f.supervisor->pump();
  ASSERT_TRUE(
      f.supervisor->consume_result(ids::EffectId{1}, SettlementKind::TransferChain, ids::ChainLease{9}, f.budget));
  f.ports->chains[0].reset();  // the worker ends without saying so
  EXPECT_TRUE(f.supervisor->pump());
  EXPECT_FALSE(f.supervisor->pump());
  const auto lost = f.supervisor->take_notifications();
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(lost[0].source, ids::NotificationSourceId{40});
  EXPECT_TRUE(std::holds_alternative<notification::NotificationSourceLost>(lost[0].notification));
}

TEST(PumpTest, ASessionRootIsRemovableOnlyOnceJoined) {
  PumpFixture f;
  auto root = pd::SupervisedSessionTask::make();
  f.supervisor->adopt_session_task(ids::SessionTaskLease{7}, std::move(root.runtime), ids::NotificationSourceId{50});
  f.supervisor->apply_directives({effect::directive::ActivateSessionTask{ids::SessionTaskLease{7}}});
  EXPECT_TRUE(root.port.activation.is_set());
  EXPECT_EQ(f.supervisor->remove_joined_session(ids::SessionTaskLease{7}).kind, SessionRemovalKind::NotRemovable);

  f.supervisor->apply_directives({effect::directive::StopSessionTask{ids::SessionTaskLease{7}}});
  EXPECT_TRUE(root.port.stop.is_set());
  std::move(root.port.root).exited();
  std::move(root.port.monitor).exited();
  EXPECT_TRUE(f.supervisor->pump());
  EXPECT_EQ(f.supervisor->take_joined_sessions(), (std::vector<ids::SessionTaskLease>{ids::SessionTaskLease{7}}));
  const auto exited = f.supervisor->take_notifications();
  ASSERT_EQ(exited.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<notification::SessionTaskExited>(exited[0].notification));
  const auto removed = f.supervisor->remove_joined_session(ids::SessionTaskLease{7});
  EXPECT_EQ(removed.kind, SessionRemovalKind::RemovedWithSource);
  EXPECT_EQ(removed.source, ids::NotificationSourceId{50});
}

TEST(PumpTest, ARootNeverAcceptedIsStoppedAndReleasedOnceItEnds) {
  PumpFixture f;
  auto root = pd::SupervisedSessionTask::make();
  f.supervisor->adopt_session_task(ids::SessionTaskLease{7}, std::move(root.runtime), std::nullopt);
  EXPECT_EQ(f.supervisor->release_pre_accept(ids::SessionTaskLease{7}).kind, SessionRemovalKind::StillRunning);
  EXPECT_TRUE(root.port.stop.is_set());
  std::move(root.port.root).exited();
  std::move(root.port.monitor).exited();
  EXPECT_EQ(f.supervisor->release_pre_accept(ids::SessionTaskLease{7}).kind, SessionRemovalKind::RemovedWithoutSource);
  EXPECT_EQ(f.supervisor->release_pre_accept(ids::SessionTaskLease{7}).kind, SessionRemovalKind::NotRemovable);
}

TEST(PumpTest, CancellingADeadlineSignalsItsTaskOnce) {
  PumpFixture f;
  f.dispatch(1, kDeadline);
  const auto& cancel = f.ports->deadlines[0]->cancel;
  EXPECT_FALSE(cancel.is_cancelled());
  f.supervisor->apply_directives(
      {effect::directive::CancelDeadline{ids::DeadlineId{3}}, effect::directive::CancelDeadline{ids::DeadlineId{404}}});
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_TRUE(f.supervisor->deadlines().at(ids::DeadlineId{3}).cancelled);
}

TEST(PumpTest, CooperativeStopTellsEveryRunningTask) {
  PumpFixture idle;
  EXPECT_EQ(idle.supervisor->signal_cooperative_stop(), CooperativeStopCounts{});

  PumpFixture f;
  f.dispatch(1, kStop);
  f.dispatch(2, kDeadline);
  f.dispatch(3, rq::RecoverInputAuthority{});
  auto root = pd::SupervisedSessionTask::make();
  f.supervisor->adopt_session_task(ids::SessionTaskLease{7}, std::move(root.runtime), std::nullopt);
  EXPECT_EQ(f.supervisor->signal_cooperative_stop(), (CooperativeStopCounts{1, 2, 0, 1, 1}));
  EXPECT_TRUE(f.ports->stops[0]->stop().is_stopped());
  EXPECT_TRUE(f.ports->deadlines[0]->cancel.is_cancelled());
  EXPECT_TRUE(root.port.stop.is_set());
  EXPECT_EQ(f.supervisor->close_input_recovery_commits(), 0U);  // already closed
}

TEST(PumpTest, ARecoveryIsAcceptedOnlyByItsOwnSettlement) {
  PumpFixture f;
  f.dispatch(1, rq::RecoverInputAuthority{});
  std::move(*f.ports->recoveries[0]).send(pd::InputRecoveryOutcome{});
  (void)f.supervisor->pump();
  const auto check = f.supervisor->effects().at(ids::EffectId{1}).recovery->check();
  EXPECT_FALSE(f.supervisor->consume_result(ids::EffectId{2}, SettlementKind::Return, std::nullopt, f.budget));
  EXPECT_TRUE(f.supervisor->consume_result(ids::EffectId{1}, SettlementKind::InputRecovered, std::nullopt, f.budget));
  EXPECT_EQ(check->state(), handles::RecoveryCommitState::Accepted);
  EXPECT_FALSE(f.budget.cells().is_taken(1));
}

}  // namespace
}  // namespace tavric_host_control::supervisor
