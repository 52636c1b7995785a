#include "host-control/ports/dispatch/task.h"

#include <gtest/gtest.h>

#include <thread>

#include "host-control/ports/dispatch/ports.h"
#include "host-control/ports/dispatch/supervised.h"

namespace tavric_host_control::ports::dispatch {
namespace {

TEST(TaskTest, SentThenDroppedIsTheOutcomeNeverLost) {
  auto task = EffectTask<ChainStopOutcome>::make();
  std::move(task.completer).send(ChainStopOutcome{ids::ChainLease{4}});
  { auto gone = std::move(task.completer); }  // dropping after the send changes nothing
  auto joined = task.handle.join();
  ASSERT_EQ(joined.kind, Joined<ChainStopOutcome>::Kind::Outcome);
  EXPECT_EQ(joined.outcome->lease, ids::ChainLease{4});
}

TEST(TaskTest, DroppedUnsentIsLostAndWakesTheActor) {
  auto task = EffectTask<CatalogOutcome>::make();
  int wakes = 0;
  EXPECT_FALSE(task.handle.poll_ready([&] { ++wakes; }));
  { auto worker = std::move(task.completer); }
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(task.handle.poll_ready(nullptr));
  EXPECT_EQ(task.handle.state(), TaskStateKind::Closed);
  EXPECT_TRUE(task.handle.join().lost());
}

TEST(TaskTest, JoinWhileRunningLeavesItRunning) {
  auto task = EffectTask<InputRoutesOutcome>::make();
  EXPECT_TRUE(task.handle.join().not_yet());
  EXPECT_EQ(task.handle.state(), TaskStateKind::Pending);
  std::move(task.completer).send(InputRoutesOutcome{ids::InputRouteRevision{2}, ids::AuthorityEpoch{1}});
  auto joined = task.handle.join();
  ASSERT_EQ(joined.kind, Joined<InputRoutesOutcome>::Kind::Outcome);
  EXPECT_EQ(joined.outcome->revision, ids::InputRouteRevision{2});
}

TEST(TaskTest, JoinedHandleIsLostAndNeverReadyAgain) {
  auto task = EffectTask<QualityReconcileOutcome>::make();
  std::move(task.completer).send({});
  EXPECT_TRUE(task.handle.poll_ready(nullptr));
  EXPECT_EQ(task.handle.state(), TaskStateKind::Ready);
  EXPECT_EQ(task.handle.join().kind, Joined<QualityReconcileOutcome>::Kind::Outcome);
  EXPECT_TRUE(task.handle.join().lost());
  EXPECT_FALSE(task.handle.poll_ready(nullptr));
  EXPECT_EQ(task.handle.state(), TaskStateKind::Joined);
}

TEST(TaskTest, StopRequestIsSeenByTheWorkerWhichMayStillComplete) {
  auto task = EffectTask<EgressReconcileOutcome>::make();
  const StopObservation seen_by_worker = task.completer.stop();
  EXPECT_FALSE(seen_by_worker.is_stopped());
  task.handle.request_stop();
  EXPECT_TRUE(seen_by_worker.is_stopped());
  EXPECT_TRUE(task.completer.stop().is_stopped());
  std::move(task.completer).send(EgressApplied{});
  EXPECT_EQ(task.handle.join().kind, Joined<EgressReconcileOutcome>::Kind::Outcome);
}

TEST(TaskTest, OutcomeSentFromAnotherThreadWakesOnce) {
  auto task = EffectTask<KeyframeOutcome>::make();
  std::atomic<int> wakes{0};
  ASSERT_FALSE(task.handle.poll_ready([&] { wakes.fetch_add(1); }));
  std::thread worker([completer = std::move(task.completer)]() mutable {
    std::move(completer).send(KeyframeOutcome{ids::StreamId{1}, {}, {}, {}, std::nullopt});
  });
  worker.join();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(task.handle.join().outcome->sid, ids::StreamId{1});
}

TEST(TaskTest, ReceiverGoneDiscardsTheOutcome) {
  auto task = EffectTask<SecureEpochOutcome>::make();
  { auto handle = std::move(task.handle); }
  std::move(task.completer).send({});  // nothing to deliver to, nothing breaks
  SUCCEED();
}

TEST(SupervisedTaskTest, ChainReadinessAndWorkerLiveApart) {
  auto chain = SupervisedChainTask::make();
  std::move(chain.port.readiness).send(ChainStartOutcome{ChainStartFailed{model::stream::FailureReason::of(
      model::stream::FailureReason::Kind::WindowGone)}});
  auto ready = chain.runtime.join_readiness();
  ASSERT_EQ(ready.kind, Joined<ChainStartOutcome>::Kind::Outcome);
  EXPECT_TRUE(std::holds_alternative<ChainStartFailed>(*ready.outcome));
  EXPECT_TRUE(chain.runtime.worker_exit.join().not_yet()) << "the worker is joined separately";
  std::move(chain.port.worker).exited();
  EXPECT_EQ(chain.runtime.worker_exit.join().kind, Joined<Exited>::Kind::Outcome);
}

TEST(SupervisedTaskTest, FailedWorkerIsLost) {
  auto session = SupervisedSessionTask::make();
  { auto root = std::move(session.port.root); }
  EXPECT_TRUE(session.runtime.root_exit.join().lost());
  std::move(session.port.monitor).exited();
  EXPECT_EQ(session.runtime.monitor_exit.join().kind, Joined<Exited>::Kind::Outcome);
}

TEST(SupervisedTaskTest, SignalsReachTheirWorkers) {
  auto session = SupervisedSessionTask::make();
  int activations = 0;
  session.port.activation.when_set([&] { ++activations; });
  EXPECT_FALSE(session.port.activation.is_set());
  session.runtime.activation.set();
  session.runtime.activation.set();
  EXPECT_EQ(activations, 1);
  EXPECT_FALSE(session.port.stop.is_set()) << "the two signals are independent";

  auto deadline = SupervisedDeadlineTask::make();
  EXPECT_FALSE(deadline.port.cancel.is_cancelled());
  deadline.runtime.cancel.set();
  EXPECT_TRUE(deadline.port.cancel.is_cancelled());
  int late = 0;
  deadline.port.cancel.cancelled([&] { ++late; });
  EXPECT_EQ(late, 1) << "waiting after the cancel returns at once";
  std::move(deadline.port.outcome).send(DeadlineOutcome::Cancelled);
  EXPECT_EQ(deadline.runtime.join().outcome, DeadlineOutcome::Cancelled);
  EXPECT_EQ(name_of(DeadlineOutcome::Cancelled), "Cancelled");
}

TEST(PortsTest, KeyframeRequestPrintsItsFields) {
  std::ostringstream out;
  out << KeyframeRequest{KeyframeReason::RtcpPli, ids::StreamId{2}, ids::Generation{1}, ids::ChainLease{3},
                         ids::SecureEpoch{4}};
  EXPECT_EQ(out.str(),
            "KeyframeRequest { reason: RtcpPli, sid: StreamId(2), generation: Generation(1), lease: ChainLease(3), "
            "secure_epoch: SecureEpoch(4) }");
}

}  // namespace
}  // namespace tavric_host_control::ports::dispatch
