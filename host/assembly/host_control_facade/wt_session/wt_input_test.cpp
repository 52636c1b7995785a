// A "wt" session's way to the input owner: what the owner accepts of the
// viewer's input counts as the session's activity, what it refuses does not.
#include "host/assembly/host_control_facade/wt_session/internal/wt_input.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/desktop/actor_input/owner.h"
#include "host/desktop/actor_input/testing/rig.h"
#include "platform/runtime/awaitable.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade {
namespace {

namespace rt = platform::runtime;
namespace pd = tavric_host_control::ports::dispatch;
using actor_input::testing::FixedTargets;
using actor_input::testing::msgs;
using actor_input::testing::pmove;
using actor_input::testing::RecordingBackend;
using actor_input::testing::Routes;
using actor_input::testing::Viewer;

// Lets a coroutine await the owner's answer to a route change. The handle is borrowed, so it must
// outlive the await.
class RoutesAnswer : public rt::Awaitable<RoutesAnswer> {
 public:
  explicit RoutesAnswer(pd::TaskHandle<pd::InputRoutesOutcome>& task) : task_(task) {}
  bool poll(const rt::Waker& waker) override { return task_.poll_ready(waker); }
  // Runs once poll has reported ready, so the join finds its outcome.
  std::optional<pd::InputRoutesOutcome> await_resume() { return task_.join().outcome; }

 private:
  pd::TaskHandle<pd::InputRoutesOutcome>& task_;
};

TEST(WtSessionInput, AnAcceptedBatchIsTheSessionsActivityAndARefusedOneIsNot) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto log = std::make_shared<RecordingBackend::Log>();
    auto targets = std::make_shared<FixedTargets>();
    // Registered under 0, the target every batch below names.
    targets->targets.emplace(0, FixedTargets::display(1920, 1080));
    auto owner = actor_input::OwnedInput::spawn(
        targets, [log]() -> std::expected<std::unique_ptr<input_dispatch::InputDispatch>, std::string> {
          return std::make_unique<RecordingBackend>(log);
        });
    if (!owner) {
      // A coroutine cannot use the plain return inside gtest's ASSERT macros, so the failure is
      // recorded and the body leaves with co_return.
      ADD_FAILURE() << owner.error();
      co_return;
    }
    Routes routes;
    const Viewer controller(routes.fence, 1);
    const Viewer rider(routes.fence, 2);
    auto given = pd::EffectTask<pd::InputRoutesOutcome>::make();
    actor_input::InputHandle handle = owner->handle();
    // Only the controller is given a route; the rider's missing one is what gets its batch
    // refused.
    handle.apply_routes(routes.give(controller.id, 1, 1, {{0, 1}}), std::move(given.completer));
    // Waits for the routes to be answered before any input is submitted, so the first verdict does
    // not depend on timing.
    EXPECT_TRUE((co_await RoutesAnswer(given.handle)).has_value());

    // Both sessions add to this one counter, so a callback from either would show. It is declared
    // before them because their callbacks hold a reference to it.
    int forwarded = 0;
    SessionInput controls(owner->handle(), controller.guard, [&forwarded] { ++forwarded; });
    SessionInput watches(owner->handle(), rider.guard, [&forwarded] { ++forwarded; });
    EXPECT_TRUE(co_await controls.submit_wait_received(msgs(pmove(5)), rt::now(), 0, false));
    EXPECT_EQ(forwarded, 1);
    // The count stays at 1 across this refusal.
    EXPECT_FALSE(co_await watches.submit_wait_received(msgs(pmove(6)), rt::now(), 0, false));
    EXPECT_EQ(forwarded, 1) << "a refused batch is no activity";
    // The rider's refusal leaves the controller's route working: its second accepted batch takes
    // the count from 1 to 2.
    EXPECT_TRUE(co_await controls.submit_wait_received(msgs(pmove(7)), rt::now(), 0, false));
    EXPECT_EQ(forwarded, 2);
  }());
}

}  // namespace
}  // namespace tavric_host::host_control_facade
