#include "host/sessions/media_session/reference_modes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/lanes/session_supervisor/session_supervisor.h"
#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "host/media/carrier/testing/lane_messages.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/session_shutdown/session_shutdown.h"
#include "host/sessions/media_session/carrier_lanes.h"
#include "host/sessions/media_session/unsupervised_primary.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::media_session {
// The primary's chroma lane is not exercised here. Named, not in the file's
// anonymous namespace: the lane templates' coroutine frames hold it.
namespace test_parts {
struct NoChroma {
  platform::runtime::Task<bool> operator()(
      stream_supervisor::ChromaPumpRun<carrier::testing::MemoryUniWriter> run) const {
    (void)run;
    co_return true;
  }
};
}  // namespace test_parts

namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
using carrier::testing::MemoryCarrier;
using carrier::testing::MemoryUniReader;

using test_parts::NoChroma;
using Lanes = CarrierLanes<forwarder::CarrierKind::WebTransport, MemoryCarrier, NoChroma>;

using carrier::testing::read_message;

// A session's media over a memory carrier: the capture feed the test
// sends primary units on, the host's chains with stream 2, the audio
// child that records it ran and plays until the session's end.
struct Rig {
  std::shared_ptr<const MemoryCarrier> carrier = std::make_shared<const MemoryCarrier>();
  std::shared_ptr<ss::testing::FakeAuSource> chains = std::make_shared<ss::testing::FakeAuSource>();
  std::optional<rt::broadcast::Sender<video_au::BaseAu>> screen;
  // The audio child sends true once it plays.
  std::shared_ptr<rt::watch::Sender<bool>> playing;
  std::optional<rt::watch::Receiver<bool>> heard;
  std::optional<rt::watch::Sender<ss::DesiredSubs>> desired;
  std::optional<rt::watch::Receiver<std::uint64_t>> applied;
  // The viewer's hello and capabilities, as the control loop records them.
  std::shared_ptr<lane_pump::dc_primary::CapsHandshake> handshake =
      std::make_shared<lane_pump::dc_primary::CapsHandshake>();
  // The primary chain's last key, which a new unsupervised viewer is seeded with.
  std::optional<video_au::BaseAu> cached_key;

  Rig() {
    chains->streams = {{2, {}}};
    auto [tx, rx] = rt::watch::channel<bool>(false);
    playing = std::make_shared<rt::watch::Sender<bool>>(std::move(tx));
    heard.emplace(std::move(rx));
  }

  // The session's feedback book, made by `modes`.
  std::shared_ptr<feedback::SessionFeedback> book;
  // The session's estimator, when the test gives one.
  std::function<std::optional<ModeEstimator>()> estimator;

  std::shared_ptr<LaneReferenceModes> modes(std::shared_ptr<adaptive::KeyframeHooks> keys = nullptr) {
    book = feedback::SessionFeedback::create();
    LaneModeParts parts{.chains = chains,
                        .lanes = std::make_shared<Lanes>(carrier, book, NoChroma{}),
                        .feedback = book,
                        .keys = std::move(keys)};
    parts.audio = [playing = playing](const lane_pump::lane_gate::LaneFailure&) {
      return std::optional(play(playing));
    };
    parts.estimator = estimator;
    UnsupervisedPrimaryParts primary{.handshake = handshake, .feedback = book, .keys = parts.keys};
    primary.startup.cached_key = [this] { return cached_key; };
    parts.primary = unsupervised_primary<MemoryCarrier>(carrier, std::move(primary));
    return std::make_shared<LaneReferenceModes>(std::move(parts));
  }
  static rt::Task<lane_pump::audio::AudioEnd> play(std::shared_ptr<rt::watch::Sender<bool>> playing) {
    (void)playing->send(true);
    co_await rt::sleep_forever();
    co_return lane_pump::audio::AudioEnd::source_closed();
  }

  rt::Task<bool> audio_plays() {
    while (!*heard->borrow()) {
      auto change = heard->changed();
      auto seen = co_await std::move(change);
      if (!seen) co_return false;
    }
    co_return true;
  }

  void viewer_ready() {
    handshake->control_open.store(true);
    handshake->hello_received.store(true);
    handshake->caps_received.store(true);
  }

  CaptureFeed feed() {
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    screen.emplace(std::move(tx));
    return CaptureFeed{.base = std::move(rx)};
  }
  MediaBodyStart start() {
    auto [desired_tx, desired_rx] = rt::watch::channel<ss::DesiredSubs>(ss::DesiredSubs{.sids = {0}, .revision = 0});
    auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
    desired.emplace(std::move(desired_tx));
    applied.emplace(std::move(applied_rx));
    return MediaBodyStart{
        .desired_subs = std::move(desired_rx), .applied_gen = std::move(applied_tx), .zero_copy_allowed = true};
  }
};

// The key frames the lanes arm, by stream.
class RecordingKeys final : public adaptive::KeyframeHooks {
 public:
  void arm_force_kf(const adaptive::KfTarget& target) override { armed.push_back(target.diagnostic()); }
  std::vector<std::string> armed;
};

// The primary's lane opens first and paints what the screen capture sends:
// its INIT, then the key unit.
rt::Task<void> expect_primary_paints(Rig& rig, std::optional<carrier::testing::OpenedLane>& lane) {
  lane = co_await rig.carrier->next_opened();
  EXPECT_TRUE(lane && lane->ident.sid == 0 && lane->lane == carrier::LanePriority::Video);
  if (!lane) co_return;
  (void)rig.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
  auto init = co_await read_message(lane->reader);
  auto key = co_await read_message(lane->reader);
  EXPECT_TRUE(init && init->first == wire::KIND_INIT);
  EXPECT_TRUE(key && key->first == wire::KIND_KEY && key->second == 41u);
}

TEST(LaneReferenceModes, SupervisedPaintsTheCaptureOnThePrimaryAppliesTheViewersStreamsAndEndsWithControl) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto modes = rig.modes();
    auto media = rt::spawn(modes->supervised(rig.feed(), rig.start()));
    std::optional<carrier::testing::OpenedLane> primary;
    co_await expect_primary_paints(rig, primary);
    const bool plays = co_await rig.audio_plays();
    EXPECT_TRUE(plays);

    // The viewer adds the host's stream 2: its lane opens and the revision
    // is confirmed to the control task.
    (void)rig.desired->send(ss::DesiredSubs{.sids = {0, 2}, .revision = 1});
    auto second = co_await rig.carrier->next_opened();
    EXPECT_TRUE(second && second->ident.sid == 2);
    while (*rig.applied->borrow() != 1u) {
      auto change = rig.applied->changed();
      auto seen = co_await std::move(change);
      if (!seen) break;
    }
    EXPECT_EQ(*rig.applied->borrow(), 1u);

    // The control task ends: the session's media ends with why, its lanes closed.
    rig.desired.reset();
    auto result = co_await media;
    EXPECT_TRUE(result.has_value() && !result->has_value() &&
                result->error().text == "control lane ended — the session cannot continue without it");
    EXPECT_TRUE(primary->reader.finished());
    EXPECT_TRUE(second && second->reader.finished());
  }());
}

// A viewer that asks only for the host's stream 2: the book holds that
// stream's lane and no lane of the primary, which nothing writes.
TEST(LaneReferenceModes, SupervisedBookHoldsOnlyTheLanesItsForwardersStarted) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto modes = rig.modes();
    MediaBodyStart start = rig.start();
    (void)rig.desired->send(ss::DesiredSubs{.sids = {2}, .revision = 1});
    auto media = rt::spawn(modes->supervised(rig.feed(), std::move(start)));
    auto lane = co_await rig.carrier->next_opened();
    EXPECT_TRUE(lane && lane->ident.sid == 2);
    using Epochs = std::map<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(rig.book->epochs(), (Epochs{{2, 1}}));

    rig.desired.reset();
    auto result = co_await media;
    EXPECT_TRUE(result.has_value() && !result->has_value());
  }());
}

// The unsupervised primary lane's next `n` messages in order (kind and frame
// id), fewer when the lane writes nothing more for 5 s.
rt::Task<std::vector<std::pair<std::uint8_t, std::uint32_t>>> read_messages(MemoryUniReader& r, std::size_t n) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
  while (got.size() < n) {
    auto m = co_await rt::timeout(std::chrono::seconds(5), read_message(r));
    if (!m || !*m) break;
    got.push_back(**m);
  }
  co_return got;
}

TEST(LaneReferenceModes, UnsupervisedSeedsTheCachedKeyThenPaintsLiveAndEndsWithinTwoSecondsOfTheLane) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.viewer_ready();
    rig.cached_key = lane_loop::testing::synthetic_unit(wire::KIND_KEY, 9, 2000);
    auto modes = rig.modes();
    MediaBodyStart start = rig.start();
    ss::LaneReaper reaper = start.reaper;
    // The audio child holds one more share of this while it plays.
    const long idle = rig.playing.use_count();
    auto media = rt::spawn(modes->unsupervised(rig.feed(), std::move(start)));
    std::optional<carrier::testing::OpenedLane> primary = co_await rig.carrier->next_opened();
    if (!primary) {
      ADD_FAILURE() << "no primary lane was opened";
      co_return;
    }
    EXPECT_EQ(primary->ident.sid, 0u);
    EXPECT_EQ(primary->ident.epoch, 1u);
    EXPECT_EQ(primary->lane, carrier::LanePriority::Video);
    // The first writes are the INIT and the cached key, before any live picture.
    auto seeded = co_await read_messages(primary->reader, 2);
    using Msg = std::pair<std::uint8_t, std::uint32_t>;
    EXPECT_EQ(seeded, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 9}}));
    // Then the live key, announced afresh, and its delta.
    (void)rig.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
    (void)rig.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_DELTA, 42, 500));
    auto live = co_await read_messages(primary->reader, 3);
    EXPECT_EQ(live, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}, {wire::KIND_DELTA, 42}}));
    const bool plays = co_await rig.audio_plays();
    EXPECT_TRUE(plays) << "the audio child runs beside the lane";

    // A request for more streams changes nothing and is not confirmed.
    (void)rig.desired->send(ss::DesiredSubs{.sids = {0, 2}, .revision = 1});
    co_await rt::sleep(std::chrono::seconds(1));
    EXPECT_EQ(rig.carrier->opened_count(), 1u);
    EXPECT_EQ(*rig.applied->borrow(), 0u);

    // The screen capture ends: the lane ends cleanly, closed, and the
    // session's media follows within 2 s, its audio child reaped.
    const rt::Instant capture_ended = rt::now();
    rig.screen.reset();
    auto result = co_await media;
    EXPECT_LE(rt::now() - capture_ended, std::chrono::seconds(2));
    EXPECT_TRUE(result.has_value() && result->has_value()) << (result && !*result ? result->error().text : "");
    EXPECT_TRUE(primary->reader.finished());
    media = rt::JoinHandle<Result>{};
    co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(rig.playing.use_count(), idle) << "the audio child was cancelled, not left playing";
    EXPECT_EQ(reaper.parked_len(), 0u);
  }());
}

// The lane's failures are the session's: a viewer that never says hello ends
// it at 20 s with why, and a host without a primary lane refuses at once.
TEST(LaneReferenceModes, UnsupervisedEndsWithThePrimaryLanesFailure) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.handshake->control_open.store(true);
    auto modes = rig.modes();
    const rt::Instant began = rt::now();
    Result r = co_await modes->unsupervised(rig.feed(), rig.start());
    EXPECT_EQ(rt::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(!r && r.error().text == lane_pump::dc_primary::kHelloMissing);
    std::optional<carrier::testing::OpenedLane> failed = co_await rig.carrier->next_opened();
    EXPECT_TRUE(failed && failed->reader.total_written() == 0u) << "nothing is written before the capabilities";

    LaneReferenceModes bare(LaneModeParts{.chains = rig.chains});
    Result refused = co_await bare.unsupervised(rig.feed(), rig.start());
    EXPECT_TRUE(!refused && refused.error().text == kNoPrimaryLane);
    EXPECT_EQ(rig.carrier->opened_count(), 1u) << "nothing more opened";
  }());
}

// The lane's key requests reach the capture chains as stream 0's: the one
// after the seed, and the one a lane that fell behind the capture asks for
// (without it the lane, out of sync, would forward nothing more).
TEST(LaneReferenceModes, TheUnsupervisedLanesKeyRequestsArmThePrimaryChain) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.viewer_ready();
    auto keys = std::make_shared<RecordingKeys>();
    auto modes = rig.modes(keys);
    auto media = rt::spawn(modes->unsupervised(rig.feed(), rig.start()));
    std::optional<carrier::testing::OpenedLane> primary = co_await rig.carrier->next_opened();
    EXPECT_TRUE(primary.has_value());
    for (int i = 0; i < 100 && keys->armed.empty(); ++i) co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(keys->armed, std::vector<std::string>{"Stream(0)"}) << "the key the lane starts with";

    // More units than the feed holds, before the lane reads: it lags.
    for (std::uint32_t fid = 50; fid < 60; ++fid) {
      (void)rig.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_DELTA, fid, 100));
    }
    co_await rt::sleep(std::chrono::milliseconds(50));
    EXPECT_EQ(keys->armed.size(), 2u);
    for (const std::string& target : keys->armed) EXPECT_EQ(target, "Stream(0)");

    rig.screen.reset();
    (void)co_await media;
  }());
}

// A link estimator that reaps the session when the test says so, as the
// real one does: it sets its reaped flag, then ends.
struct ReapingEstimator {
  std::shared_ptr<rt::Notify> reap_now = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<bool>> reaped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> painted = std::make_shared<std::atomic<std::uint32_t>>(0);

  static rt::Task<link_tick::EstimatorEnd> run(std::shared_ptr<rt::Notify> reap_now,
                                               std::shared_ptr<std::atomic<bool>> reaped) {
    co_await reap_now->notified();
    reaped->store(true);
    co_return link_tick::EstimatorEnd{"client ACKs stalled"};
  }
  std::function<std::optional<ModeEstimator>()> factory() const {
    return [reap_now = reap_now, reaped = reaped, painted = painted] {
      return std::optional(ModeEstimator{
          .task = run(reap_now, reaped), .kick = std::make_shared<rt::Notify>(), .reaped = reaped, .painted = painted});
    };
  }
};

// The estimator's painting watchdog counts on the lane: each time the lane
// fell behind the capture and forced a key, the session's counter moves.
TEST(LaneReferenceModes, TheUnsupervisedLanesLagsAdvanceTheEstimatorsPaintedCounter) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.viewer_ready();
    ReapingEstimator est;
    rig.estimator = est.factory();
    auto keys = std::make_shared<RecordingKeys>();
    auto modes = rig.modes(keys);
    auto media = rt::spawn(modes->unsupervised(rig.feed(), rig.start()));
    std::optional<carrier::testing::OpenedLane> primary = co_await rig.carrier->next_opened();
    EXPECT_TRUE(primary.has_value());
    for (int i = 0; i < 100 && keys->armed.empty(); ++i) co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(est.painted->load(), 0u) << "the lane's start-up key is not a lag";

    for (std::uint32_t round = 1; round <= 2; ++round) {
      // More units than the feed holds, before the lane reads: it lags once.
      for (std::uint32_t fid = 50 * round; fid < 50 * round + 10; ++fid) {
        (void)rig.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_DELTA, fid, 100));
      }
      co_await rt::sleep(std::chrono::milliseconds(50));
      EXPECT_EQ(est.painted->load(), round);
    }
    EXPECT_FALSE(est.reaped->load());

    rig.screen.reset();
    (void)co_await media;
  }());
}

// A session the estimator reaped ends its unsupervised lane, which would
// otherwise hold the session (the estimator is joined only once the lane
// ended): the lane says why and the session ends cleanly, whether a unit
// comes after the reap or the screen is still.
TEST(LaneReferenceModes, AnEstimatorsReapEndsTheUnsupervisedLaneWithTheWatchdogsLine) {
  for (const bool unit_follows : {true, false}) {
    SCOPED_TRACE(unit_follows ? "a unit follows the reap" : "a still screen");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool unit_follows) -> rt::Task<void> {
      const platform::log::testing::ScopedCapture logged;
      Rig rig;
      rig.viewer_ready();
      ReapingEstimator est;
      rig.estimator = est.factory();
      auto modes = rig.modes();
      MediaBodyStart start = rig.start();
      ss::LaneReaper reaper = start.reaper;
      auto media = rt::spawn(modes->unsupervised(rig.feed(), std::move(start)));
      std::optional<carrier::testing::OpenedLane> primary;
      co_await expect_primary_paints(rig, primary);
      if (!primary) co_return;

      est.reap_now->notify_one();
      co_await rt::sleep(std::chrono::milliseconds(1));
      EXPECT_TRUE(est.reaped->load());
      if (unit_follows) (void)rig.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_DELTA, 42, 500));
      auto ended = co_await rt::timeout(std::chrono::seconds(10), std::move(media));
      if (!ended) {
        ADD_FAILURE() << "the reaped session's lane did not end";
        co_return;
      }
      EXPECT_TRUE(ended->has_value() && (*ended)->has_value())
          << (ended->has_value() && !(*ended)->has_value() ? (*ended)->error().text : "");
      EXPECT_EQ(logged.count("B3 zero-copy(mac) pump reaped — client ACKs stalled (watchdog)"), 1u);
      EXPECT_TRUE(primary->reader.finished());
      EXPECT_EQ(reaper.parked_len(), 0u);
    }(unit_follows));
  }
}

// A session that opened no streams of its own.
class OwnsNoStreams final : public session_shutdown::OwnedStreams {
 public:
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t /*owner*/) override { return {}; }
  void settle(std::uint64_t /*owner*/) override {}
};

// The memory carrier as the session's supervisor sees it.
class SupervisedMemory final : public session_supervisor::SupervisedCarrier {
 public:
  explicit SupervisedMemory(std::shared_ptr<const MemoryCarrier> carrier) : carrier_(std::move(carrier)) {}
  void close() override { carrier_->close(); }
  rt::Task<void> peer_closed() override { return carrier_->closed(); }

 private:
  std::shared_ptr<const MemoryCarrier> carrier_;
};

rt::Task<void> host_serves_on() { co_await rt::sleep_forever(); }

// A viewer leaves a still screen: no unit follows its first picture, so no
// write fails; the carrier's close ends the lane, and the session's media
// finishes its teardown at once, well inside the supervisor's bound.
TEST(LaneReferenceModes, AStillScreensUnsupervisedLaneEndsWhenTheCarrierCloses) {
  const platform::log::testing::ScopedCapture logged;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.viewer_ready();
    auto modes = rig.modes();
    MediaBodyStart start = rig.start();
    ss::LaneReaper reaper = start.reaper;
    session_supervisor::SessionParts parts{
        .carrier = std::make_shared<SupervisedMemory>(rig.carrier),
        .shutdown = session_shutdown::SessionShutdown(std::make_shared<OwnsNoStreams>()),
        .reaper = reaper,
        .media = modes->unsupervised(rig.feed(), std::move(start)),
        .host_stopped = host_serves_on()};
    auto session = rt::spawn(session_supervisor::supervise_session(std::move(parts)));
    std::optional<carrier::testing::OpenedLane> primary;
    co_await expect_primary_paints(rig, primary);
    if (!primary) co_return;
    co_await rt::sleep(std::chrono::seconds(1));

    const rt::Instant left = rt::now();
    rig.carrier->peer_close();
    auto ended = co_await rt::timeout(std::chrono::seconds(30), std::move(session));
    if (!ended || !*ended) {
      ADD_FAILURE() << "the session did not end";
      co_return;
    }
    EXPECT_LT(rt::now() - left, std::chrono::milliseconds(500));
    // The lane took its stop and closed on a carrier already gone, which
    // its result says; no write failed and no bound ran out.
    const std::string result = **ended ? "success" : (**ended).error().text;
    EXPECT_TRUE(result.starts_with(lane_pump::dc_primary::kCloseFailed)) << result;
    EXPECT_EQ(reaper.parked_len(), 0u);
  }());
  EXPECT_EQ(logged.count("the media future did not finish its teardown within the bound after the carrier closed"), 0u);
}

TEST(LaneReferenceModes, NativeVideoIsRefusedWithWhyAndOpensNoLane) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto modes = rig.modes();
    Result r = co_await modes->native(rig.feed(), rig.start());
    EXPECT_TRUE(!r && r.error().text == kNativeNotServed);
    EXPECT_EQ(rig.carrier->opened_count(), 0u);
  }());
}

}  // namespace
}  // namespace tavric_host::media_session
