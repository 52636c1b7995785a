// Admission: handed back when it cannot be delivered, refused at runtime
// when the actor drops it, and a provisional admission whose endpoint is
// taken exactly once.
#include "host-control/handles/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"

#include "host-control/fault/testing.h"

namespace tavric_host_control::handles {
namespace {

namespace rt = platform::runtime;
using AdmitResult = std::expected<ProvisionalAdmission, AdmissionRefusal>;

// Every call builds an equal value, so a test can hand one copy to the handle and compare what
// comes back with a fresh copy. Anything that varies between calls would break those comparisons.
command::VerifiedAdmission verified() {
  return command::VerifiedAdmission{command::ConnectionId{9},
                                    ids::AuthorizationIncarnation{1},
                                    ids::AuthorizationRevision{1},
                                    command::PrincipalKey("alice"),
                                    {},
                                    {}};
}

// Holds both ends of the admission path: the handle under test on one side and, on the other, the
// queue and channel halves an actor would own. The constructor body fills the handle and the queue
// together, because one channel call yields both ends; that is why they are optional.
struct AdmissionFixture {
  AdmissionFixture() {
    auto [tx, rx] = rt::mpsc::channel<AdmissionRequest>(AdmissionHandle::kChannelCapacity);
    handle.emplace(gates, std::move(tx), wake);
    queue.emplace(std::move(rx));
  }

  // What the actor answers an accepted admission with; the test keeps the actor's halves.
  ProvisionalAdmission provisional() {
    auto fence = std::make_shared<SessionIngressFence>(ids::SessionId{1}, ids::SessionTaskLease{1},
                                                       ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
    auto [release_tx, release_rx] = oneshot::channel<Released>();
    auto [reply_tx, reply_rx] = oneshot::channel<outcome::Reply>();
    auto [activation_tx, activation_rx] = oneshot::channel<ActivatedSession>();
    // These halves stay in the fixture so that a test can look at them after the provisional
    // admission is gone. A second call would replace them, so one fixture serves one accepted
    // admission.
    released.emplace(std::move(release_rx));
    activation.emplace(std::move(activation_tx));
    reply.emplace(std::move(reply_tx));
    return ProvisionalAdmission(
        wake, ProvisionalAdmission::Endpoint{
                  SessionRevocationHandle(fence, std::make_shared<TerminalCell>(wake), ids::AuthorizationIncarnation{1},
                                          ids::AuthorizationRevision{1}),
                  std::move(release_tx), WireReplyRoute(ids::ReplyTarget{1}, std::move(reply_rx)),
                  ActivationRoute(std::move(activation_rx))});
  }

  // Shared with the handle and the endpoint, so the count a test reads here includes the wakes
  // they raise.
  std::shared_ptr<RuntimeWake> wake = std::make_shared<RuntimeWake>();
  std::shared_ptr<IngressGates> gates = IngressGates::open();
  std::optional<AdmissionHandle> handle;
  std::optional<rt::mpsc::Receiver<AdmissionRequest>> queue;
  std::optional<oneshot::Receiver<Released>> released;
  std::optional<oneshot::Sender<ActivatedSession>> activation;
  std::optional<oneshot::Sender<outcome::Reply>> reply;
};

// Lets every spawned task of a current-thread runtime run until it waits.
void let_tasks_run(rt::Runtime& runtime) {
  // The yields are bounded: a task that needs more than 64 turns to reach its wait would not be
  // there yet when this returns.
  runtime.block_on([]() -> rt::Task<void> {
    for (int i = 0; i < 64; ++i) co_await rt::yield_now();
  }());
}

// Admits through the handle while the test plays the actor: it takes the
// request and answers it (accept) or seals it unanswered.
AdmitResult answered(rt::Runtime& runtime, AdmissionFixture& f, bool accept) {
  // Spawned instead of blocked on, because the admission waits for an answer that this same
  // function gives further down; blocking here would never end.
  auto admitting = runtime.spawn(f.handle->admit_with_presentation(verified(), std::nullopt, std::any(7)));
  // The spawned task has to run before the queue is read, otherwise try_recv finds no request.
  let_tasks_run(runtime);
  auto request = f.queue->try_recv();
  EXPECT_TRUE(request.has_value());
  EXPECT_EQ(std::any_cast<int>(request->presentation), 7);  // passed through unchanged
  // The producer count must be back to zero while the answer is still owed, so waiting for the
  // actor does not count as producing.
  EXPECT_EQ(f.gates->live_producers(), 0U);
  if (accept) {
    (void)request->reply.send(f.provisional());
  } else {
    auto sealed = std::move(*request).into_sealed_admission();
    EXPECT_EQ(sealed.first, verified());  // the runtime keeps what it will not answer
  }
  // The join handle is passed as a parameter, so it lives in the coroutine frame and not in the
  // lambda object.
  return runtime.block_on([](rt::JoinHandle<AdmitResult> handle) -> rt::Task<AdmitResult> {
    auto joined = co_await handle;
    co_return std::move(*joined);
  }(std::move(admitting)));
}

// The first two cases fail before any answer is needed, so block_on can drive them directly. In
// the third the request reaches the queue and is taken, so the caller gets RefusedAtRuntime and
// not its admission.
TEST(AdmissionTest, UndeliverableAdmissionsComeBackWhole) {
  auto runtime = rt::Runtime::virtual_time();
  AdmissionFixture closed_gates;
  closed_gates.gates->close();
  auto refused = runtime.block_on(closed_gates.handle->admit_with_presentation(verified(), std::nullopt, {}));
  EXPECT_EQ(std::get<NotDelivered>(refused.error()).admission, verified());

  AdmissionFixture closed_channel;
  // The gates are still open here, so the failure comes from the channel, and the producer count
  // checked below must drop back to zero on that path too.
  closed_channel.queue->close();
  auto dropped = runtime.block_on(closed_channel.handle->admit_with_presentation(verified(), std::nullopt, {}));
  EXPECT_EQ(std::get<NotDelivered>(dropped.error()).admission, verified());
  EXPECT_EQ(closed_channel.gates->live_producers(), 0U);

  AdmissionFixture sealed;
  auto at_runtime = answered(runtime, sealed, false);
  EXPECT_TRUE(std::holds_alternative<RefusedAtRuntime>(at_runtime.error()));
}

TEST(AdmissionTest, ReleaseSignalsTheActorOnce) {
  const auto& capture = fault::testing::kPanicsUnwindInTests;
  (void)capture;
  auto runtime = rt::Runtime::virtual_time();
  AdmissionFixture f;
  auto admitted = answered(runtime, f, true);
  ASSERT_TRUE(admitted);
  // Read after the admission has completed, so wakes raised while admitting are left out and the
  // difference of one below belongs to release alone.
  const auto wakes = f.wake->count();
  // Release moves the parts out of the admission, but the admitted object itself lives on, which
  // lets the test try to take the endpoint again.
  auto [revocation, reply, activation] = std::move(*admitted).release();
  EXPECT_TRUE(f.released->try_recv());
  EXPECT_EQ(f.wake->count(), wakes + 1);
  try {
    (void)std::move(*admitted).abandon();
    ADD_FAILURE() << "taking the endpoint twice is fatal";
  } catch (const rt::Panic& panic) {
    // The text is compared exactly, so rewording the panic message fails this test.
    EXPECT_EQ(panic.text(), "the provisional endpoint is consumed exactly once");
  }
  (void)f.activation->send(ActivatedSession{});
  // The activation sender stayed in the fixture, and its value was sent just above, so the wait
  // finds it ready.
  EXPECT_TRUE(runtime.block_on(std::move(activation).activated()));
}

TEST(AdmissionTest, AbandonAndDropLeaveTheReleaseSignalUnsent) {
  auto runtime = rt::Runtime::virtual_time();
  AdmissionFixture abandoning;
  auto admitted = answered(runtime, abandoning, true);
  ASSERT_TRUE(admitted);
  (void)abandoning.activation->send(ActivatedSession{});  // delivered before the abandon: dropped with it
  (void)std::move(*admitted).abandon();
  // The error separates two cases: closed means the sender is gone without having sent, while an
  // empty result would mean a signal could still come.
  auto signal = abandoning.released->try_recv();
  ASSERT_FALSE(signal);
  EXPECT_EQ(signal.error(), oneshot::TryRecvError::closed);

  AdmissionFixture dropping;
  {
    // The inner scope destroys the admission without release or abandon; the actor must then see
    // the same closed signal as after an explicit abandon.
    auto dropped = answered(runtime, dropping, true);
    ASSERT_TRUE(dropped);
  }
  auto dropped_signal = dropping.released->try_recv();
  ASSERT_FALSE(dropped_signal);
  EXPECT_EQ(dropped_signal.error(), oneshot::TryRecvError::closed);
}

}  // namespace
}  // namespace tavric_host_control::handles
