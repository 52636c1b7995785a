/*
 * Exercises the two workspace sources and the logout handler on a virtual-time runtime. The
 * workspace tests publish several changes between waits and count how often the frame builder
 * runs, which shows both coalescing and the absence of needless builds. The logout test calls the
 * handler twice on one slot and then looks at the receiving end of the one-shot.
 */
#include "host/viewer_control/control/push_workspace.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {
namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Whether the pusher yields a frame before every task is waiting.
rt::Task<std::optional<std::string>> next_frame_now(WorkspacePush& push) {
  // The change is polled first, and virtual time moves only when nothing else can run, so the
  // timer wins only if no frame is ready.
  auto r = co_await rt::select_biased(push.changed(), rt::sleep(1ms));
  if (r.index() == 1) {
    co_return std::nullopt;
  }
  auto& frame = std::get<0>(r);
  // A closed source also reads as nullopt here, so a test of closing has to await changed()
  // itself.
  co_return frame ? std::optional<std::string>(std::string(frame_body(*frame))) : std::nullopt;
}

TEST(PushWorkspace, PublicationsCoalesceIntoOneFramePerWait) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    int built = 0;
    const auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
    ReferencePush push(workspace, [&built] {
      ++built;
      return frame_json(R"({"t":"workspace","streams":[]})");
    });
    EXPECT_EQ(co_await next_frame_now(push), std::nullopt);  // nothing published since it subscribed
    const std::uint64_t before = workspace->current();
    workspace->publish();
    workspace->publish();
    EXPECT_EQ(workspace->current(), before + 2);
    EXPECT_EQ(co_await next_frame_now(push), std::optional<std::string>(R"({"t":"workspace","streams":[]})"));
    EXPECT_EQ(co_await next_frame_now(push), std::nullopt);
    // Two publications were answered by one build, and the waits that timed out built nothing.
    EXPECT_EQ(built, 1);
  }());
}

TEST(PushWorkspace, ActorPushFramesTheSnapshotCurrentWhenItLooks) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch::channel<std::optional<int>>(std::nullopt);
    int built = 0;
    auto push = std::make_unique<ActorPush<int>>(std::move(rx), [&built](const std::optional<int>& snapshot) {
      ++built;
      return frame_json(R"({"t":"workspace","n":)" + (snapshot ? std::to_string(*snapshot) : "null") + "}");
    });
    EXPECT_EQ(co_await next_frame_now(*push), std::nullopt);  // nothing published yet
    (void)tx.send(1);
    (void)tx.send(2);
    // Both sends happen before the pusher waits again, so the value 1 is overwritten and never
    // framed.
    EXPECT_EQ(co_await next_frame_now(*push), std::optional<std::string>(R"({"t":"workspace","n":2})"));
    EXPECT_EQ(co_await next_frame_now(*push), std::nullopt);
    (void)tx.send(std::nullopt);  // the actor withdrew its snapshot
    // An empty snapshot is a change like any other and gets its own frame; only a destroyed sender
    // gives an error.
    EXPECT_EQ(co_await next_frame_now(*push), std::optional<std::string>(R"({"t":"workspace","n":null})"));
    EXPECT_EQ(built, 2);
    { auto gone = std::move(tx); }
    auto closed = co_await push->changed();
    EXPECT_EQ(closed.has_value() ? std::string("a frame") : closed.error(), "actor workspace snapshot watch closed");
  }());
}

TEST(PushWorkspace, LogoutIsAcknowledgedForALocalSessionAndARemoteOneOnlyWhenItsGrantIsRevoked) {
  struct Case {
    bool remote;
    LogoutRevoke outcome;
    bool acked;
    bool can_revoke = true;
  } cases[] = {
      {true, LogoutRevoke::revoked, true},
      {true, LogoutRevoke::no_grant, false},
      {true, LogoutRevoke::store_error, false},
      {true, LogoutRevoke::revoked, false, false},  // a remote session the host cannot revoke
      {false, LogoutRevoke::revoked, true},         // a local session: nothing to revoke
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The case is a parameter rather than a capture, so the coroutine frame holds its own copy.
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto [tx, rx] = rt::oneshot::channel<std::monostate>();
      auto slot = std::make_shared<std::optional<rt::oneshot::Sender<std::monostate>>>(std::move(tx));
      int revokes = 0;
      std::optional<LogoutBinding> binding;
      if (c.remote) {
        binding = LogoutBinding{
            5, 2, [&revokes, outcome = c.outcome](std::uint64_t cid, std::uint64_t gen) -> rt::Task<LogoutRevoke> {
              EXPECT_EQ(cid, 5U);
              EXPECT_EQ(gen, 2U);
              ++revokes;
              co_return outcome;
            }};
        if (!c.can_revoke) binding->revoke = nullptr;
      }
      co_await handle_logout(binding, slot);
      co_await handle_logout(binding, slot);  // a second logout finds the slot empty
      EXPECT_FALSE(slot->has_value());
      // Two logouts reach the revoke function at most once, because the second returns before it
      // looks at the binding.
      EXPECT_EQ(revokes, c.remote && c.can_revoke ? 1 : 0);
      auto got = rx.try_recv();
      EXPECT_EQ(got.has_value(), c.acked);
      if (!c.acked) {
        // Closed, not empty: the sender was destroyed rather than left waiting, which is what lets
        // the writer's logout arm finish without an answer.
        EXPECT_EQ(got.error(), rt::oneshot::TryRecvError::closed);
      }
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::control
