/*
 * Runs the write step, the write race and the send-time wait against a fake lane writer under
 * virtual time, so ties between a write, a deadline, a unit and a stop can be set up exactly. A
 * test first puts the writer, the channel and the timers into a known state, then awaits a race
 * and checks which outcome came back. Where a race is run twice, the same step and deadline go
 * into both calls, which is how the tests show that a source result disturbs neither.
 */
#include "host/lanes/capacity_lane/capacity_waits.h"

#include <gtest/gtest.h>

#include "host/lanes/capacity_lane/testing/co_assert.h"
#include "host/lanes/capacity_lane/testing/fake_lane_writer.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::capacity_lane {
namespace {

namespace rt = platform::runtime;

using std::chrono::milliseconds;

// Takes at most 4 bytes a call.
std::shared_ptr<testing::FakeLaneWriter> gated_writer() {
  // The writer's gate stays unset here; a test that needs a stalled write sets it before it starts
  // the step.
  auto writer = std::make_shared<testing::FakeLaneWriter>();
  writer->chunk = 4;
  return writer;
}

video_au::BaseAu unit(std::uint32_t fid) {
  video_au::BaseAu au;
  au.fid = fid;
  return au;
}

TEST(CapacityWaits, WriteStepWritesEverythingThenFlushes) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto w = gated_writer();
    auto r = co_await write_step(w, std::vector<std::uint8_t>(10, 1));
    EXPECT_TRUE(r);
    EXPECT_EQ(w->written, 10u);
    EXPECT_EQ(w->writes, 3u);  // 4 + 4 + 2
    // One flush for three partial writes: it follows the last byte, not each chunk.
    EXPECT_EQ(w->flushes, 1u);
    w->fail_flush = true;
    // The single byte is taken in full, so the error can come only from the flush, and the step
    // must pass it on.
    auto failed = co_await write_step(w, std::vector<std::uint8_t>(1, 1));
    // A plain gtest ASSERT expands to a return statement, which a coroutine may not contain.
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().text, "stream reset");
  }());
}

TEST(CapacityWaits, WriteDoneWhenDeadlinePassesCountsAsWritten) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto w = gated_writer();
    auto step = start_write_step(w, std::vector<std::uint8_t>(8, 1));
    // Due at once, so the race below finds the write and the deadline both ready and its polling
    // order decides.
    auto deadline = rt::sleep_until(rt::now());
    co_await rt::yield_now();  // the step has finished; the deadline too
    auto r = co_await write_race(step, deadline, rx);
    CO_ASSERT_TRUE(std::holds_alternative<Written>(r));
    EXPECT_TRUE(std::get<Written>(r).result);
  }());
}

TEST(CapacityWaits, UnitDuringPendingWriteReturnsAndTheSameWriteGoesOn) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto w = gated_writer();
    w->gate = std::make_shared<rt::Notify>();
    auto step = start_write_step(w, std::vector<std::uint8_t>(4, 1));
    const rt::Instant began = rt::now();
    auto deadline = rt::sleep_until(began + milliseconds(250));
    (void)tx.send(unit(5));
    // The write is held at its gate and the deadline is 250 ms off, so the queued unit is the one
    // ready arm.
    auto first = co_await write_race(step, deadline, rx);
    CO_ASSERT_TRUE(std::holds_alternative<SourceResult>(first));
    EXPECT_EQ(std::get<SourceResult>(first)->fid, 5u);
    // One release is enough: the 4-byte message fits a single call of the writer.
    w->gate->notify_one();
    auto second = co_await write_race(step, deadline, rx);
    CO_ASSERT_TRUE(std::holds_alternative<Written>(second));
    EXPECT_EQ(w->writes, 1u);  // never restarted
    EXPECT_EQ(w->flushes, 1u);
  }());
}

TEST(CapacityWaits, DeadlineSetWhenTheWriteBeganIsNeverRenewed) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto w = gated_writer();
    w->gate = std::make_shared<rt::Notify>();
    // Held by pointer so that the test can drop the step while the writer and its gate live on.
    auto step = std::make_unique<WriteStep>(start_write_step(w, std::vector<std::uint8_t>(4, 1)));
    const rt::Instant began = rt::now();
    auto deadline = rt::sleep_until(began + milliseconds(250));
    // Uses up 100 ms before the first race. A deadline renewed by the second race would pass at
    // 350 ms, not at the 250 ms checked below.
    co_await rt::sleep(milliseconds(100));
    (void)tx.send(unit(6));
    auto first = co_await write_race(*step, deadline, rx);
    CO_ASSERT_TRUE(std::holds_alternative<SourceResult>(first));
    auto second = co_await write_race(*step, deadline, rx);
    EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(second));
    EXPECT_EQ(rt::now(), began + milliseconds(250));
    step.reset();  // abandons the write where it stands
    // Lets the abort take effect before the gate opens; a write that had survived the drop would
    // then go through and be counted.
    co_await rt::yield_now();
    w->gate->notify_waiters();
    co_await rt::yield_now();
    EXPECT_EQ(w->writes, 0u);
  }());
}

TEST(CapacityWaits, SendTimeWaitOrder) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto stop = stream_supervisor::StopSignal::create();
    // A unit waiting when the send time is reached comes first.
    auto send_time = rt::sleep_until(rt::now());
    (void)tx.send(unit(1));
    auto r = co_await send_time_wait(*stop, rx, send_time);
    CO_ASSERT_TRUE(std::holds_alternative<SourceResult>(r));
    // The source is drained now, so the same timer, already due during the first wait, is reported
    // at last.
    r = co_await send_time_wait(*stop, rx, send_time);
    EXPECT_TRUE(std::holds_alternative<SendTimeReached>(r));
    // A stop wins over a waiting unit.
    auto later = rt::sleep_until(rt::now() + milliseconds(15));
    (void)tx.send(unit(2));
    // Set before the wait begins, so the result comes from the check at the top of send_time_wait
    // and the race is not entered.
    stop->trigger();
    r = co_await send_time_wait(*stop, rx, later);
    EXPECT_TRUE(std::holds_alternative<Stopped>(r));
  }());
}

}  // namespace
}  // namespace tavric_host::capacity_lane
