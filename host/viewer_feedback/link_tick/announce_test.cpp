/*
 * Runs reap_after_announcing on a virtual-time runtime against a scripted outbox, and checks the
 * result, the time it took, the notice sent and the lines logged. The outbox answers from the same
 * runtime clock, counted from an instant the test's coroutine sets just before the call. Each
 * table row gets a fresh log receiver, outbox and runtime, so one row's clock and messages cannot
 * reach the next. The log receiver is process-wide and must be in place before the coroutine
 * starts.
 */
#include "host/viewer_feedback/link_tick/announce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// An outbox that opens and drains after the delays the test gives (none:
// never), counted from the start.
struct ScriptedOutbox final : EndAnnouncer {
  rt::Instant started{};
  std::optional<rt::Duration> opens_after;
  std::optional<rt::Duration> drains_after;
  bool sends = true;
  std::vector<std::string> sent;
  // An empty delay is never reached, while 0 ms is reached on the first question, because the
  // comparison includes equality.
  bool reached(const std::optional<rt::Duration>& after) const { return after && rt::now() - started >= *after; }
  bool outbox_available() override { return reached(opens_after); }
  bool announce_session_end(std::string_view notice) override {
    // A refused push leaves `sent` empty, so the vector holds accepted notices only.
    if (sends) sent.emplace_back(notice);
    return sends;
  }
  bool outbox_drained() override { return reached(drains_after); }
};

TEST(ReapAfterAnnouncing, BoundedWaitsAndTheOutcome) {
  constexpr std::string_view kReason = "DC source recovery exhausted without real current-source media identity";
  struct Case {
    const char* what;
    std::uint8_t outcome;
    std::optional<rt::Duration> opens_after;
    std::optional<rt::Duration> drains_after;
    bool sends;
    bool reaped;
    bool announced;
    rt::Duration took;
  };
  // The expected times add up the waits: opening at 100 ms and draining at 130 ms gives 130 + 20 =
  // 150, and a queue that never drains gives 250 + 20 = 270. A refused push takes 0 ms, as neither
  // the drain wait nor the last 20 ms follows it.
  const std::vector<Case> cases = {
      {"the service took the exhaustion over", 0, 0ms, 0ms, true, false, false, 0ms},
      {"refused for now", 1, 0ms, 0ms, true, false, false, 0ms},
      {"no terminal owner", 255, 0ms, 0ms, true, false, false, 0ms},
      {"announced and drained at once", 2, 0ms, 0ms, true, true, true, 20ms},
      {"the outbox opens after 100 ms", 2, 100ms, 130ms, true, true, true, 150ms},
      {"the outbox never opens", 2, std::nullopt, std::nullopt, true, true, false, 250ms},
      {"the push is refused", 2, 0ms, 0ms, false, true, false, 0ms},
      {"the queue never drains", 2, 0ms, std::nullopt, true, true, true, 270ms},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto outbox = std::make_shared<ScriptedOutbox>();
    outbox->opens_after = c.opens_after;
    outbox->drains_after = c.drains_after;
    outbox->sends = c.sends;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine's
    // frame across its suspensions.
    const auto [result, took] = runtime.block_on(
        [](std::shared_ptr<ScriptedOutbox> o, std::string_view reason,
           std::uint8_t outcome) -> rt::Task<std::pair<std::optional<std::string_view>, rt::Duration>> {
          o->started = rt::now();
          auto r = co_await reap_after_announcing(reason, o, outcome);
          co_return std::pair{r, rt::now() - o->started};
        }(outbox, kReason, c.outcome));
    platform::log::testing::reset_global();
    EXPECT_EQ(result.has_value(), c.reaped) << c.what;
    if (result) EXPECT_EQ(*result, kReason) << c.what;
    EXPECT_EQ(took, c.took) << c.what;
    if (!c.reaped) {
      EXPECT_TRUE(log->lines().empty()) << c.what;
      continue;
    }
    // A reaped session logs one of the two lines, never both; a session that continues logs none
    // at info level.
    const std::string announced = "DC recovery announced session end before reaping reason=\"" + std::string(kReason);
    const std::string not_announced = "DC recovery could not announce session end before reaping reason=\"" +
                                      std::string(kReason) + "\" " + "notice=\"recovery-exhausted\"";
    EXPECT_EQ(log->count(announced), c.announced ? 1U : 0U) << c.what;
    EXPECT_EQ(log->count(not_announced), c.announced ? 0U : 1U) << c.what;
    if (c.announced) EXPECT_EQ(outbox->sent, (std::vector<std::string>{"recovery-exhausted"})) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
