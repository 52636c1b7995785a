/*
 * Runs reap_child and LaneReaper on a virtual clock, so that waits of seconds can be checked to
 * the exact duration. The cases follow a child from a normal end, through cancel and panic, to
 * being parked and then settled by a later reap. Spawned tasks stand for children that honour a
 * cancel, StubbornChild for those that do not. The recorded log shows which endings are reported
 * as errors.
 */
#include "host/lanes/stream_supervisor/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/stream_supervisor/testing/stubborn_child.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using lane_pump::audio::AudioEnd;
using testing::StubbornChild;

// Must match the text logged by reap_child in child.h; the tests append the what field to it
// before counting.
constexpr std::string_view kWedgedChild =
    "a session child did not come back within the teardown bound even after being cancelled — parking its handle "
    "for the post-carrier-close reap";
constexpr std::string_view kPanicked = "a session child did not complete normally";

class ChildTest : public ::testing::Test {
 public:
  rt::Runtime rt_ = rt::Runtime::virtual_time();
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  // Refers into capture_, so it has to be declared after it.
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

// Ends with the given value once notified; if nobody holds the Notify to signal it, only a cancel
// ends it.
rt::Task<AudioEnd> audio_until(std::shared_ptr<rt::Notify> go, AudioEnd end) {
  co_await go->notified();
  co_return end;
}

rt::Task<AudioEnd> audio_now(AudioEnd end) { co_return end; }

rt::Task<AudioEnd> audio_panics() {
  rt::panic("audio writer broke");
  // Never reached, but the co_return makes this a coroutine, so the panic is raised inside the
  // spawned task and not at the call.
  co_return AudioEnd::source_closed();
}

TEST_F(ChildTest, ReapChildTellsHowEachChildEnded) {
  // The fixture is passed as a parameter, which the coroutine frame stores; a capture would live
  // in the lambda object instead.
  rt_.block_on([](ChildTest* t) -> rt::Task<void> {
    LaneReaper reaper;
    const rt::Instant start = rt::now();

    auto none = co_await reap_child<AudioEnd>(2s, "audio", std::nullopt, reaper);
    EXPECT_EQ(none.kind, ChildOutcome<AudioEnd>::Kind::NotRun);

    // Finished before teardown: its value, even with a zero bound.
    auto finished = rt::spawn(audio_now(AudioEnd::not_served()));
    // Gives the spawned task a turn to finish. Without it reap_child would find the child running
    // and take the path that aborts it.
    co_await rt::yield_now();
    auto done = co_await reap_child<AudioEnd>(0s, "audio", ChildHandle<AudioEnd>(std::move(finished)), reaper);
    EXPECT_EQ(done.kind, ChildOutcome<AudioEnd>::Kind::Completed);
    EXPECT_EQ(done.value, AudioEnd::not_served());

    // Still running: cancelled at once, honours it, nothing logged.
    auto running = rt::spawn(audio_until(std::make_shared<rt::Notify>(), AudioEnd::source_closed()));
    co_await rt::yield_now();
    auto cancelled = co_await reap_child<AudioEnd>(2s, "audio", ChildHandle<AudioEnd>(std::move(running)), reaper);
    EXPECT_EQ(cancelled.kind, ChildOutcome<AudioEnd>::Kind::Cancelled);

    EXPECT_EQ(rt::now(), start);  // none of these waited for a timer
    EXPECT_EQ(reaper.parked_len(), 0u);
    // Has to come before the panicking child below, which does log an error.
    EXPECT_TRUE(t->log_->events().empty());

    auto broken = rt::spawn(audio_panics());
    co_await rt::yield_now();
    auto panicked = co_await reap_child<AudioEnd>(2s, "audio", ChildHandle<AudioEnd>(std::move(broken)), reaper);
    EXPECT_EQ(panicked.kind, ChildOutcome<AudioEnd>::Kind::Panicked);
    EXPECT_NE(panicked.panic.find("audio writer broke"), std::string::npos);
    EXPECT_EQ(t->log_->count(std::string(kPanicked) + " what=\"audio\""), 1u);
  }(this));
}

TEST_F(ChildTest, AChildThatIgnoresItsCancelIsParkedAtTheBoundAndCancelledByThePostCloseReap) {
  rt_.block_on([](ChildTest* t) -> rt::Task<void> {
    LaneReaper reaper;
    LaneReaper same = reaper;  // NOLINT(performance-unnecessary-copy-initialization): clones share the lists
    // The first abort comes from reap_child and is ignored; the second comes from the reap and
    // ends the child.
    auto child = std::make_shared<StubbornChild<AudioEnd>>(/*honoured_abort=*/2);
    const rt::Instant start = rt::now();

    auto out = co_await reap_child<AudioEnd>(2s, "audio", ChildHandle<AudioEnd>(child), reaper);
    EXPECT_EQ(out.kind, ChildOutcome<AudioEnd>::Kind::Wedged);
    EXPECT_EQ(rt::now() - start, 2s);
    EXPECT_EQ(child->aborts(), 1);
    EXPECT_EQ(same.parked_len(), 1u);
    EXPECT_EQ(t->log_->count(std::string(kWedgedChild) + " what=\"audio\""), 1u);

    const rt::Instant reap_start = rt::now();
    auto late = co_await same.reap(5s);
    // The whole bound passes before the second abort, and the cancelled child then ends without
    // using more virtual time.
    EXPECT_EQ(rt::now() - reap_start, 5s);
    if (late.size() != 1u) {
      ADD_FAILURE() << late.size();
      // The gtest ASSERT macros use a plain return, which a coroutine may not contain, so the size
      // is checked by hand before late[0] is read.
      co_return;
    }
    // The ended field stays empty, since a child that ends as cancelled has no value to report;
    // only the flag is set.
    EXPECT_EQ(late[0], (ReapOutcome{ReapOutcome::Kind::Child, 0, 0, "audio", std::nullopt, std::nullopt, true}));
    EXPECT_EQ(
        t->log_->count("a session child was still wedged after the carrier closed — cancelling it what=\"audio\""), 1u);
    EXPECT_EQ(reaper.parked_len(), 0u);
  }(this));
}

TEST_F(ChildTest, ABoundTooLargeForTheClockStillEndsTheWait) {
  rt_.block_on([]() -> rt::Task<void> {
    LaneReaper reaper;
    auto child = std::make_shared<StubbornChild<AudioEnd>>();
    // Adding this bound to the current time directly would overflow. The child never finishes, so
    // the Wedged outcome shows that a deadline was still reached.
    auto out = co_await reap_child<AudioEnd>(rt::Duration::max(), "audio", ChildHandle<AudioEnd>(child), reaper);
    EXPECT_EQ(out.kind, ChildOutcome<AudioEnd>::Kind::Wedged);
    EXPECT_EQ(reaper.parked_len(), 1u);
  }());
}

rt::Task<Result> forwarder_until(std::shared_ptr<rt::Notify> go, Result r) {
  co_await go->notified();
  co_return r;
}

TEST_F(ChildTest, ThePostCloseReapTakesWedgedForwardersFirstThenParkedChildren) {
  rt_.block_on([](ChildTest* t) -> rt::Task<void> {
    LaneReaper reaper;
    // With nothing parked the reap returns an empty list.
    EXPECT_TRUE((co_await reaper.reap(5s)).empty());

    // A parked child that finishes within the bound with a value.
    auto child = std::make_shared<StubbornChild<AudioEnd>>();
    reaper.park_child<AudioEnd>("audio", ChildHandle<AudioEnd>(child));
    // A parked child that crashed.
    auto crashed = std::make_shared<StubbornChild<AudioEnd>>();
    reaper.park_child<AudioEnd>("estimator", ChildHandle<AudioEnd>(crashed));
    // Crashes after it was parked, so the panic text can reach the outcome only through the reap's
    // summary.
    crashed->crash("boom");
    // A forwarder that comes back with an error once the carrier closes,
    // one that comes back clean, and one that needs the cancel.
    auto go = std::make_shared<rt::Notify>();
    reaper.park(3, 7, ChildHandle<Result>(rt::spawn(forwarder_until(go, fail("lane write failed")))));
    reaper.park(4, 1, ChildHandle<Result>(rt::spawn(forwarder_until(go, Result{}))));
    // Waits on a Notify of its own that nobody signals, so the reap must time out and abort it.
    reaper.park(5, 2, ChildHandle<Result>(rt::spawn(forwarder_until(std::make_shared<rt::Notify>(), Result{}))));
    EXPECT_EQ(reaper.parked_len(), 5u);
    // Lets the forwarders run up to their wait before the signal is sent.
    co_await rt::yield_now();
    go->notify_waiters();  // the carrier closed
    child->finish(AudioEnd::source_closed());

    auto late = co_await reaper.reap(5s);
    // The children were parked first, yet the forwarders lead: 3, 4, 5 in parking order, then
    // audio and estimator.
    const std::vector<ReapOutcome> want = {
        {ReapOutcome::Kind::Finished, 3, 7, {}, std::nullopt, "lane write failed", false},
        {ReapOutcome::Kind::Finished, 4, 1, {}, std::nullopt, std::nullopt, false},
        {ReapOutcome::Kind::Cancelled, 5, 2, {}, std::nullopt, std::nullopt, false},
        {ReapOutcome::Kind::Child, 0, 0, "audio", "SourceClosed", std::nullopt, false},
        {ReapOutcome::Kind::Child, 0, 0, "estimator", std::nullopt, "boom", false},
    };
    EXPECT_EQ(late, want);
    // Only the forwarder of sid 5 needed the cancel; the one that returned an error is not logged
    // as wedged.
    EXPECT_EQ(t->log_->count("forwarder was still wedged after the carrier closed"), 1u);
    EXPECT_EQ(reaper.parked_len(), 0u);
  }(this));
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
