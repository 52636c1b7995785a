/*
 * Checks the capture diagnostics against real dispatch queues and the rebuild rule against a
 * table. The queue tests first block the queue, so that pending and in-flight states hold still
 * while they are read, then release and drain it before checking the end state. The rule table
 * starts from two ready-made ticks, one that rebuilds and one that does not, and changes a few
 * fields per row, so each row shows which field turns the decision.
 */
#include "host/capture/capture_mac/diag.h"

#include <gtest/gtest.h>

#include <future>

namespace tavric_host::capture_mac::diag {
namespace {
namespace dispatch = platform::mac::dispatch;

TEST(ZcDiag, HeartbeatQueuesAtMostOneBlockOnABlockedQueue) {
  auto queue = dispatch::Queue::create("com.example.zc");
  auto diag = ZcDiag::create();
  // No heartbeat has run yet, so the age is kNeverMs and the verdict below reads as stale, with
  // nothing in flight.
  EXPECT_EQ(diag->snapshot().heartbeat_age_ms, kNeverMs);
  EXPECT_STREQ(zc_stall_verdict(0, 0, diag->snapshot().heartbeat_age_ms),
               "queue heartbeat stale, no callback in flight");

  // A capture callback that hangs on the queue.
  std::promise<void> entered;
  std::promise<void> unblock;
  // A shared future can be copied into the block, which then owns its own handle to wait on.
  auto unblocked = unblock.get_future().share();
  queue->async([&, unblocked] {
    auto guard = diag->enter(42);
    diag->set_op(zc_op::FULL_LOCK);
    // Signalled after the step is set, so the snapshot taken by the test is sure to see
    // "full-lock".
    entered.set_value();
    unblocked.wait();
  });
  entered.get_future().wait();
  diag->heartbeat(*queue);
  // The first block is still waiting behind the hung callback, so this call finds it pending and
  // queues nothing.
  diag->heartbeat(*queue);
  EXPECT_TRUE(diag->heartbeat_pending());
  auto stuck = diag->snapshot();
  EXPECT_EQ(stuck.stream, 42u);
  EXPECT_EQ(stuck.entered, 1u);
  EXPECT_EQ(stuck.exited, 0u);
  EXPECT_STREQ(stuck.step, "full-lock");
  EXPECT_STREQ(zc_stall_verdict(stuck.entered, stuck.exited, stuck.heartbeat_age_ms),
               "callback blocked (queue heartbeat stopped)");

  // The callback can now return, its guard records the exit, and the heartbeat queued behind it
  // runs; draining waits for both.
  unblock.set_value();
  dispatch::testing::drain(*queue);
  EXPECT_FALSE(diag->heartbeat_pending());
  auto alive = diag->snapshot();
  EXPECT_EQ(alive.exited, 1u);
  EXPECT_STREQ(alive.step, "idle");
  EXPECT_EQ(alive.step_age_ms, 0u);
  EXPECT_LT(alive.heartbeat_age_ms, kNeverMs) << "the heartbeat ran";
  // The age is passed as 0 instead of the measured one, so the verdict does not depend on how fast
  // the test runs.
  EXPECT_STREQ(zc_stall_verdict(alive.entered, alive.exited, 0),
               "queue alive, no callback entered (delivery/lifecycle upstream)");

  // After the block ran, the next call queues again.
  auto guard = dispatch::testing::block(*queue);
  guard.wait_entered();
  diag->heartbeat(*queue);
  EXPECT_TRUE(diag->heartbeat_pending());
  guard.release();
  dispatch::testing::drain(*queue);
  EXPECT_FALSE(diag->heartbeat_pending());
}

TEST(ZcDiag, ServingEpochIsCurrentOnlyAfterAHeartbeatCompletes) {
  auto queue = dispatch::Queue::create("com.example.epoch");
  auto diag = ZcDiag::create();
  // Both epochs are 0 at the start, which counts as current although no heartbeat has run.
  EXPECT_TRUE(diag->heartbeat_current_epoch());
  diag->begin_serving_episode();
  EXPECT_FALSE(diag->heartbeat_current_epoch());
  auto guard = dispatch::testing::block(*queue);
  diag->heartbeat(*queue);
  // Queuing the heartbeat is not enough; its block is held back, and the epoch is stored when the
  // block runs.
  EXPECT_FALSE(diag->heartbeat_current_epoch());
  guard.release();
  dispatch::testing::drain(*queue);
  EXPECT_TRUE(diag->heartbeat_current_epoch());
}

TEST(StallVerdict, Table) {
  EXPECT_STREQ(zc_stall_verdict(5, 4, 2500), "callback blocked (queue heartbeat stopped)");
  // The same callback in flight as in the row above, but at 1500 ms the heartbeat is fresh, and
  // that decides the verdict.
  EXPECT_STREQ(zc_stall_verdict(5, 4, 1500), "queue alive, no callback entered (delivery/lifecycle upstream)");
  EXPECT_STREQ(zc_stall_verdict(5, 5, 2500), "queue heartbeat stale, no callback in flight");
  EXPECT_STREQ(zc_stall_verdict(5, 4, kNeverMs), "callback blocked (queue heartbeat stopped)");
}

// One row of the table: the name becomes the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct RuleCase {
  const char* name;
  ZeroCallbackTick tick;
  bool rebuild;
};

// A tick that just meets the short deadline: 2 dead ticks, a pending request refused for a reason
// other than "av1", earlier callbacks and none in flight. It rebuilds as it stands, so rows built
// on it show what stops that or moves it to the threshold.
ZeroCallbackTick refused_pending() {
  ZeroCallbackTick t;
  t.subscribers = 1;
  t.threshold = 10;
  t.request_pending = true;
  t.idle_refusal = "no-idle-key";
  t.stream_callbacks = 3;
  t.entered = 4;
  t.exited = 4;
  t.heartbeat_age_ms = 300;
  t.dead_ticks = 2;
  return t;
}

// A healthy, quiet stream: 1000 dead ticks against a threshold of 10 and still no rebuild, because
// the heartbeat is fresh and callbacks have been seen.
ZeroCallbackTick served() {
  ZeroCallbackTick t;
  t.subscribers = 1;
  t.threshold = 10;
  t.responsive_idle_allowed = true;
  t.heartbeat_current_epoch = true;
  t.stream_callbacks = 7;
  t.entered = 7;
  t.exited = 7;
  t.heartbeat_age_ms = 300;
  t.dead_ticks = 1000;
  return t;
}

// Takes the tick by value and returns the changed copy, so a row can be written as one expression.
template <typename F>
ZeroCallbackTick with(ZeroCallbackTick t, F f) {
  f(t);
  return t;
}

class Rule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rule, Decides) { EXPECT_EQ(zc_zero_callback_rebuild(GetParam().tick), GetParam().rebuild); }

INSTANTIATE_TEST_SUITE_P(
    Table, Rule,
    ::testing::Values(
        RuleCase{"window_never",
                 with(served(),
                      [](auto& t) {
                        t.is_display = false;
                        // The stale heartbeat would force a rebuild on a display, so the false
                        // result can come from nothing but is_display.
                        t.heartbeat_age_ms = kNeverMs;
                      }),
                 false},
        RuleCase{"no_subscribers",
                 with(served(),
                      [](auto& t) {
                        t.subscribers = 0;
                        // As above, a stale heartbeat makes sure that the missing audience is what
                        // prevents the rebuild.
                        t.heartbeat_age_ms = kNeverMs;
                      }),
                 false},
        RuleCase{"short_deadline", refused_pending(), true},
        RuleCase{"short_deadline_not_into_a_callback", with(refused_pending(), [](auto& t) { t.entered = 5; }), false},
        RuleCase{"in_flight_at_threshold_with_live_heartbeat",
                 with(refused_pending(),
                      [](auto& t) {
                        t.entered = 5;
                        // At the threshold, with entered 5 and exited 4, the heartbeat decides; at
                        // 300 ms it is alive, so the running callback is left alone.
                        t.dead_ticks = 10;
                      }),
                 false},
        RuleCase{"in_flight_at_threshold_stale",
                 with(refused_pending(),
                      [](auto& t) {
                        t.entered = 5;
                        t.dead_ticks = 10;
                        // One millisecond past the limit of 2000 is enough to count as stale.
                        t.heartbeat_age_ms = 2001;
                      }),
                 true},
        RuleCase{"latched_below_threshold",
                 with(refused_pending(),
                      [](auto& t) {
                        t.short_deadline_latch = true;
                        // The latch closes the short way, so 9 ticks are still one too few for the
                        // threshold of 10.
                        t.dead_ticks = 9;
                      }),
                 false},
        RuleCase{"latched_at_threshold",
                 with(refused_pending(),
                      [](auto& t) {
                        t.short_deadline_latch = true;
                        // Here the heartbeat is fresh and callbacks were seen; the latch with a
                        // pending request rebuilds all the same.
                        t.dead_ticks = 10;
                      }),
                 true},
        RuleCase{"refused_quiet_healthy",
                 with(refused_pending(),
                      [](auto& t) {
                        t.request_pending = false;
                        // Without a pending request a refused stream is judged by its health, so
                        // even 50 ticks do not rebuild it.
                        t.dead_ticks = 50;
                      }),
                 false},
        RuleCase{"refused_never_called_back",
                 with(refused_pending(),
                      [](auto& t) {
                        t.request_pending = false;
                        t.dead_ticks = 10;
                        // A stream that has never called back is rebuilt at the threshold despite
                        // its fresh heartbeat.
                        t.stream_callbacks = 0;
                      }),
                 true},
        RuleCase{"served_quiet_healthy", served(), false},
        RuleCase{"served_stale", with(served(), [](auto& t) { t.heartbeat_age_ms = 2001; }), true},
        RuleCase{"served_no_current_heartbeat_below_threshold",
                 with(served(),
                      [](auto& t) {
                        t.heartbeat_current_epoch = false;
                        // The threshold is checked before the epoch, so a missing heartbeat has no
                        // effect at 9 ticks.
                        t.dead_ticks = 9;
                      }),
                 false},
        RuleCase{"served_no_current_heartbeat_at_threshold",
                 with(served(),
                      [](auto& t) {
                        t.heartbeat_current_epoch = false;
                        t.dead_ticks = 10;
                      }),
                 true},
        RuleCase{"served_not_responsive", with(served(), [](auto& t) { t.responsive_idle_allowed = false; }), true},
        RuleCase{"av1_pending_counts_as_served",
                 with(served(),
                      [](auto& t) {
                        t.responsive_idle_allowed = false;
                        t.idle_refusal = "av1";
                        t.request_pending = true;
                        // With any other refusal, 2 ticks and a pending request would meet the
                        // short deadline; "av1" does not open that way.
                        t.dead_ticks = 2;
                      }),
                 false},
        RuleCase{"av1_pending_at_threshold_healthy",
                 with(served(),
                      [](auto& t) {
                        t.responsive_idle_allowed = false;
                        t.idle_refusal = "av1";
                        // The 1000 dead ticks of the base tick are far past the threshold. The
                        // "av1" refusal counts as responsive even with the flag off, so the fresh
                        // heartbeat prevents the rebuild.
                        t.request_pending = true;
                      }),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeSlate, ReturnsTrueOnceAfterIdle) {
  ResumeSlate s;
  EXPECT_FALSE(s.returned());
  s.mark_idle();
  EXPECT_TRUE(s.returned());
  // Asking also resets the flag, so a second call without a new idle phase gives false.
  EXPECT_FALSE(s.returned());
}

TEST(ZcDiag, SampleOnceStartsOneSampleIntoTheLogFolder) {
  const auto sampling = std::make_shared<StallSampling>();
  // Stands in for the real sampler, so the test does not sample its own process.
  sampling->set_program("/bin/true");
  auto diag = ZcDiag::create(sampling);
  auto before = sampling->started();
  diag->sample_once();
  diag->sample_once();
  // The start is counted on the calling thread before the program is launched, so the check need
  // not wait for it; the second call adds nothing.
  EXPECT_EQ(sampling->started(), before + 1);
  EXPECT_EQ(stall_sample_folder("/var/log/tavric/host.log", "/home/u"), "/var/log/tavric");
  EXPECT_EQ(stall_sample_folder("host.log", "/home/u"), "/home/u/Library/Logs");
  // An empty home leaves a relative path, without a leading slash.
  EXPECT_EQ(stall_sample_folder(nullptr, ""), "Library/Logs");
}

}  // namespace
}  // namespace tavric_host::capture_mac::diag
