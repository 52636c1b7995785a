// The recovery-watch wrapper around the pump's body: what ends the pump,
// what the body never sees, and the order of what each round asks.
#include "host/capture/lane_pump/native_pump/recovery_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/capture/lane_pump/native_pump/testing/fake_recovery_watch.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using Ended = std::expected<void, PumpError>;

// What became of the body: started, finished, or dropped mid-way.
struct BodyTrace {
  bool started = false;
  bool finished = false;
  bool dropped = false;
};

struct DropMark {
  BodyTrace* trace;
  ~DropMark() {
    if (!trace->finished) trace->dropped = trace->started;
  }
};

rt::Task<Ended> body(BodyTrace& trace, rt::Duration runs, Ended result) {
  trace.started = true;
  const DropMark mark{&trace};
  co_await rt::sleep(runs);
  trace.finished = true;
  co_return result;
}

struct Case {
  const char* name;
  // The watch as it reads at the start.
  bool ending = false;
  bool owner = true;
  bool claim = false;
  // What the claim reconciles to once the inputs ring at 50 ms.
  std::uint8_t later_reconcile = 0;
  std::string error;  // empty: the body's own success
  bool body_started = true;
  bool body_dropped = false;
  std::string log_reason;  // of "native recovery Watch ending before child drop"
};

TEST(RecoveryWatch, EndsThePumpWhenTheRecoveryCanNoLongerBeVouchedFor) {
  const Case cases[] = {
      {.name = "quiet watch"},
      {.name = "no owner, no claim"},
      {.name = "owner replaced",
       .ending = true,
       .error = "native recovery owner replaced before prior source retirement",
       .body_started = false,
       .log_reason = "owner-replaced"},
      {.name = "owner retired under a claim",
       .owner = false,
       .claim = true,
       .error = "native recovery producer owner retired",
       .body_started = false,
       .log_reason = "producer-owner-retired"},
      {.name = "claim past its safety deadline",
       .claim = true,
       .later_reconcile = kReconcilePastSafetyDeadline,
       .error = "native recovery observation exceeded original claim safety deadline",
       .body_dropped = true},
      {.name = "claim reconciled", .claim = true, .later_reconcile = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto runtime = rt::Runtime::virtual_time();
    auto watch = std::make_shared<FakeRecoveryWatch>();
    if (c.ending) watch->reading.ending = "owner-replaced";
    if (c.owner) watch->held = std::make_shared<FakeRecoveryWatchOwner>();
    watch->reading.claim_pending = c.claim;
    watch->reading.serial = 9;
    BodyTrace trace;
    const Ended ended = runtime.block_on(
        [](const Case& c, std::shared_ptr<FakeRecoveryWatch> watch, BodyTrace& trace) -> rt::Task<Ended> {
          auto ring = [](FakeRecoveryWatch& w, std::uint8_t code) -> rt::Task<void> {
            co_await rt::sleep(50ms);
            w.reconcile_code = code;
            w.inputs.notify_one();
          };
          auto ringing = rt::spawn(ring(*watch, c.later_reconcile));
          auto running = run_under_recovery_watch(watch, body(trace, 100ms, Ended{}));
          auto ended = co_await std::move(running);
          co_await std::move(ringing);
          co_return ended;
        }(c, watch, trace));
    platform::log::testing::reset_global();
    EXPECT_EQ(ended ? std::string() : ended.error(), c.error);
    EXPECT_EQ(trace.started, c.body_started);
    EXPECT_EQ(trace.dropped, c.body_dropped);
    EXPECT_EQ(trace.finished, c.error.empty()) << "the body ran to its end, untouched by the round at 50 ms";
    std::string ending_line;
    for (const auto& l : log->lines()) {
      if (l.starts_with("native recovery Watch ending before child drop")) ending_line = l;
    }
    if (c.log_reason.empty()) {
      EXPECT_TRUE(ending_line.empty()) << ending_line;
    } else {
      EXPECT_NE(ending_line.find("reason=\"" + c.log_reason + "\""), std::string::npos) << ending_line;
    }
    // A gone owner is forgotten; under a claim the watch is finished too.
    EXPECT_EQ(watch->forgotten > 0, !c.owner);
    EXPECT_EQ(watch->finished, !c.owner && c.claim ? 1 : 0);
    if (c.body_started) {
      EXPECT_EQ(watch->reads, 2) << "one round at the start, one when the inputs rang";
      EXPECT_EQ(watch->subscribed, c.claim ? 2 : 0);
      EXPECT_EQ(watch->reconciled, c.claim ? 2 : 0);
      if (c.owner) EXPECT_EQ(watch->held->serviced.size(), 2u);
    }
  }
}

// The owner's wake instant is a recovery input of its own: at it the owner
// is serviced again, with nothing rung, and the body goes on.
TEST(RecoveryWatch, ServicesTheOwnerAtItsWakeInstantWhileTheBodyRuns) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto watch = std::make_shared<FakeRecoveryWatch>();
    watch->held = std::make_shared<FakeRecoveryWatchOwner>();
    const auto t0 = rt::now();
    watch->held->wake = t0 + 30ms;
    auto later = [](FakeRecoveryWatchOwner& o, rt::Instant t0) -> rt::Task<void> {
      co_await rt::sleep(10ms);
      o.wake = t0 + 1s;  // past the body's end: one more service only
    };
    auto moving = rt::spawn(later(*watch->held, t0));
    BodyTrace trace;
    auto running = run_under_recovery_watch(watch, body(trace, 100ms, std::unexpected(PumpError("track closed"))));
    auto ended = co_await std::move(running);
    co_await std::move(moving);
    EXPECT_EQ(ended ? std::string() : ended.error(), "track closed") << "the body's own result";
    EXPECT_EQ(watch->held->serviced, (std::vector<rt::Instant>{t0, t0 + 30ms}));
  }());
}

// Dropped mid-body (the session's stop), the wrapper lets the body go
// first and the watch after it: the body's own teardown still finds the
// watch there.
TEST(RecoveryWatch, ADroppedPumpLetsItsBodyGoBeforeItsWatch) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto watch = std::make_shared<FakeRecoveryWatch>();
    watch->held = std::make_shared<FakeRecoveryWatchOwner>();
    std::weak_ptr<FakeRecoveryWatch> seen = watch;
    struct Teardown {
      std::weak_ptr<FakeRecoveryWatch> watch;
      bool* watch_alive;
      ~Teardown() { *watch_alive = !watch.expired(); }
    };
    bool alive_at_body_drop = false;
    auto stalled = [](std::weak_ptr<FakeRecoveryWatch> w, bool& alive) -> rt::Task<Ended> {
      const Teardown t{std::move(w), &alive};
      co_await rt::sleep(std::chrono::hours(1));
      co_return Ended{};
    };
    auto running = run_under_recovery_watch(std::move(watch), stalled(seen, alive_at_body_drop));
    auto raced = co_await rt::select_biased(std::move(running), rt::sleep(20ms));
    EXPECT_EQ(raced.index(), 1u) << "the stop came first";
    EXPECT_TRUE(alive_at_body_drop) << "the watch outlived the body";
    EXPECT_TRUE(seen.expired()) << "and went with the pump";
  }());
}

TEST(RecoveryWatch, WithoutAWatchTheBodyRunsAlone) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    BodyTrace trace;
    auto running = run_under_recovery_watch(nullptr, body(trace, 10ms, Ended{}));
    auto ended = co_await std::move(running);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(trace.finished);
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
