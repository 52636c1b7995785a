// Activation against a hand-made activation reply: the role registration,
// the forwarding of later role changes, the active count and the display.
#include "host/sessions/actor_session/activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host/sessions/actor_session/testing/recording_display.h"
#include "host/viewer_control/role_adapter/testing/fakes.h"

namespace tavric_host::actor_session {
namespace {

namespace rt = platform::runtime;
namespace hh = tavric_host_control::handles;
namespace ht = tavric_host_control::runtime;
using namespace std::chrono_literals;
using role_adapter::Role;
using role_adapter::RoleSnapshot;
using role_adapter::RoleState;

RoleSnapshot snap(bool controller, std::uint64_t epoch) {
  return RoleSnapshot{ids::SessionId{5}, controller, ids::AuthorityEpoch{epoch}};
}

// The actor's side of one session: its lanes and the activation reply.
struct FakeActor {
  explicit FakeActor(std::shared_ptr<DisplayWake> display)
      : journal(std::make_shared<role_adapter::testing::Journal>()),
        roles(role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::testing::RecordingExecutor>(journal),
                                                 std::make_shared<role_adapter::testing::RecordingInput>(journal),
                                                 false)),
        lanes(std::make_unique<ht::SessionLanes>()) {
    auto [tx, rx] = rt::oneshot::channel<hh::ActivatedSession>();
    reply.emplace(std::move(tx));
    activation.emplace(roles, nullptr, 40, hh::ActivationRoute(std::move(rx)), std::move(display), active);
  }
  void activate() { (void)reply->send(hh::ActivatedSession{nullptr, nullptr, std::nullopt, lanes->subscribe()}); }

  std::shared_ptr<role_adapter::testing::Journal> journal;
  // The host's count the session is in.
  std::shared_ptr<ActiveSessions> active = std::make_shared<ActiveSessions>();
  role_adapter::RoleAdapter roles;
  std::unique_ptr<ht::SessionLanes> lanes;
  std::optional<rt::oneshot::Sender<hh::ActivatedSession>> reply;
  std::optional<RootActivation> activation;
};

// Waits (in virtual time) until the session's role channel shows `want`.
rt::Task<bool> shows(role_adapter::RoleReceiver& role, RoleState want) {
  auto reached = co_await rt::timeout(5s, [](role_adapter::RoleReceiver& r, RoleState w) -> rt::Task<void> {
    while (*r.borrow() != w) {
      if (!co_await r.changed()) co_return;
    }
  }(role, want));
  co_return reached.has_value() && *role.borrow() == want;
}

TEST(RootActivationTest, ARouteClosedUnansweredActivatesNothing) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto counts = std::make_shared<testing::DisplayCounts>();
    FakeActor actor(testing::recording_display(counts));
    const auto before = actor.active->count();
    actor.reply.reset();
    auto session = co_await RootActivation::activated(std::move(*actor.activation));
    EXPECT_FALSE(session.has_value());
    EXPECT_EQ(actor.active->count(), before);
    EXPECT_EQ(counts->made.load(), 0);
  }());
}

TEST(RootActivationTest, AnActivationWithoutAnInitialRoleIsADefect) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    FakeActor actor(nullptr);
    actor.activate();  // nothing published on the role lane
    auto task = rt::spawn(RootActivation::activated(std::move(*actor.activation)));
    auto ended = co_await std::move(task);
    EXPECT_FALSE(ended.has_value());
    if (!ended) EXPECT_EQ(ended.error().text(), "the activation commit publishes the session's initial role (D-36)");
  }());
}

// The runtime publishes a promotion after activation read the initial role
// but before the forwarding task first runs: the session still sees it.
TEST(RootActivationTest, ARoleChangeRightAfterTheReadIsForwarded) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    FakeActor actor(nullptr);
    actor.lanes->publish(snap(false, 3));
    actor.activate();
    auto session = co_await RootActivation::activated(std::move(*actor.activation));
    if (!session) {
      ADD_FAILURE() << "not activated";
      co_return;
    }
    EXPECT_EQ(*session->role().borrow(), (RoleState{Role::rider, 3}));
    actor.lanes->publish(snap(true, 4));
    const RoleState controller{Role::controller, 4};
    const bool promoted = co_await shows(session->role(), controller);
    EXPECT_TRUE(promoted);
  }());
}

TEST(RootActivationTest, DroppingTheSessionLetsGoOfEverything) {
  struct Case {
    std::string name;
    bool lanes_dropped_first;  // the runtime dropped the lanes: forwarding closed the publication already
    bool display_refused;
  };
  const std::vector<Case> cases = {
      {"lanes still live", false, false},
      {"forwarding already closed the publication", true, false},
      {"no display assertion could be made", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto counts = std::make_shared<testing::DisplayCounts>();
      FakeActor actor(testing::recording_display(counts, c.display_refused));
      actor.lanes->publish(snap(true, 3));
      actor.activate();
      const auto before = actor.active->count();
      auto session = co_await RootActivation::activated(std::move(*actor.activation));
      if (!session) {
        ADD_FAILURE() << "not activated";
        co_return;
      }
      EXPECT_EQ(actor.active->count(), before + 1);
      EXPECT_EQ(session->holds_display(), !c.display_refused);
      EXPECT_EQ(counts->live(), c.display_refused ? 0 : 1);
      auto role = session->role();
      if (c.lanes_dropped_first) {
        actor.lanes.reset();
        auto closed = co_await rt::timeout(5s, [](role_adapter::RoleReceiver& r) -> rt::Task<void> {
          for (;;) {
            auto changed = co_await r.changed();
            if (!changed) co_return;
          }
        }(role));
        EXPECT_TRUE(closed.has_value());
      }
      session.reset();
      EXPECT_EQ(actor.active->count(), before);
      EXPECT_EQ(counts->live(), 0);
      EXPECT_FALSE(role.has_changed().has_value()) << "the role channel is closed";
      auto entry = actor.roles.session(ids::SessionId{5});
      EXPECT_TRUE(!entry || !entry->has_publisher);
    }());
  }
}

TEST(RootActivationTest, ActiveSessionsShareOneDisplayAssertion) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto counts = std::make_shared<testing::DisplayCounts>();
    auto display = testing::recording_display(counts);
    FakeActor first(display);
    FakeActor second(display);
    for (FakeActor* a : {&first, &second}) {
      a->lanes->publish(snap(false, 1));
      a->activate();
    }
    auto one = co_await RootActivation::activated(std::move(*first.activation));
    auto two = co_await RootActivation::activated(std::move(*second.activation));
    EXPECT_EQ(counts->made.load(), 1);
    one.reset();
    EXPECT_EQ(counts->live(), 1) << "still held by the other session";
    two.reset();
    EXPECT_EQ(counts->live(), 0);
  }());
}

}  // namespace
}  // namespace tavric_host::actor_session
