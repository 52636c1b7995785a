#include "host/web/rpc_side/start_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/web/rpc_side/testing/side_fixture.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::rpc_side {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The access switch and a side whose starts and serving follow a script.
struct World {
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> access = rt::watch::channel<bool>(true);
  bool locked = false;                    // TAVRIC_VELID=0: the wait never completes
  std::vector<std::string> start_errors;  // consumed one per start; empty: the start succeeds
  std::optional<std::string> serve_error;
  int starts = 0;
  int serving = 0;
  int shutdowns = 0;
  bool edge_ready = true;

  StartCorePorts ports() {
    return {.wait_for_edge = [this](bool wanted) -> rt::Task<void> {
              auto rx = access.first.subscribe();
              if (locked) {
                auto never = rt::sleep_forever();
                co_await std::move(never);
              }
              co_await testing::access_reads(std::move(rx), wanted);
            },
            .start = [this]() -> rt::Task<std::expected<StartedSide, std::string>> {
              ++starts;
              if (!start_errors.empty()) {
                std::string error = start_errors.front();
                start_errors.erase(start_errors.begin());
                co_return std::unexpected(error);
              }
              co_return StartedSide{.serve = [this]() -> rt::Task<std::expected<void, std::string>> {
                                      ++serving;
                                      if (serve_error) co_return std::unexpected(*serve_error);
                                      auto forever = rt::sleep_forever();
                                      co_await std::move(forever);
                                      co_return std::expected<void, std::string>{};
                                    },
                                    .shutdown = [this]() -> rt::Task<void> {
                                      ++shutdowns;
                                      co_return;
                                    }};
            },
            .edge_ready = [this](bool ready) { edge_ready = ready; }};
  }
};

class StartCoreTest : public testing::SideFixture {
 protected:
  void begin() { spawn(run_start_core(world_.ports(), stop_)); }
  void switch_access(bool on) { SideFixture::switch_access(world_.access.first, on); }
  // Stops the host and waits for the core to end.
  void stop_host() {
    stop_.cancel();
    join();
  }

  World world_;
};

TEST_F(StartCoreTest, OffStartsNothingAndOnStartsItLive) {
  world_.access.first.send_replace(false);
  begin();
  settle(1h);
  EXPECT_EQ(world_.starts, 0);
  switch_access(true);
  EXPECT_EQ(world_.starts, 1);
  EXPECT_EQ(world_.serving, 1);
  stop_host();
  EXPECT_EQ(world_.shutdowns, 1) << "the stop shuts the side down";
}

TEST_F(StartCoreTest, AFailedStartRetriesOnlyAfterOffAndOn) {
  world_.start_errors = {
      "no host state directory — durable TavricConnect authorization requires a persistent grant store"};
  begin();
  settle(1h);
  EXPECT_EQ(world_.starts, 1) << "left on, the failure is not retried";
  EXPECT_FALSE(world_.edge_ready);
  EXPECT_EQ(log_->count("From-anywhere access is unavailable error=\"no host state directory"), 1U);
  switch_access(false);
  EXPECT_EQ(world_.starts, 1);
  switch_access(true);
  EXPECT_EQ(world_.starts, 2) << "off and on retries once";
  EXPECT_EQ(world_.serving, 1);
  stop_host();
}

TEST_F(StartCoreTest, AServingErrorShutsDownAndWaitsForOffAndOn) {
  world_.serve_error = "Actor authorization cell already installed";
  begin();
  settle(1h);
  EXPECT_EQ(world_.starts, 1);
  EXPECT_EQ(world_.shutdowns, 1);
  EXPECT_EQ(log_->count("From-anywhere access is unavailable error=\"Actor authorization cell already installed\""),
            1U);
  stop_host();
}

TEST_F(StartCoreTest, ALockedSwitchNeverStartsAndTheStopStillEnds) {
  world_.locked = true;
  begin();
  settle(24h);
  EXPECT_EQ(world_.starts, 0);
  stop_host();
  EXPECT_EQ(world_.shutdowns, 0);
}

}  // namespace
}  // namespace tavric_host::rpc_side
