/*
 * Checks the session's start, sharing and release with a fake carrier and a fake body in place of
 * real lanes. The fake body records what it sees while its media runs, and the test compares that
 * with the same counters after the session has ended. A Fixture ties the body to the services'
 * running count, and run() drives one session to its end on a virtual-time runtime. Fields that
 * keep their starting value show that a half was never started.
 */
#include "host/sessions/media_session/media_session_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sessions/media_exclusivity/media_mode.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::media_session {
namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;

class FakeCarrier final : public session_supervisor::SupervisedCarrier {
 public:
  void close() override {
    // Counted so that tests can require exactly one close; cancelling the token then wakes the
    // fake control task waiting on it.
    ++closes;
    closed.cancel();
  }
  // The peer never leaves in these tests, so a session ends by its media result, a refusal or an
  // earlier stop.
  rt::Task<void> peer_closed() override { co_await rt::pending(); }
  int closes = 0;
  rt::CancellationToken closed;
};

// A carrier's halves: the control task ends when its carrier closes,
// the media body ends with `media_result` once it has seen what it shares
// with the control task.
class FakeBody final : public ReferenceSessionBody {
 public:
  explicit FakeBody(Result media_result) : media_result_(std::move(media_result)) {}

  std::shared_ptr<session_supervisor::SupervisedCarrier> carrier() override { return carrier_; }
  rt::JoinHandle<Result> spawn_control(ControlTaskStart start) override {
    control_supervised = start.supervised;
    // What the control side publishes reaches the media side.
    start.desired_subs.send(ss::DesiredSubs{.sids = {0, 2}, .revision = 1});
    control_started = true;
    // The carrier is passed as a parameter, which puts it in the coroutine's frame. A capture
    // would live in the temporary lambda, gone while the task still waits.
    return rt::spawn([](std::shared_ptr<FakeCarrier> carrier) -> rt::Task<Result> {
      co_await carrier->closed.cancelled();
      co_return Result{};
    }(carrier_));
  }
  // Takes its readings during the session and then ends at once, which makes the supervisor wind
  // the session down. The subscription list is copied out, so it can be read afterwards.
  rt::Task<Result> media(MediaBodyStart start) override {
    media_supervised = start.supervised;
    media_native = start.native;
    audio_allowed = start.audio_allowed;
    desired_seen = start.desired_subs.borrow()->sids;
    // A reading of -1 means no counter was given or media never ran, while 0 would mean the
    // session was not counted.
    active_seen = active ? active->load() : -1;
    held_seen = held ? held->load() : -1;
    co_return media_result_;
  }

  std::shared_ptr<FakeCarrier> carrier_ = std::make_shared<FakeCarrier>();
  std::shared_ptr<std::atomic<std::int64_t>> active;
  bool control_started = false;
  // Empty until spawn_control runs, so a half that never started can be told from one started with
  // false.
  std::optional<bool> control_supervised;
  std::optional<bool> media_supervised;
  bool media_native = false;
  bool audio_allowed = false;
  std::vector<std::uint32_t> desired_seen;
  std::int64_t active_seen = -1;
  std::shared_ptr<std::atomic<int>> held;
  int held_seen = -1;

 private:
  Result media_result_;
};

struct Fixture {
  explicit Fixture(Result media = Result{}) : body(std::make_shared<FakeBody>(std::move(media))) {
    // The body watches the very counter that the session raises, so the fixture's services must
    // keep this one.
    body->active = services.active;
  }
  MediaSessionStart start(bool native = false) const {
    return MediaSessionStart{.body = body, .shutdown = shutdown, .native = native};
  }
  std::shared_ptr<FakeBody> body;
  session_shutdown::SessionShutdown shutdown{nullptr};
  SessionServices services;
};

// The start and services are copied, leaving the fixture's own for later checks. The runtime is
// gone when this returns, so the caller looks at counts after the session's work is over.
Result run(const MediaSessionStart& start, const SessionServices& services) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  return runtime.block_on([](MediaSessionStart start, SessionServices services) -> rt::Task<Result> {
    co_return co_await run_b3_session(std::move(start), std::move(services));
  }(start, services));
}

TEST(MediaSessionStart, ASessionRunsItsControlAndMediaOverWhatTheyShareAndGivesItsCountsBack) {
  Fixture f;
  // What the session holds on the Mac while it counts as running.
  auto held = std::make_shared<std::atomic<int>>(0);
  f.services.hold_display = [held] {
    held->fetch_add(1);
    // The pointer's deleter does the letting go: it lowers the count and frees nothing. Its
    // captured shared pointer keeps the counter alive until then.
    return std::shared_ptr<void>(held.get(), [held](void*) { held->fetch_sub(1); });
  };
  f.body->held = held;
  const Result result = run(f.start(), f.services);
  EXPECT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(f.body->control_started);
  // The media side reads the subscription the control side published; the
  // session counted as running meanwhile.
  EXPECT_EQ(f.body->desired_seen, (std::vector<std::uint32_t>{0, 2}));
  // One while media ran and zero after the end: the session was counted and the count given back.
  EXPECT_EQ(f.body->active_seen, 1);
  EXPECT_EQ(f.services.active->load(), 0);
  EXPECT_EQ(f.body->held_seen, 1);
  EXPECT_EQ(held->load(), 0) << "let go when the session ends";
  // The start is not native, so the claim it took, and must have returned, is of the DataChannel
  // kind.
  EXPECT_EQ(f.services.exclusivity->live(media_exclusivity::MediaKind::DataChannel), 0);
  EXPECT_TRUE(f.body->audio_allowed);
}

TEST(MediaSessionStart, WithoutZeroCopyTheSessionEndsWithWhyAndNothingStaysHeld) {
  // Each pair turns off one switch. Media needs both, so true with false and false with true must
  // be refused alike.
  for (const auto& [capture, zero_copy] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "capture " << capture << " zero copy " << zero_copy);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The refusal is logged at info, so the filter has to let that level through.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    Fixture f;
    MediaSessionStart start = f.start();
    start.capture = capture;
    start.zero_copy = zero_copy;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // Awaits the spawned task, so the log line is written before block_on returns and the recorder
    // is removed.
    runtime.block_on([](MediaSessionStart start, SessionServices services) -> rt::Task<void> {
      auto task = MediaSessionStart::spawn(std::move(start), std::move(services));
      (void)co_await std::move(task);
    }(start, f.services));
    platform::log::testing::reset_global();
    EXPECT_EQ(log->count("session ended: " + std::string(media_exclusivity::kZeroCopyOnly)), 1u)
        << ::testing::PrintToString(log->lines());
    // The media body never ran; the carrier was closed, which ends the
    // control task, and nothing was parked.
    EXPECT_FALSE(f.body->media_supervised.has_value());
    EXPECT_EQ(f.body->carrier_->closes, 1);
    EXPECT_EQ(log->count("reaped tasks that outlived their teardown bound"), 0u);
    EXPECT_EQ(f.services.active->load(), 0);
  }
}

TEST(MediaSessionStart, ANativeSessionBesideADataChannelOneIsRefusedAndTheCountsReturn) {
  Fixture f;
  // Kept in a local so the claim stays live while the second session tries to start.
  auto incumbent = f.services.exclusivity->claim(media_exclusivity::MediaKind::DataChannel);
  ASSERT_TRUE(incumbent.has_value());
  const Result result = run(f.start(/*native=*/true), f.services);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text,
            "a DataChannel session is already active; native RTP and datachannel video cannot run at the same time");
  EXPECT_FALSE(f.body->control_started);
  // The refused claim must leave no native session counted, or the kind would look busy
  // afterwards.
  EXPECT_EQ(f.services.exclusivity->live(media_exclusivity::MediaKind::Native), 0);
  EXPECT_EQ(f.services.active->load(), 0);
}

TEST(MediaSessionStart, ASessionStoppedBeforeItsMediaBeganIsClosedQuietly) {
  Fixture f;
  // Signalled before the session starts, so the check ahead of the claim is the one that answers.
  f.shutdown.signal();
  const Result result = run(f.start(), f.services);
  EXPECT_TRUE(result.has_value());
  // The carrier is closed once although no supervisor ran: the early return does it.
  EXPECT_EQ(f.body->carrier_->closes, 1);
  EXPECT_FALSE(f.body->control_started);
  EXPECT_EQ(f.services.exclusivity->live(media_exclusivity::MediaKind::DataChannel), 0);
}

TEST(MediaSessionStart, OnlyMultistreamExactlyOneWithoutNativeVideoRunsSupervised) {
  struct Case {
    std::optional<std::string> multistream;
    bool native;
    bool supervised;
  };
  // The value is compared as a whole string, so " 1" and "01" don't count as "1". With exactly
  // "1", a native session still runs unsupervised.
  const std::vector<Case> cases = {
      {"1", false, true},   {"1", true, false},   {"true", false, false},
      {" 1", false, false}, {"01", false, false}, {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multistream.value_or("(unset)") + (c.native ? " native" : ""));
    // Set before the session runs, because the variable is read during its start.
    platform::env::ScopedVar multistream("TAVRIC_MULTISTREAM", c.multistream);
    Fixture f;
    (void)run(f.start(c.native), f.services);
    // Control and media always agree.
    EXPECT_EQ(f.body->control_supervised, c.supervised);
    // An empty optional equals neither true nor false, so this also fails if the media half never
    // ran.
    EXPECT_EQ(f.body->media_supervised, c.supervised);
  }
}

}  // namespace
}  // namespace tavric_host::media_session
