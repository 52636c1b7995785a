// Serving's remote-access side: the start core over the host's local
// controls and the roots' stop signal.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "host/assembly/host_control_facade/remote_side.h"
#include "host/assembly/host_control_facade/serve.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/web/registration/supervisor.h"
#include "host/web/rpc_side/reference_side.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/cancel.h"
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

// An edge whose bootstrap document answers 503: every registration cycle fails.
class UnavailableEdge final : public registration::EdgePorts {
 public:
  registration::CycleResult<registration::BootstrapReply> get(std::string) override {
    co_return registration::BootstrapReply{.status = 503, .body = ""};
  }
  registration::CycleResult<std::unique_ptr<registration::EdgeDesk>> dial(std::string) override {
    co_return std::unexpected(std::string("not reached"));
  }
  registration::CycleResult<std::unique_ptr<registration::RosterFeed>> join(std::array<std::uint8_t, 32>,
                                                                            std::string) override {
    co_return std::unexpected(std::string("not reached"));
  }
};

// A side whose start runs the registration supervisor against that edge and
// whose shutdown stops it and waits for it, as the node's side does.
struct RegisteringSide {
  std::shared_ptr<local_control::LocalControl> controls;
  std::atomic<int> shutdowns{0};

  RemoteSideStart start() {
    return [this]() -> rt::Task<std::expected<rpc_side::StartedSide, std::string>> {
      rt::CancellationToken stop;
      registration::Supervisor parts{
          .own_id = std::string(64, 'c'),
          .ports = std::make_shared<UnavailableEdge>(),
          .set = registration::new_set(),
          .settings = {.bootstrap_url = [] { return std::expected<std::string, std::string>("https://e.example"); },
                       .state_dir = std::nullopt},
          .policy_refresh = {},
          .edge_ready = [c = controls](bool ready) { c->edge_ready(ready); },
          .edge_policy_ready = [c = controls](bool ready) { c->edge_policy_ready(ready); }};
      auto supervising = std::make_shared<rt::JoinHandle<void>>(rt::spawn(registration::run_owned(parts, stop)));
      rpc_side::StartedSide side;
      side.serve = []() -> rt::Task<std::expected<void, std::string>> {
        co_await rt::pending();
        co_return std::expected<void, std::string>{};
      };
      side.shutdown = [this, stop, supervising]() -> rt::Task<void> {
        stop.cancel();
        rt::JoinHandle<void>& running = *supervising;
        (void)co_await running;
        ++shutdowns;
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
  // Lets the spawned side run for `span` of virtual time.
  static void run_for(rt::Runtime& runtime, rt::Duration span) {
    runtime.block_on([](rt::Duration span) -> rt::Task<void> {
      auto pause = rt::sleep(span);
      co_await std::move(pause);
    }(span));
  }
  // Lets the spawned side run up to its next wait.
  static void settle(rt::Runtime& runtime) { run_for(runtime, 1s); }
  // Waits for serving's branch to end: whether it ended with success.
  static bool join_serving(rt::Runtime& runtime, rt::JoinHandle<std::expected<void, std::string>> serving) {
    return runtime.block_on([](rt::JoinHandle<std::expected<void, std::string>> h) -> rt::Task<bool> {
      auto joined = co_await h;
      co_return joined.has_value() && joined->has_value();
    }(std::move(serving)));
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
  const bool ended = join_serving(runtime, std::move(serving));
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
  EXPECT_EQ(side.starts.load(), 2) << "off and on retries once";
  EXPECT_EQ(log_->count("From-anywhere access is unavailable"), 2U);
  run_for(runtime, std::chrono::hours(1));
  EXPECT_EQ(side.starts.load(), 2) << "the retry failed too: left on, it is not retried again";
  stop->trigger();
  (void)join_serving(runtime, std::move(serving));
}

// TAVRIC_VELID "0": the launch configuration locks the edge route off, so a
// saved route that is on and an attempt to switch it on start nothing; the
// roots' stop still ends the side at once.
TEST_F(RemoteSideTest, TheLaunchLockNeverStartsTheSide) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  CountedSide side;
  auto stop = stream_supervisor::StopSignal::create();
  dir_.write("access-routes.json", R"({"lan":true,"edge":true})");
  auto routes = std::make_shared<local_control::LocalControl>(
      local_control::launch_options("0", dir_.path() / "access-routes.json"));
  routes->initialize_routes();
  auto serving = runtime.spawn(remote_access_side(stop, routes, side.start()));
  run_for(runtime, std::chrono::hours(24));
  EXPECT_FALSE(routes->set_route(local_control::Route::edge, true, true).has_value());
  settle(runtime);
  EXPECT_EQ(side.starts.load(), 0);

  const rt::Instant stopped_at = runtime.handle().now();
  stop->trigger();
  const bool ended = join_serving(runtime, std::move(serving));
  EXPECT_TRUE(ended);
  EXPECT_EQ(runtime.handle().now(), stopped_at);
  EXPECT_EQ(side.shutdowns.load(), 0);
  EXPECT_EQ(log_->count("From-anywhere access is unavailable"), 0U);
}

// The roots stop while the registration waits out its back-off after failed
// cycles: the side is shut down and serving's branch ends without waiting
// for the pause, with success and both readiness flags clear.
TEST_F(RemoteSideTest, AStopDuringTheRegistrationBackOffEndsAtOnce) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto stop = stream_supervisor::StopSignal::create();
  auto routes = controls(R"({"lan":true,"edge":true})");
  RegisteringSide side{.controls = routes};
  auto serving = runtime.spawn(remote_access_side(stop, routes, side.start()));
  run_for(runtime, std::chrono::seconds(20));  // failures at 0, 4 and 12 s: in the 16 s pause
  EXPECT_EQ(log_->count("host registration cycle failed; retrying"), 3U);
  routes->edge_policy_ready(true);

  const rt::Instant stopped_at = runtime.handle().now();
  stop->trigger();
  const bool ended = join_serving(runtime, std::move(serving));
  EXPECT_TRUE(ended);
  EXPECT_EQ(runtime.handle().now(), stopped_at) << "the back-off did not hold the stop";
  EXPECT_EQ(side.shutdowns.load(), 1);
  EXPECT_EQ(log_->count("host registration cycle failed; retrying"), 3U);
  EXPECT_FALSE(routes->is_edge_ready());
  EXPECT_FALSE(routes->is_edge_policy_ready());
  EXPECT_EQ(log_->count("From-anywhere access is unavailable"), 0U);
}

// The start follows the route as saved, whatever the launcher asks for: a
// TAVRIC_VELID that is set only stands in for a saved route when there is
// none. Both hosts' sides wait on the same gate.
TEST_F(RemoteSideTest, TheSavedRouteDecidesWhetherTheSideStarts) {
  struct Case {
    const char* what;
    std::optional<std::string> saved;  // "access-routes.json"; none: no file
    std::optional<std::string> velid;  // TAVRIC_VELID as read
    int starts;
  };
  const Case cases[] = {
      {"nothing saved, the launcher asks for access", std::nullopt, "1", 1},
      {"nothing saved, nothing asked", std::nullopt, std::nullopt, 0},
      {"saved off, the launcher asks for access", R"({"lan":true,"edge":false})", "1", 0},
      {"saved on, nothing asked", R"({"lan":true,"edge":true})", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    for (const RemoteSideHost host : {RemoteSideHost::actor, RemoteSideHost::reference}) {
      SCOPED_TRACE(std::string(c.what) + (host == RemoteSideHost::actor ? " (actor)" : " (reference)"));
      test_support::ScratchDir dir{"tavric-remote-side-saved"};
      if (c.saved) dir.write("access-routes.json", *c.saved);
      auto routes = std::make_shared<local_control::LocalControl>(
          local_control::launch_options(c.velid, dir.path() / "access-routes.json"));
      routes->initialize_routes();
      rt::Runtime runtime = rt::Runtime::virtual_time();
      CountedSide side;
      auto stop = stream_supervisor::StopSignal::create();
      const rt::CancellationToken reference_stop;
      auto serving =
          host == RemoteSideHost::actor
              ? runtime.spawn(remote_access_side(stop, routes, side.start()))
              : runtime.spawn([](rt::Task<void> side) -> rt::Task<std::expected<void, std::string>> {
                  co_await std::move(side);
                  co_return std::expected<void, std::string>{};
                }(rpc_side::run_reference_side({.wait_for_edge =
                                                          [routes](bool on) { return routes->wait_for_edge(on); },
                                                      .start = side.start()},
                                                      reference_stop)));
      run_for(runtime, std::chrono::hours(24));
      EXPECT_EQ(side.starts.load(), c.starts);
      stop->trigger();
      reference_stop.cancel();
      (void)join_serving(runtime, std::move(serving));
      EXPECT_EQ(side.shutdowns.load(), c.starts);
    }
  }
}

// The owner switches access from anywhere off, and the host restarts with
// the launcher still asking for it: the saved "off" holds, so no side
// starts and nothing registers with the edge until the owner switches it on
// again, which starts it without another restart.
TEST_F(RemoteSideTest, AccessSwitchedOffStaysOffAfterARestart) {
  const auto path = dir_.path() / "access-routes.json";
  {
    auto routes = std::make_shared<local_control::LocalControl>(local_control::launch_options("1", path));
    routes->initialize_routes();
    rt::Runtime runtime = rt::Runtime::virtual_time();
    RegisteringSide side{.controls = routes};
    auto stop = stream_supervisor::StopSignal::create();
    auto serving = runtime.spawn(remote_access_side(stop, routes, side.start()));
    settle(runtime);
    EXPECT_EQ(log_->count("host registration cycle failed; retrying"), 1U) << "on at the first start";
    ASSERT_TRUE(routes->set_route(local_control::Route::edge, false, true).has_value());
    stop->trigger();
    (void)join_serving(runtime, std::move(serving));
    EXPECT_EQ(side.shutdowns.load(), 1);
  }
  const std::size_t cycles = log_->count("host registration cycle failed; retrying");

  // The restart: a new process's controls over the same file.
  auto routes = std::make_shared<local_control::LocalControl>(local_control::launch_options("1", path));
  routes->initialize_routes();
  EXPECT_FALSE(routes->preferences().edge);
  rt::Runtime runtime = rt::Runtime::virtual_time();
  RegisteringSide side{.controls = routes};
  auto stop = stream_supervisor::StopSignal::create();
  auto serving = runtime.spawn(remote_access_side(stop, routes, side.start()));
  run_for(runtime, std::chrono::hours(24));
  EXPECT_EQ(log_->count("host registration cycle failed; retrying"), cycles) << "nothing registers while off";
  EXPECT_FALSE(routes->is_edge_ready());

  ASSERT_TRUE(routes->set_route(local_control::Route::edge, true, false).has_value());
  settle(runtime);
  EXPECT_EQ(log_->count("host registration cycle failed; retrying"), cycles + 1) << "on again: it registers";
  stop->trigger();
  (void)join_serving(runtime, std::move(serving));
  EXPECT_EQ(side.shutdowns.load(), 1);
}

TEST_F(RemoteSideTest, WithoutASideAccessOnServesTheLanOnly) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto stop = stream_supervisor::StopSignal::create();
  auto routes = controls(R"({"lan":true,"edge":true})");
  auto serving = runtime.spawn(remote_access_side(stop, routes, RemoteSideStart{}));
  settle(runtime);
  EXPECT_EQ(log_->count("access from anywhere is not available in this build; serving the LAN only"), 1U);
  stop->trigger();
  (void)join_serving(runtime, std::move(serving));
}

}  // namespace
}  // namespace tavric_host::host_control_facade
