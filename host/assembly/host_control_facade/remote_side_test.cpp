// Serving's remote-access side: the start core over the host's local
// controls and the roots' stop signal.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "host/assembly/host_control_facade/serve.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::host_control_facade {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// A side that counts its starts and shutdowns; `fail` makes the start fail.
struct CountedSide {
  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
  bool fail = false;

  RemoteSideStart start() {
    return [this]() -> rt::Task<std::expected<rpc_side::StartedSide, std::string>> {
      ++starts;
      if (fail) co_return std::unexpected(std::string("the node cannot bind"));
      rpc_side::StartedSide side;
      side.serve = []() -> rt::Task<std::expected<void, std::string>> {
        co_await rt::pending();
        co_return std::expected<void, std::string>{};
      };
      side.shutdown = [this]() -> rt::Task<void> {
        ++shutdowns;
        co_return;
      };
      co_return side;
    };
  }
};

class RemoteSideTest : public ::testing::Test {
 protected:
  RemoteSideTest() { platform::log::testing::replace_global(log_, platform::log::Filter(platform::log::Level::info)); }
  ~RemoteSideTest() override { platform::log::testing::replace_global(nullptr, platform::log::Filter()); }

  std::shared_ptr<local_control::LocalControl> controls(const std::string& saved) {
    dir_.write("access-routes.json", saved);
    return std::make_shared<local_control::LocalControl>(
        local_control::LocalControlOptions{.path = dir_.path() / "access-routes.json"});
  }
  // Lets the spawned side run up to its next wait.
  static void settle(rt::Runtime& runtime) {
    runtime.block_on([]() -> rt::Task<void> {
      auto pause = rt::sleep(1s);
      co_await std::move(pause);
    }());
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  test_support::ScratchDir dir_{"tavric-remote-side"};
};

TEST_F(RemoteSideTest, AccessOnStartsTheSideAndTheRootsStopShutsItDown) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  CountedSide side;
  auto stop = stream_supervisor::StopSignal::create();
  auto routes = controls(R"({"lan":true,"edge":false})");
  auto serving = runtime.spawn(remote_access_side(stop, routes, side.start()));
  settle(runtime);
  EXPECT_EQ(side.starts.load(), 0) << "nothing starts while access from anywhere is off";

  ASSERT_TRUE(routes->set_route(local_control::Route::edge, true, false).has_value());
  settle(runtime);
  EXPECT_EQ(side.starts.load(), 1);
  EXPECT_EQ(side.shutdowns.load(), 0);

  stop->trigger();
  auto ended = runtime.block_on([](rt::JoinHandle<std::expected<void, std::string>> h) -> rt::Task<bool> {
    auto joined = co_await h;
    co_return joined.has_value() && joined->has_value();
  }(std::move(serving)));
  EXPECT_TRUE(ended);
  EXPECT_EQ(side.shutdowns.load(), 1);
  EXPECT_EQ(log_->count("access from anywhere is not available in this build"), 0U);
}

TEST_F(RemoteSideTest, AFailedStartLeavesAccessUnavailableUntilSwitchedOffAndOn) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  CountedSide side;
  side.fail = true;
  auto stop = stream_supervisor::StopSignal::create();
  auto routes = controls(R"({"lan":true,"edge":true})");
  routes->edge_ready(true);
  auto serving = runtime.spawn(remote_access_side(stop, routes, side.start()));
  settle(runtime);
  EXPECT_EQ(side.starts.load(), 1);
  EXPECT_FALSE(routes->is_edge_ready());
  EXPECT_EQ(log_->count("From-anywhere access is unavailable"), 1U);
  settle(runtime);
  EXPECT_EQ(side.starts.load(), 1) << "a switch left on does not retry";

  ASSERT_TRUE(routes->set_route(local_control::Route::edge, false, true).has_value());
  settle(runtime);
  ASSERT_TRUE(routes->set_route(local_control::Route::edge, true, false).has_value());
  settle(runtime);
  EXPECT_EQ(side.starts.load(), 2);
  stop->trigger();
  runtime.block_on([](rt::JoinHandle<std::expected<void, std::string>> h) -> rt::Task<void> {
    (void)co_await h;
  }(std::move(serving)));
}

TEST_F(RemoteSideTest, WithoutASideAccessOnServesTheLanOnly) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto stop = stream_supervisor::StopSignal::create();
  auto routes = controls(R"({"lan":true,"edge":true})");
  auto serving = runtime.spawn(remote_access_side(stop, routes, RemoteSideStart{}));
  settle(runtime);
  EXPECT_EQ(log_->count("access from anywhere is not available in this build; serving the LAN only"), 1U);
  stop->trigger();
  runtime.block_on([](rt::JoinHandle<std::expected<void, std::string>> h) -> rt::Task<void> {
    (void)co_await h;
  }(std::move(serving)));
}

}  // namespace
}  // namespace tavric_host::host_control_facade
