// The native video task on virtual time: what it waits for, what it
// reports, and that the stop signal ends it ahead of the pump.
#include "host/lanes/native_rtp/video_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/policy/native_googcc_root/activation.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_rtp {
namespace {

using namespace std::chrono_literals;
namespace media = platform::webrtc::media;
using native_googcc_root::ConnectionState;
using platform::runtime::Task;

// Sleeps advance a virtual clock, so waits of seconds cost no real time and elapsed times can be
// compared exactly.
template <typename Body>
void run_virtual(Body body) {
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on(body());
}

struct Writer final : media::RtpWriter {
  Task<platform::webrtc::Result<std::size_t>> write(platform::webrtc::rtp::Packet) override { co_return 1; }
};

// The state behind one task under test. The task gets shared copies of these pointers, so a test
// can still change the states or trigger the stop after the task has been moved away.
struct Rig {
  std::shared_ptr<BoundTrack> track =
      BoundTrack::make(std::make_shared<media::StaticRtpTrack>(media::CodecParameters{"video/H264", 90'000, 0, {}}));
  std::shared_ptr<stream_supervisor::StopSignal> stop = stream_supervisor::StopSignal::create();
  std::shared_ptr<std::vector<ConnectionState>> states =
      std::make_shared<std::vector<ConnectionState>>(std::vector{ConnectionState::Connected});
  std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);
  std::optional<platform::runtime::oneshot::Receiver<Outcome>> ready;

  // Each call opens a new ready channel and replaces the receiver, so reported() reads the latest
  // task's outcome. The connection callback steps through states one read at a time and stays on
  // the last: {Connecting, Closed} gives Connecting on read 0 and Closed from read 1 on. Stats,
  // pump and the arming callback stay unset, so such a task ends right after reporting ready.
  VideoTask task() {
    auto [tx, rx] = platform::runtime::oneshot::channel<Outcome>();
    ready.emplace(std::move(rx));
    return VideoTask{
        .track = track,
        .connection = [states = states, reads = reads] { return (*states)[std::min((*reads)++, states->size() - 1)]; },
        .stop = stop,
        .ready = std::move(tx)};
  }
  void bind() {
    // A fatal failure here returns from bind only; the calling test goes on.
    ASSERT_TRUE(track->bind({media::StreamInfo{"video/H264", 0xA, 96, 90'000}, std::make_shared<Writer>()}));
  }
  // Runs the task for `running_for`, in which it must not end, then stops it:
  // it ends cleanly, reporting `report`.
  Task<void> expect_clean_end_on_stop_after(platform::runtime::Duration running_for, std::string report) {
    auto running = platform::runtime::spawn(run_native_video(task()));
    co_await platform::runtime::sleep(running_for);
    // Checked before the trigger, so an end seen afterwards is due to the stop and not to a gate
    // that let the task through early.
    EXPECT_FALSE(running.is_finished());
    stop->trigger();
    auto ended = co_await running;
    EXPECT_TRUE(ended.has_value());
    // The ASSERT macros contain a plain return, which a coroutine may not have, so the tests use
    // EXPECT and leave by hand before reading a missing value.
    if (!ended) co_return;
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(reported(), report);
  }
  std::string reported() {
    auto got = ready->try_recv();
    if (!got) return "<none>";
    return *got ? std::string("ok") : got->error();
  }
};

// The rig is left unbound, so the task stays at its first gate and its connection states are not
// read.
TEST(NativeVideoTask, EndsOnStopBeforeItsTrackIsBound) {
  run_virtual([]() -> Task<void> {
    Rig rig;
    co_await rig.expect_clean_end_on_stop_after(1s, "native track stopped before binding");
  });
}

// The states are read at 0, 2 and 4 ms; the third read sees Failed and ends the task without
// another sleep.
TEST(NativeVideoTask, AConnectionThatFailsWhileConnectingEndsAtTheNextPoll) {
  run_virtual([]() -> Task<void> {
    Rig rig;
    *rig.states = {ConnectionState::Connecting, ConnectionState::Connecting, ConnectionState::Failed};
    rig.bind();
    const auto started = platform::runtime::now();
    auto ended = co_await run_native_video(rig.task());
    EXPECT_EQ(ended.error(), "native peer ended before connection");
    EXPECT_EQ(platform::runtime::now() - started, 4ms);  // two 2 ms polls
    EXPECT_EQ(rig.reported(), "native peer ended before connection");
  });
}

// A connection the host closed before it connected is a viewer gone at its
// answer: the session's stop that follows the close ends the task quietly;
// with no stop in the grace it is the peer's end after all.
TEST(NativeVideoTask, AConnectionClosedBeforeConnectingWaitsForTheSessionsStop) {
  run_virtual([]() -> Task<void> {
    Rig rig;
    *rig.states = {ConnectionState::Connecting, ConnectionState::Closed};
    rig.bind();
    // Closed is read at 2 ms, so the grace would run until 2002 ms; the stop at 500 ms falls
    // inside it and makes the end a clean one.
    co_await rig.expect_clean_end_on_stop_after(500ms, "native track stopped before connection");

    // Nothing triggers this rig's stop, so the grace runs out in full and the close counts as a
    // failure.
    Rig alone;
    *alone.states = {ConnectionState::Closed};
    alone.bind();
    const auto started = platform::runtime::now();
    auto failed = co_await run_native_video(alone.task());
    EXPECT_EQ(failed.error(), "native peer ended before connection");
    EXPECT_EQ(platform::runtime::now() - started, kClosedStopGrace);
    EXPECT_EQ(alone.reported(), "native peer ended before connection");
  });
}

// The first half shows the order of the gates: the arming callback would refuse at once, yet the
// task stays pending until the activation is decided.
TEST(NativeVideoTask, WaitsForTheActivationAndRefusesAnUnarmedFixedAv1Start) {
  run_virtual([]() -> Task<void> {
    Rig rig;
    rig.bind();
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    auto activation = native_googcc_root::Activation::make();
    stats->set_activation(activation);
    VideoTask task = rig.task();
    task.stats = stats;
    task.fixed_av1 = true;
    task.arm_startup_key = [] { return false; };
    bool pumped = false;
    task.pump = [&pumped]() -> Task<Outcome> {
      pumped = true;
      co_return Outcome{};
    };
    auto running = platform::runtime::spawn(run_native_video(std::move(task)));
    co_await platform::runtime::sleep(1s);
    EXPECT_FALSE(running.is_finished());
    activation->set_activated();
    auto ended = co_await running;
    EXPECT_TRUE(ended.has_value());
    if (!ended) co_return;
    EXPECT_EQ(ended->error(), "fixed native AV1 startup claim was not armed");
    // The refusal comes before the pump factory is called, so no pump was even created.
    EXPECT_FALSE(pumped);
    EXPECT_EQ(rig.reported(), "fixed native AV1 startup claim was not armed");

    Rig failed;
    failed.bind();
    auto other = std::make_shared<adaptive::NativeTxStats>();
    auto ended_activation = native_googcc_root::Activation::make();
    other->set_activation(ended_activation);
    // The failure is set before the task starts, so it must reach a waiter that arrives late, and
    // the same text goes to both the caller and the ready receiver.
    ended_activation->set_failed("native sender lifetime ended");
    VideoTask late = failed.task();
    late.stats = other;
    EXPECT_EQ((co_await run_native_video(std::move(late))).error(), "native sender lifetime ended");
    EXPECT_EQ(failed.reported(), "native sender lifetime ended");
  });
}

TEST(NativeVideoTask, TheStopSignalDropsARunningPumpAndAPumpWaitsForTheInbox) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The log receiver is global to the process, which is why the test resets it at its end.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  run_virtual([]() -> Task<void> {
    auto inbox = std::make_shared<platform::runtime::Mutex<std::monostate>>();
    auto started = std::make_shared<int>(0);
    auto pump = [started]() -> Task<Outcome> {
      ++*started;
      // Far longer than the test runs, so only a stop can end this pump.
      co_await platform::runtime::sleep(1h);
      co_return Outcome{};
    };
    Rig first, second;
    first.bind();
    second.bind();
    VideoTask a = first.task(), b = second.task();
    a.nack_inbox = b.nack_inbox = inbox;
    a.pump = b.pump = pump;
    a.expected_generation = 7;
    auto one = platform::runtime::spawn(run_native_video(std::move(a)));
    // Gives the first task time to take the inbox lock before the second exists, which fixes who
    // pumps first.
    co_await platform::runtime::sleep(1ms);
    auto two = platform::runtime::spawn(run_native_video(std::move(b)));
    co_await platform::runtime::sleep(1s);
    EXPECT_EQ(*started, 1);  // the second pump waits for the first to be dropped
    EXPECT_EQ(second.reported(), "ok");
    first.stop->trigger();
    auto ended = co_await one;
    EXPECT_TRUE(ended.has_value());
    if (!ended) co_return;
    EXPECT_TRUE(ended->has_value());
    // The first task's end released its guard; this lets the second take the lock and start its
    // pump.
    co_await platform::runtime::sleep(1ms);
    EXPECT_EQ(*started, 2);
    second.stop->trigger();
    co_await two;
  });
  // The second stream's stop writes the same message but with the default generation 0, so exactly
  // one line matches.
  EXPECT_EQ(log->count("native RTP factory stop observed before pump drop expected_generation=7"), 1U);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::native_rtp
