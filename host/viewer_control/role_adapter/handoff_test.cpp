#include "host/viewer_control/role_adapter/handoff.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::role_adapter {
namespace {

namespace rt = platform::runtime;
using input_authority::Recovery;
using namespace std::chrono_literals;

// Answers recoveries from a script (a panic where the script says none) and
// records every call.
class ScriptedHeld final : public HeldInput {
 public:
  explicit ScriptedHeld(std::deque<std::optional<Recovery>> script) : script_(std::move(script)) {}
  void release_held_input() override {
    std::lock_guard lock(mu_);
    calls.push_back("release");
  }
  Recovery recover_bounded(std::uint64_t epoch, std::chrono::steady_clock::time_point deadline) override {
    std::optional<Recovery> next;
    {
      std::lock_guard lock(mu_);
      calls.push_back("recover @" + std::to_string(epoch));
      bounds_ok = bounds_ok && deadline - std::chrono::steady_clock::now() <= kRecoveryDeadline &&
                  deadline - std::chrono::steady_clock::now() > 1s;
      next = script_.front();
      script_.pop_front();
    }
    if (!next) rt::panic("injector gone mid-recovery");
    return *next;
  }
  std::vector<std::string> calls;
  bool bounds_ok = true;

 private:
  std::mutex mu_;
  std::deque<std::optional<Recovery>> script_;
};

struct Seen {
  bool published_without_release = false;
  RoleState after_execute;
  RoleState after_refused;
};

rt::Task<bool> refused() { co_return false; }

std::vector<RolePublication> one(std::shared_ptr<RolePublisher> ch, Role role) {
  std::vector<RolePublication> out;
  out.push_back(RolePublication{std::move(ch), role});
  return out;
}

rt::Task<Seen> publish_three(PadlessHandoff& e, std::shared_ptr<RolePublisher> ch, RoleReceiver& r,
                             std::shared_ptr<ScriptedHeld> h) {
  Seen out;
  const bool released = co_await e.execute_with_release(HandoffPlan::none(), one(ch, Role::controller), 5, refused());
  out.published_without_release = released || *r.borrow() != RoleState{Role::rider, 0};
  co_await e.execute(HandoffPlan::neutralize_pads(41), one(ch, Role::controller), 6);
  out.after_execute = *r.borrow();
  h->calls.push_back("after execute");
  co_await e.execute_with_release(HandoffPlan::none(), one(ch, Role::rider), 7, refused());
  out.after_refused = *r.borrow();
  co_return out;
}

TEST(HandoffExecutorTest, RetireHeldInputRetriesEvery100msUntilRecoveredOrSuperseded) {
  struct Case {
    const char* name;
    std::deque<std::optional<Recovery>> script;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"superseded at once", {Recovery::superseded()}, 1},
      {"recovered at once", {Recovery::recovered(9)}, 1},
      {"incomplete, abandoned, then recovered",
       {Recovery::incomplete(), Recovery::abandoned(), Recovery::recovered(9)},
       3},
      {"a panicking attempt is retried", {std::nullopt, Recovery::superseded()}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<ScriptedHeld>(c.script);
    PadlessHandoff executor(held);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    const rt::Duration took = runtime.block_on([](PadlessHandoff& e) -> rt::Task<rt::Duration> {
      const rt::Instant start = rt::now();
      co_await e.retire_held_input(8);
      co_return rt::now() - start;
    }(executor));
    EXPECT_EQ(held->calls, std::vector<std::string>(c.attempts, std::string("recover @8")));
    EXPECT_EQ(took, (c.attempts - 1) * kRecoveryRetry);
    EXPECT_TRUE(held->bounds_ok);
  }
}

TEST(HandoffExecutorTest, PadStepsDoNothingWhileTheInputStepsReleaseHeldInput) {
  auto held = std::make_shared<ScriptedHeld>(std::deque<std::optional<Recovery>>{});
  PadlessHandoff executor(held);
  executor.neutralize_pads(41, 3);
  executor.adopt_generation(3);
  executor.quarantine_pads(tavric_host_control::ids::AuthorityEpoch{3});
  EXPECT_TRUE(held->calls.empty());
  executor.quarantine_input_authority(tavric_host_control::ids::AuthorityEpoch{3});
  EXPECT_EQ(held->calls, std::vector<std::string>{"release"});

  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto [tx, rx] = rt::watch::channel(RoleState{Role::rider, 0});
  auto channel = std::make_shared<RolePublisher>(std::move(tx));
  const Seen seen = runtime.block_on(publish_three(executor, channel, rx, held));
  EXPECT_FALSE(seen.published_without_release);
  EXPECT_EQ(seen.after_execute, (RoleState{Role::controller, 6}));  // the generation it was given
  EXPECT_EQ(seen.after_refused, (RoleState{Role::controller, 6}));
  EXPECT_EQ(held->calls, (std::vector<std::string>{"release", "release", "after execute"}));
}

}  // namespace
}  // namespace tavric_host::role_adapter
