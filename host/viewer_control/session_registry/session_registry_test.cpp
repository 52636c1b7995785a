#include "host/viewer_control/session_registry/session_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/role_adapter/testing/fakes.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::session_registry {
namespace {

namespace rt = platform::runtime;

std::string text(const RoleState& s) {
  return std::string(s.role == Role::controller ? "controller" : "rider") + "@" + std::to_string(s.epoch);
}

// Records the hand-off steps in order. A release notes what the watched
// session read at that moment; a retirement's recovery waits for `unstick`
// while `stuck` is set (an injector that never answers).
class JournalExecutor final : public role_adapter::testing::QuietExecutor {
 public:
  void neutralize_pads(std::uint64_t cid, std::uint64_t generation) override {
    add("handoff " + std::to_string(cid) + " @" + std::to_string(generation));
  }
  rt::Task<void> retire_held_input(std::uint64_t epoch) override {
    add("retire @" + std::to_string(epoch));
    if (stuck) co_await unstick.cancelled();
    add("recovered @" + std::to_string(epoch));
  }
  void release_held_input() override {
    add(watched ? "release (watched reads " + text(*watched->borrow()) + ")" : "release");
  }

  std::vector<std::string> journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  void add(std::string line) {
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(line));
  }

  RoleReceiver* watched = nullptr;
  bool stuck = false;
  rt::CancellationToken unstick;

 private:
  std::mutex mu_;
  std::vector<std::string> journal_;
};

using Lines = std::vector<std::string>;

class SessionRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  template <typename Body>
  void run(Body body) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on(start_then(body, executor, authority));
  }
  // The registry starts its intents task on the runtime it is built in.
  template <typename Body>
  static rt::Task<void> start_then(Body body, std::shared_ptr<JournalExecutor> ex,
                                   std::shared_ptr<input_authority::Authority> auth) {
    co_await body(SessionRegistry::start(ex, auth), ex, auth);
  }

  std::shared_ptr<JournalExecutor> executor = std::make_shared<JournalExecutor>();
  std::shared_ptr<input_authority::Authority> authority = std::make_shared<input_authority::Authority>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

using Reg = std::shared_ptr<SessionRegistry>;
using Exec = std::shared_ptr<JournalExecutor>;
using Auth = std::shared_ptr<input_authority::Authority>;

rt::Task<void> first_controls_second_rides(Reg reg, Exec ex, Auth) {
  std::optional<Registration> a = co_await reg->register_session(11);
  EXPECT_EQ(ex->journal(), (Lines{"handoff 0 @1", "release"}));  // before the reply
  std::optional<Registration> b = co_await reg->register_session(12);
  EXPECT_EQ(text(*a->rx().borrow()), "controller@1");
  EXPECT_EQ(text(*b->rx().borrow()), "rider@1");
  EXPECT_EQ(ex->journal().size(), 2u);  // the second ran no hand-off
  EXPECT_TRUE(reg->is_controller(a->id()));
  EXPECT_FALSE(reg->is_controller(b->id()));
  EXPECT_EQ(reg->controller_gen(), 1u);
  EXPECT_EQ(reg->control_authority(a->id()), (ControlAuthority{1, true}));
  EXPECT_EQ(reg->control_authority(b->id()), std::nullopt);  // live authority, but not the controller
}

TEST_F(SessionRegistryTest, TheFirstSessionControlsAndTheSecondRides) { run(first_controls_second_rides); }

rt::Task<void> capacity(Reg reg, Exec, Auth) {
  std::vector<Registration> held;
  for (std::uint64_t cid = 1; cid <= kCapacity; ++cid) held.push_back(*co_await reg->register_session(cid));
  EXPECT_EQ(co_await reg->register_session(65), std::nullopt);
  held.pop_back();  // deregisters id 64
  std::optional<Registration> again = co_await reg->register_session(66);
  EXPECT_TRUE(again);
  if (again) EXPECT_EQ(again->id(), 65u);  // ids are never reused
}

TEST_F(SessionRegistryTest, The65thRegistrationIsRefusedAndAFreedPlaceTakesAFreshId) {
  run(capacity);
  EXPECT_EQ(log_->count("session registry at capacity — refusing registration cap=64"), 1u);
}

rt::Task<void> hide_and_promote(Reg reg, Exec ex, Auth) {
  std::optional<Registration> a = co_await reg->register_session(11);
  std::optional<Registration> b = co_await reg->register_session(12);
  ex->watched = &b->rx();
  (void)b->rx().borrow_and_update();
  reg->set_visible(a->id(), false);
  (void)co_await b->rx().changed();
  EXPECT_EQ(text(*a->rx().borrow()), "rider@3");
  EXPECT_EQ(text(*b->rx().borrow()), "controller@3");
  EXPECT_EQ(ex->journal(),
            (Lines{"handoff 0 @1", "release", "handoff 11 @2", "handoff 0 @3", "release (watched reads rider@1)"}));
  // Showing the page again takes nothing back.
  reg->set_visible(a->id(), true);
  std::optional<Registration> c = co_await reg->register_session(13);  // orders after the visibility change
  EXPECT_TRUE(reg->is_controller(b->id()));
  EXPECT_EQ(reg->controller_gen(), 3u);
  ex->watched = nullptr;  // the registrations' drops below still hand off
}

TEST_F(SessionRegistryTest, AHiddenControllerHandsControlToTheOnlyVisibleSessionInOneIntent) { run(hide_and_promote); }

// A controller whose liveness lapsed hands control on at once, as a hidden
// one does, and comes back as a rider when its lease is renewed; alone, it
// gets control back.
rt::Task<void> lapse_and_renew(Reg reg, Exec ex, Auth) {
  std::optional<Registration> a = co_await reg->register_session(11);
  std::optional<Registration> b = co_await reg->register_session(12);
  (void)b->rx().borrow_and_update();
  reg->set_lapsed(a->id(), true);
  (void)co_await b->rx().changed();
  EXPECT_EQ(text(*a->rx().borrow()), "rider@3");
  EXPECT_EQ(text(*b->rx().borrow()), "controller@3");
  EXPECT_EQ(ex->journal(), (Lines{"handoff 0 @1", "release", "handoff 11 @2", "handoff 0 @3", "release"}));

  reg->claim(a->id(), 1);  // a lapsed session takes nothing
  reg->set_lapsed(a->id(), false);
  std::optional<Registration> probe = co_await reg->register_session(13);  // orders after both
  EXPECT_TRUE(reg->is_controller(b->id()));
  EXPECT_EQ(text(*a->rx().borrow()), "rider@3");
  EXPECT_EQ(reg->controller_gen(), 3u);

  // The controller lapses with two waiting riders: none is chosen for
  // them, the first to claim takes it, and a newcomer would take it at once.
  reg->set_lapsed(b->id(), true);
  reg->claim(probe->id(), 2);
  (void)co_await probe->rx().changed();
  EXPECT_EQ(text(*probe->rx().borrow()), "controller@5");
  EXPECT_EQ(text(*b->rx().borrow()), "rider@4");  // shown when it lapsed
}

TEST_F(SessionRegistryTest, ALapsedControllerHandsControlOnAndComesBackAsARider) { run(lapse_and_renew); }

rt::Task<void> lone_lapse(Reg reg, Exec, Auth) {
  std::optional<Registration> a = co_await reg->register_session(11);
  reg->set_lapsed(a->id(), true);
  std::optional<Registration> b = co_await reg->register_session(12);  // no controller: it takes control
  EXPECT_EQ(text(*b->rx().borrow()), "controller@3");
  EXPECT_FALSE(reg->is_controller(a->id()));
  b.reset();  // deregistered: the lapsed session is no candidate
  reg->set_lapsed(a->id(), false);
  (void)a->rx().borrow_and_update();
  (void)co_await a->rx().changed();
  EXPECT_EQ(text(*a->rx().borrow()), "controller@5");
}

TEST_F(SessionRegistryTest, ALoneLapsedControllerGetsControlBackWhenRenewed) { run(lone_lapse); }

rt::Task<void> claims(Reg reg, Exec ex, Auth) {
  std::optional<Registration> a = co_await reg->register_session(11);
  std::optional<Registration> b = co_await reg->register_session(12);
  std::optional<Registration> c = co_await reg->register_session(13);
  reg->set_visible(b->id(), false);
  reg->claim(b->id(), 1);  // hidden
  reg->claim(a->id(), 2);  // already the controller
  reg->retire_control(c->id());
  reg->claim(c->id(), 3);  // retired
  std::optional<Registration> probe = co_await reg->register_session(14);
  EXPECT_EQ(reg->controller_gen(), 1u);
  EXPECT_EQ(ex->journal().size(), 2u);

  reg->claim(probe->id(), 4);  // a visible rider takes control
  (void)co_await probe->rx().changed();
  EXPECT_EQ(text(*probe->rx().borrow()), "controller@2");
  EXPECT_EQ(text(*a->rx().borrow()), "rider@2");
  EXPECT_EQ(ex->journal().back(), "release");
  EXPECT_EQ(ex->journal()[2], "handoff 11 @2");
}

TEST_F(SessionRegistryTest, OnlyAVisibleLiveRiderCanClaimControl) {
  run(claims);
  EXPECT_EQ(log_->count("control claimed (active tab)"), 1u);
  EXPECT_EQ(log_->count("control claimed (active tab) id=4 prev=1"), 1u);
  // A retired rider is deregistered at once, before the next claim; its
  // registration's drop at the end deregisters it again, whenever the
  // intents task gets to it.
  const Lines lines = log_->lines();
  const auto at = [&](std::string_view prefix) {
    return std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_LT(at("session deregistered id=3 controller=1"), at("control claimed (active tab) id=4 prev=1"));
}

rt::Task<void> retire_with_stuck_injector(Reg reg, Exec ex, Auth authority) {
  std::optional<Registration> a = co_await reg->register_session(11);
  std::optional<Registration> b = co_await reg->register_session(12);
  ex->stuck = true;
  reg->retire_control(a->id());
  EXPECT_FALSE(authority->live());  // quarantined at once
  EXPECT_EQ(authority->reason(), "control connection retired");
  EXPECT_FALSE(reg->is_controller(a->id()));
  EXPECT_EQ(reg->control_authority(a->id()), std::nullopt);

  // The recovery never answers, yet a new session registers.
  std::optional<Registration> c = co_await reg->register_session(13);
  EXPECT_TRUE(c);
  if (c) EXPECT_EQ(text(*c->rx().borrow()), "rider@3");
  EXPECT_TRUE(reg->is_controller(b->id()));       // applied under the lock
  EXPECT_EQ(text(*b->rx().borrow()), "rider@1");  // shown only after the recovery
  while (ex->journal().size() < 5) co_await rt::yield_now();
  EXPECT_EQ(ex->journal(), (Lines{"handoff 0 @1", "release", "handoff 0 @2", "handoff 0 @3", "retire @1"}));

  ex->unstick.cancel();
  (void)b->rx().borrow_and_update();
  (void)co_await b->rx().changed();
  EXPECT_EQ(text(*b->rx().borrow()), "controller@3");
  EXPECT_EQ(ex->journal().back(), "recovered @1");
}

TEST_F(SessionRegistryTest, RetiringTheControllerQuarantinesAtOnceAndAStuckRecoveryHoldsUpOnlyItsPromotion) {
  run(retire_with_stuck_injector);
}

TEST(SingleControllerSwitchTest, OnlyZeroTurnsTheRegistryOff) {
  struct Case {
    std::optional<std::string_view> value;
    bool enabled;
  };
  for (const Case c : {Case{std::nullopt, true}, Case{"0", false}, Case{"1", true}, Case{"", true}, Case{"00", true},
                       Case{"false", true}})
    EXPECT_EQ(single_controller_enabled_from(c.value), c.enabled) << c.value.value_or("(unset)");
}

}  // namespace
}  // namespace tavric_host::session_registry
