/*
 * Exercises the egress port through its public calls: a test reserves a (root, lease) pair, issues
 * reconcile requests, then looks at the reply handles, the lane mailboxes and the log. The cases
 * cover queue order, the failure answer when no entry is found, refusal of a duplicate
 * reservation, cleanup when a reservation or an unrun coordinator is dropped, and the panic on a
 * second take. Books and ingress gates are built anew with each Port, while the log receiver is
 * global and gets replaced.
 */
#include "host/lanes/egress_adapter/egress_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host-control/handles/fences.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/mailbox.h"
#include "host-control/handles/sinks.h"
#include "host-control/handles/wake.h"
#include "host/lanes/egress_adapter/coordinator.h"
#include "host/lanes/egress_adapter/testing/recording_source.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::egress_adapter {
namespace {

namespace handles = tavric_host_control::handles;
namespace nt = tavric_host_control::notification;
using Outcome = dispatch::EgressReconcileOutcome;

constexpr ids::SessionId kRoot{4};
constexpr ids::SessionTaskLease kLease{2};

// One lane binding whose sink posts into a mailbox the test can read.
struct Lane {
  std::shared_ptr<handles::SourceMailbox> mailbox;
  dispatch::EgressLaneBinding binding;

  // The sink and the returned Lane share one mailbox, so an end reported through the binding
  // becomes visible to the test. Source ids are offset from stream ids: stream 0 gets source 10,
  // stream 2 gets source 12.
  static Lane make(const std::shared_ptr<handles::IngressGates>& gates, std::uint32_t sid) {
    auto box = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{sid + 10},
                                                        std::make_shared<handles::RuntimeWake>());
    // Bound to the same stream, generation and epoch as the lane binding below; keep the two in
    // step.
    box->set_binding(nt::EgressLaneBinding{kRoot, ids::StreamId{sid}, ids::Generation{1}, ids::EgressLaneEpoch{1}});
    return Lane{box,
                {ids::StreamId{sid}, ids::Generation{1}, ids::EgressLaneEpoch{1},
                 std::make_shared<handles::EgressLaneNotificationSink>(gates, box)}};
  }
};

dispatch::ReconcileEgressRequest request(ids::SessionId session, ids::SessionTaskLease lease, std::uint64_t generation,
                                         std::vector<dispatch::EgressLaneBinding> lanes = {}) {
  return {
      session, lease, ids::SubscriptionGeneration{generation}, std::move(lanes), handles::EgressAdmissionFence::empty(),
      nullptr};
}

// Joins a reply that is expected to be settled already and returns its failure reason. A reply
// without an outcome and one that did not fail both give nullopt, so tests that mean a lost reply
// check lost() directly.
std::optional<std::string> failure_of(dispatch::TaskHandle<Outcome>& handle) {
  auto joined = handle.join();
  EXPECT_FALSE(joined.not_yet());
  if (!joined.outcome) return std::nullopt;
  auto* failed = std::get_if<dispatch::EgressFailed>(&*joined.outcome);
  return failed ? std::optional(failed->reason) : std::nullopt;
}

struct Port {
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  std::pair<std::shared_ptr<ProductionEgress>, EgressHandle> pair = ProductionEgress::make();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  // Replaces the global receiver, so a test reads the lines logged since its own Port was built.
  Port() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  ProductionEgress& port() { return *pair.first; }
  EgressHandle& handle() { return pair.second; }
};

TEST(EgressPort, RequestsQueueInIssueOrderUntilTheMediaTaskTakesThem) {
  Port p;
  auto reserved = p.handle().reserve(kRoot, kLease);
  ASSERT_TRUE(reserved);
  auto first = p.port().reconcile(request(kRoot, kLease, 1));
  auto second = p.port().reconcile(request(kRoot, kLease, 2));
  // Still pending: the completer sits in the queue beside its request, and nothing has answered
  // it.
  EXPECT_TRUE(first.join().not_yet());
  auto requests = reserved->take_requests();
  std::vector<std::uint64_t> order;
  while (auto pending = requests.try_recv()) order.push_back(pending->request.generation.value());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2}));
  // The warning belongs to the failure path, so requests that were queued log nothing.
  EXPECT_TRUE(p.log->events().empty());
}

TEST(EgressPort, NoMediaTaskIsAnsweredAndItsBindingsAreKeptUnreported) {
  struct Case {
    std::string name;
    ids::SessionId session;
    ids::SessionTaskLease lease;
    bool released = false;
  };
  const std::vector<Case> cases = {
      {"never reserved", ids::SessionId{9}, kLease},
      {"another lease of the root", kRoot, ids::SessionTaskLease{3}},
      {"media task ended", kRoot, kLease, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh port per case keeps the counts below exact: one unowned binding and one log line.
    Port p;
    auto reserved = p.handle().reserve(kRoot, kLease);
    ASSERT_TRUE(reserved);
    auto requests = reserved->take_requests();
    // Releasing erases the book entry, so this case fails at the lookup just like the never
    // reserved one, even though the receiver is still alive here.
    if (c.released) p.handle().release_media_task(kRoot, kLease);
    auto lane = Lane::make(p.gates, 0);
    auto handle = p.port().reconcile(request(c.session, c.lease, 1, {lane.binding}));
    EXPECT_EQ(failure_of(handle), "no owned media task for this session incarnation");
    EXPECT_EQ(p.port().unowned_bindings(), 1U);
    // The book now holds the binding, and its sink has not been told that the lane ended.
    EXPECT_FALSE(lane.mailbox->has_unreduced_terminal());
    ASSERT_EQ(p.log->lines().size(), 1U);
    EXPECT_NE(p.log->lines()[0].find("egress reconcile failed — session will terminalize"), std::string::npos);
    EXPECT_NE(p.log->lines()[0].find("reason=\"no owned media task for this session incarnation\""), std::string::npos);
  }
}

TEST(EgressPort, OneReservationPerRootAndLease) {
  Port p;
  auto reserved = p.handle().reserve(kRoot, kLease);
  ASSERT_TRUE(reserved);
  auto again = p.handle().reserve(kRoot, kLease);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "media task already attached");
  // The key is the whole pair, so lease 3 is free while lease 2 is held. The temporary reservation
  // drops at the end of this statement and removes its own entry.
  EXPECT_TRUE(p.handle().reserve(kRoot, ids::SessionTaskLease{3}));
}

TEST(EgressPort, UnattachedDropEndsEveryQueuedLaneAndFreesTheRoot) {
  Port p;
  auto a = Lane::make(p.gates, 0);
  auto b = Lane::make(p.gates, 1);
  auto c = Lane::make(p.gates, 2);
  // Held outside the block so the reply handles outlive the reservation and can be joined after it
  // is gone.
  std::optional<dispatch::TaskHandle<Outcome>> first;
  std::optional<dispatch::TaskHandle<Outcome>> second;
  {
    auto reserved = p.handle().reserve(kRoot, kLease);
    ASSERT_TRUE(reserved);
    first.emplace(p.port().reconcile(request(kRoot, kLease, 1, {a.binding, b.binding})));
    second.emplace(p.port().reconcile(request(kRoot, kLease, 2, {c.binding})));
  }
  for (auto* lane : {&a, &b, &c}) EXPECT_TRUE(lane->mailbox->has_unreduced_terminal());
  // Lost rather than failed: the reservation's destructor drops the completers without sending an
  // outcome.
  EXPECT_TRUE(first->join().lost());
  EXPECT_TRUE(second->join().lost());
  // With the entry gone, this request takes the failure path and gets a real answer, unlike the
  // two that were drained.
  auto late = p.port().reconcile(request(kRoot, kLease, 3));
  EXPECT_EQ(failure_of(late), "no owned media task for this session incarnation");
  EXPECT_TRUE(p.handle().reserve(kRoot, kLease));
}

// Forwarders that never start: the coordinator below is never run.
class UnstartedLanes final : public stream_supervisor::ForwarderFactory {
 public:
  platform::runtime::Task<stream_supervisor::Result> start(stream_supervisor::ForwarderStart) override {
    return never_started();
  }

 private:
  static platform::runtime::Task<stream_supervisor::Result> never_started() { co_return stream_supervisor::Result{}; }
};

// A session whose activation fails after attaching drops its coordinator
// unrun: its queued lanes end and the root can be reserved again.
TEST(EgressPort, ACoordinatorDroppedBeforeItsRunEndsEveryQueuedLaneAndFreesTheRoot) {
  Port p;
  auto a = Lane::make(p.gates, 0);
  auto b = Lane::make(p.gates, 1);
  std::optional<dispatch::TaskHandle<Outcome>> first;
  {
    auto reserved = p.handle().reserve(kRoot, kLease);
    ASSERT_TRUE(reserved);
    first.emplace(p.port().reconcile(request(kRoot, kLease, 1, {a.binding, b.binding})));
    // Declared after the reservation, so it is destroyed first when the block ends.
    auto coordinator =
        reserved->attach({std::make_shared<UnstartedLanes>(), std::make_shared<testing::RecordingSource>(),
                          stream_supervisor::StopSignal::create(), feedback::SessionFeedback::create()});
    // Attaching does not free the pair: its book entry is still there, so a second reservation is
    // refused.
    EXPECT_EQ(p.handle().reserve(kRoot, kLease).error(), "media task already attached");
  }
  for (auto* lane : {&a, &b}) EXPECT_TRUE(lane->mailbox->has_unreduced_terminal());
  EXPECT_TRUE(first->join().lost());
  auto late = p.port().reconcile(request(kRoot, kLease, 2));
  EXPECT_EQ(failure_of(late), "no owned media task for this session incarnation");
  EXPECT_TRUE(p.handle().reserve(kRoot, kLease));
}

TEST(EgressPort, SecondAttachmentIsFatal) {
  platform::runtime::testing::PanicCapture capture;
  Port p;
  auto reserved = p.handle().reserve(kRoot, kLease);
  ASSERT_TRUE(reserved);
  // The first take empties the reservation's optional, which is what the second one panics on.
  auto requests = reserved->take_requests();
  EXPECT_THROW((void)reserved->take_requests(), platform::runtime::Panic);
}

}  // namespace
}  // namespace tavric_host::egress_adapter
