#include "host/web/rpc_side/reference_side.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/web/rpc_side/testing/side_fixture.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::rpc_side {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The access switch and a side whose start and serving follow a script.
struct Script {
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> access = rt::watch::channel<bool>(true);
  std::optional<std::string> start_error;
  // Set: serving ends with it (an empty text: the side ends on its own, without an error).
  std::optional<std::string> serve_end;
  int starts = 0;
  int shutdowns = 0;

  ReferenceSidePorts ports() {
    return {.wait_for_edge = [this](bool wanted) -> rt::Task<void> {
              co_await testing::access_reads(access.first.subscribe(), wanted);
            },
            .start = [this]() -> rt::Task<std::expected<StartedSide, std::string>> {
              ++starts;
              if (start_error) co_return std::unexpected(*start_error);
              co_return StartedSide{.serve = [this]() -> rt::Task<std::expected<void, std::string>> {
                                      if (!serve_end) {
                                        auto forever = rt::sleep_forever();
                                        co_await std::move(forever);
                                      }
                                      if (!serve_end->empty()) co_return std::unexpected(*serve_end);
                                      co_return std::expected<void, std::string>{};
                                    },
                                    .shutdown = [this]() -> rt::Task<void> {
                                      ++shutdowns;
                                      co_return;
                                    }};
            }};
  }
};

class ReferenceSideTest : public testing::SideFixture {
 protected:
  void begin() { spawn(run_reference_side(script_.ports(), stop_)); }
  void switch_access(bool on) { SideFixture::switch_access(script_.access.first, on); }

  Script script_;
};

TEST_F(ReferenceSideTest, StartsOnceAccessIsOnAndKeepsServingWhenItGoesOff) {
  script_.access.first.send_replace(false);
  begin();
  settle(1h);
  EXPECT_EQ(script_.starts, 0);
  switch_access(true);
  EXPECT_EQ(script_.starts, 1);
  switch_access(false);
  switch_access(true);
  EXPECT_EQ(script_.starts, 1) << "started once";
  EXPECT_EQ(script_.shutdowns, 0) << "switching access off leaves the side running";
  EXPECT_FALSE(ended());

  const rt::Instant stopped_at = runtime_.handle().now();
  stop_.cancel();
  join();
  EXPECT_EQ(runtime_.handle().now(), stopped_at);
  EXPECT_EQ(script_.shutdowns, 1);
  EXPECT_EQ(log_->count("Velid serve loop exited"), 0U);
}

// A failed start or a serving error is logged once and ends the side by
// itself; switching access off and on does not start it again.
TEST_F(ReferenceSideTest, AFailureIsLoggedAndEndsTheSideWithoutARetry) {
  struct Case {
    const char* what;
    std::optional<std::string> start_error;
    std::optional<std::string> serve_end;
    int shutdowns;
  } cases[] = {
      {"start", "no host state directory — durable TavricConnect authorization requires a persistent grant store",
       std::nullopt, 0},
      {"serving", std::nullopt, "authz lifecycle already installed — refusing to publish a second unmanaged AuthzState",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_log();
    script_.access.first.send_replace(true);
    script_.starts = script_.shutdowns = 0;
    script_.start_error = c.start_error;
    script_.serve_end = c.serve_end;
    begin();
    settle();
    ASSERT_TRUE(ended()) << "no stop was needed";
    join();
    const std::string error = c.start_error ? *c.start_error : *c.serve_end;
    EXPECT_EQ(log_->count("Velid serve loop exited error=\"" + error + "\""), 1U);
    EXPECT_EQ(log_->count("From-anywhere access is unavailable"), 0U);
    EXPECT_EQ(script_.shutdowns, c.shutdowns);
    switch_access(false);
    switch_access(true);
    EXPECT_EQ(script_.starts, 1);
  }
}

TEST_F(ReferenceSideTest, TheSideEndingOnItsOwnEndsItQuietly) {
  script_.serve_end = "";
  begin();
  settle();
  ASSERT_TRUE(ended());
  join();
  EXPECT_EQ(script_.starts, 1);
  EXPECT_EQ(script_.shutdowns, 1);
  EXPECT_EQ(log_->count("Velid serve loop exited"), 0U);
}

TEST_F(ReferenceSideTest, TheHostsStopEndsTheWaitAtOnce) {
  script_.access.first.send_replace(false);
  begin();
  settle(24h);
  const rt::Instant stopped_at = runtime_.handle().now();
  stop_.cancel();
  join();
  EXPECT_EQ(runtime_.handle().now(), stopped_at);
  EXPECT_EQ(script_.starts, 0);
}

}  // namespace
}  // namespace tavric_host::rpc_side
