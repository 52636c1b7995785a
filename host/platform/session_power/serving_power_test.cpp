// The unattended-serving hold over the fake power tool: only "1" switches it
// on; it follows the host-running flag (paused: the tool is killed and
// reaped, on again: a new one), ends with the flag's sender or a shutdown,
// and a killed host leaves no tool behind.
#include "host/platform/session_power/serving_power.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/session_power/viewer_display.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::session_power {
namespace {

namespace caffeinate = platform::mac::caffeinate;
namespace rt = platform::runtime;

using Args = std::vector<std::vector<std::string>>;

const std::vector<std::string>& unattended_args() {
  static const std::vector<std::string> args{"-i", "-s", "-w", std::to_string(::getpid())};
  return args;
}

// Lets the follower run until `done` holds (bounded: a fault fails).
rt::Task<bool> settle(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) co_return true;
    co_await rt::yield_now();
  }
  co_return done();
}

class ServingPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caffeinate::testing::reset();
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    caffeinate::testing::reset();
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  platform::mac::tools::testing::FakeTools tools;
};

TEST_F(ServingPowerTest, OnlyExactlyOneSwitchesUnattendedServingOn) {
  const std::vector<std::optional<std::string>> off{std::nullopt, "", "0", "yes", "1 ", " 1", "11", "\xff"};
  rt::Runtime runtime = rt::Runtime::current_thread();
  for (const auto& value : off) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    const platform::env::ScopedVar unattended("TAVRIC_UNATTENDED", value);
    runtime.block_on([]() -> rt::Task<void> {
      auto [tx, rx] = rt::watch::channel<bool>(true);
      ServingPower power = ServingPower::start(std::move(rx));
      EXPECT_FALSE(power.following());
      co_await rt::yield_now();
      co_await std::move(power).shutdown();
    }());
    EXPECT_EQ(caffeinate::testing::started(), 0U);
  }
}

TEST_F(ServingPowerTest, TheHoldFollowsTheHostRunningFlag) {
  const platform::env::ScopedVar unattended("TAVRIC_UNATTENDED", "1");
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch::channel<bool>(true);
    ServingPower power = ServingPower::start(std::move(rx));
    EXPECT_TRUE(power.following());
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().size() == 1; }));
    EXPECT_EQ(caffeinate::testing::live(), Args{unattended_args()});

    tx.send_replace(false);  // access paused: the tool is killed and reaped
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().empty(); }));
    EXPECT_EQ(caffeinate::testing::started(), 1U);

    tx.send_replace(true);  // on again: a new tool
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::started() == 2; }));
    EXPECT_EQ(caffeinate::testing::live(), Args{unattended_args()});

    tx.send_replace(true);  // a change that leaves it on starts a fresh hold
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::started() == 3; }));
    EXPECT_EQ(caffeinate::testing::live().size(), 1U);

    co_await std::move(power).shutdown();
    EXPECT_TRUE(caffeinate::testing::live().empty()) << "shutdown returns after the tool has ended";
  }());
}

TEST_F(ServingPowerTest, TheFollowerEndsWithTheFlagsSenderOrWhenDropped) {
  const platform::env::ScopedVar unattended("TAVRIC_UNATTENDED", "1");
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch::channel<bool>(true);
    ServingPower power = ServingPower::start(std::move(rx));
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().size() == 1; }));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().empty(); }));
    std::optional<rt::JoinHandle<void>> handle = power.abort();
    EXPECT_TRUE(handle.has_value());
    if (handle) EXPECT_TRUE((co_await std::move(*handle)).has_value()) << "it ended on its own, before the abort";
    EXPECT_FALSE(power.abort().has_value());
    co_await std::move(power).shutdown();  // no task: at once

    auto [tx2, rx2] = rt::watch::channel<bool>(true);
    std::optional<ServingPower> dropped(ServingPower::start(std::move(rx2)));
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().size() == 1; }));
    dropped.reset();
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().empty(); }));
  }());
}

TEST_F(ServingPowerTest, AToolThatCannotStartHoldsNothingUntilTheNextChange) {
  const platform::env::ScopedVar unattended("TAVRIC_UNATTENDED", "1");
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([this]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch::channel<bool>(true);
    std::optional<test_support::ScratchDir> no_tools(std::in_place, "tavric-no-tools");
    std::optional<platform::mac::tools::testing::ScopedRoot> missing(std::in_place, no_tools->path());
    ServingPower power = ServingPower::start(std::move(rx));
    auto warned = [this] { return log->count("Could not start power assertion helper") == 1; };
    EXPECT_TRUE(co_await settle(warned));
    missing.reset();
    for (int i = 0; i < 5; ++i) co_await rt::yield_now();
    EXPECT_EQ(caffeinate::testing::started(), 0U) << "no retry before the flag changes";
    EXPECT_EQ(log->count("Could not start power assertion helper"), 1U);
    tx.send_replace(true);
    EXPECT_TRUE(co_await settle([] { return caffeinate::testing::live().size() == 1; }));
    co_await std::move(power).shutdown();
  }());
}

// Each tool watches the host: a host killed outright leaves none behind.
TEST_F(ServingPowerTest, AKilledHostLeavesNoToolBehind) {
  platform::mac::coregraphics::testing::reset();
  platform::mac::coregraphics::testing::add_display({.id = 7, .main = true});
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(report[0]);
    std::vector<pid_t> children;
    caffeinate::testing::after_start([&children](pid_t pid) { children.push_back(pid); });
    const platform::env::ScopedVar unattended("TAVRIC_UNATTENDED", "1");
    rt::Runtime runtime = rt::Runtime::current_thread();
    runtime.block_on([&]() -> rt::Task<void> {
      auto [tx, rx] = rt::watch::channel<bool>(true);
      ServingPower power = ServingPower::start(std::move(rx));
      ViewerDisplays displays;
      std::optional<ViewerDisplay> display = displays.acquire();
      (void)co_await settle([&children] { return children.size() == 2; });
      (void)!::write(report[1], children.data(), children.size() * sizeof(pid_t));
      for (;;) ::pause();
    }());
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t children[2] = {-1, -1};
  ASSERT_EQ(::read(report[0], children, sizeof children), static_cast<ssize_t>(sizeof children));
  ::close(report[0]);
  std::vector<int> fds;
  for (pid_t child : children) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(fd, 0) << "each tool runs while the host does";
    fds.push_back(fd);
  }
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "a power tool outlived the host";
    ::close(fd);
  }
  platform::mac::coregraphics::testing::reset();
}

}  // namespace
}  // namespace tavric_host::session_power
