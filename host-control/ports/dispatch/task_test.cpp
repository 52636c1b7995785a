#include "host-control/ports/dispatch/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/runtime/runtime.h"

#include "host-control/ports/dispatch/ports.h"
#include "host-control/ports/dispatch/supervised.h"

namespace tavric_host_control::ports::dispatch {
namespace {

// A waker that counts how often it was woken.
class CountingWake final : public platform::runtime::Wakeable {
 public:
  CountingWake() : Wakeable(1) {}
  void wake() noexcept override { count.fetch_add(1); }
  Waker waker() { return Waker(this); }
  std::atomic<int> count{0};

 protected:
  void destroy_self() noexcept override {}
};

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
  CountingWake wake;
  EXPECT_FALSE(task.handle.poll_ready(wake.waker()));
  { auto worker = std::move(task.completer); }
  EXPECT_EQ(wake.count.load(), 1);
  EXPECT_TRUE(task.handle.poll_ready(wake.waker()));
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
  CountingWake wake;
  EXPECT_TRUE(task.handle.poll_ready(wake.waker()));
  EXPECT_EQ(task.handle.state(), TaskStateKind::Ready);
  EXPECT_EQ(task.handle.join().kind, Joined<QualityReconcileOutcome>::Kind::Outcome);
  EXPECT_TRUE(task.handle.join().lost());
  EXPECT_FALSE(task.handle.poll_ready(wake.waker()));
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
  CountingWake wake;
  ASSERT_FALSE(task.handle.poll_ready(wake.waker()));
  std::thread worker([completer = std::move(task.completer)]() mutable {
    std::move(completer).send(KeyframeOutcome{ids::StreamId{1}, {}, {}, {}, std::nullopt});
  });
  worker.join();
  EXPECT_EQ(wake.count.load(), 1);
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
  std::move(chain.port.readiness)
      .send(ChainStartOutcome{
          ChainStartFailed{model::stream::FailureReason::of(model::stream::FailureReason::Kind::WindowGone)}});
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
  EXPECT_FALSE(session.port.activation.is_set());
  session.runtime.activation.set();
  session.runtime.activation.set();
  EXPECT_TRUE(session.port.activation.is_set());
  EXPECT_FALSE(session.port.stop.is_set()) << "the two signals are independent";

  auto deadline = SupervisedDeadlineTask::make();
  EXPECT_FALSE(deadline.port.cancel.is_cancelled());
  auto rt = platform::runtime::Runtime::virtual_time();
  // The deadline owner waits; the runtime cancels from another task.
  auto waiter = [](DeadlineCancelSignal signal) -> platform::runtime::Task<bool> {
    co_await signal.cancelled();
    co_return signal.is_cancelled();
  };
  auto canceller = [](FlagSender sender) -> platform::runtime::Task<void> {
    co_await platform::runtime::yield_now();
    sender.set();
  };
  auto both = [](platform::runtime::Task<bool> wait,
                 platform::runtime::Task<void> cancel) -> platform::runtime::Task<bool> {
    auto handle = platform::runtime::spawn(std::move(wait));
    co_await std::move(cancel);
    auto joined = co_await handle;
    co_return joined.value();
  };
  EXPECT_TRUE(rt.block_on(both(waiter(deadline.port.cancel), canceller(std::move(deadline.runtime.cancel)))));
  EXPECT_TRUE(deadline.port.cancel.is_cancelled());
  EXPECT_TRUE(rt.block_on(waiter(deadline.port.cancel))) << "waiting after the cancel returns at once";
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
