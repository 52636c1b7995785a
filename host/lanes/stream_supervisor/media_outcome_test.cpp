/*
 * Checks how the end of a session's audio or estimator task becomes the session's result, and how
 * subscription requests are applied to the set of stream forwarders and later shut down. The fold
 * tests feed hand-built outcomes to the fold functions and read back the returned result and the
 * lines caught by a recording log receiver. The consequence tests run on a virtual-time runtime: a
 * request enters through one watch channel, is applied to a real forwarder set over fake streams,
 * and its revision comes out through a second channel together with a wake. Forwarders are
 * scripted per stream, so that shutdown meets one that fails and one that never ends.
 */
#include "host/lanes/stream_supervisor/media_outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::stream_supervisor {
namespace {

using lane_pump::audio::AudioEnd;
using link_tick::EstimatorEnd;

// The receiver replaces the process-wide one, so each test must put the global back or later tests
// would log into it.
class FoldTest : public ::testing::Test {
 public:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

// Puts success and failure into one string, so a table row can name either.
std::string folded(const Result& r) { return r ? "ok" : r.error().text; }

TEST_F(FoldTest, OnlyAFailedLaneAPanicOrAWedgedTaskMakeTheAudioFailTheSession) {
  using O = ChildOutcome<AudioEnd>;
  struct Case {
    O outcome;
    std::string result;
    // How often the "video is unaffected" line must appear for this row alone.
    std::size_t info_lines;
  };
  const Case cases[] = {
      {O::not_run(), "ok", 0},
      {O::consumed(), "ok", 0},
      {O::cancelled(), "ok", 0},
      {O::completed(AudioEnd::source_closed()), "ok", 1},
      {O::completed(AudioEnd::not_served()), "ok", 1},
      {O::completed(AudioEnd::lane_failed("audio lane failed: reset")), "audio lane failed: reset", 0},
      {O::panicked("index out of range"), "the session's audio task did not complete normally: index out of range", 0},
      {O::wedged(),
       "the session's audio task did not stop within the teardown bound; its handle is parked for the "
       "post-carrier-close reap",
       0},
  };
  for (const Case& c : cases) {
    // A new receiver for each row: with a shared one the second completed row would count 2 lines,
    // not 1.
    SetUp();
    EXPECT_EQ(folded(fold_audio_end(c.outcome)), c.result);
    EXPECT_EQ(log_->count("session audio singleton ended — video is unaffected"), c.info_lines) << c.result;
    TearDown();
  }
  // The loop's last TearDown removed the receiver. The whole log is compared below, so it must
  // hold this one fold only; the fixture's own TearDown undoes this set-up.
  SetUp();
  (void)fold_audio_end(O::completed(AudioEnd::not_served()));
  EXPECT_EQ(log_->lines(),
            std::vector<std::string>{"session audio singleton ended — video is unaffected end=\"NotServed\""});
}

TEST_F(FoldTest, TheEstimatorReapingTheSessionIsNoErrorAtTeardown) {
  using O = ChildOutcome<EstimatorEnd>;
  const std::pair<O, std::string> cases[] = {
      {O::not_run(), "ok"},
      {O::cancelled(), "ok"},
      {O::completed(EstimatorEnd{"link-dead"}), "ok"},
      {O::panicked("boom"),
       "the session's link estimator did not complete normally (boom) — the session can no longer measure its link "
       "or constrain any chain"},
      {O::wedged(),
       "the session's link estimator did not stop within the teardown bound; its handle is parked for the "
       "post-carrier-close reap"},
  };
  for (const auto& [outcome, result] : cases) EXPECT_EQ(folded(fold_estimator_end(outcome)), result);
  // The rows share one receiver here, so a count of 1 over all five shows that only the completed
  // row logs this line.
  EXPECT_EQ(log_->count("the link estimator reaped this session (observed at teardown) why=\"link-dead\""), 1u);
}

// Forwarders that obey their stop, ignore it or fail when stopped, by stream.
class StopScriptFactory final : public ForwarderFactory {
 public:
  enum class OnStop { Obey, Ignore, Fail };
  platform::runtime::Task<Result> start(ForwarderStart start) override {
    // The script is looked up when a forwarder starts, so a test must fill `on_stop` before it
    // applies a request; a stream without an entry obeys.
    auto it = on_stop.find(start.ident.sid);
    return run(it == on_stop.end() ? OnStop::Obey : it->second, start.stop);
  }
  // Static, with its arguments held by value in the coroutine frame, so a running forwarder needs
  // nothing from the factory.
  static platform::runtime::Task<Result> run(OnStop how, std::shared_ptr<StopSignal> stop) {
    // This wait never finishes, so the stop below is never looked at.
    if (how == OnStop::Ignore) co_await platform::runtime::pending();
    co_await stop->wait();
    if (how == OnStop::Fail) co_return fail("lane close failed");
    co_return Result{};
  }
  std::map<std::uint32_t, OnStop> on_stop;
};

// The reference consequences of one session over streams 0, 2 and 3, with
// the control side's desired-subscription channel.
struct ConsequenceRig {
  ConsequenceRig() {
    source->streams = {{0, {}}, {2, {}}, {3, {}}};
    // The channel starts at stream 0 with revision 0, so the tests number their requests from 1.
    auto [dtx, drx] = platform::runtime::watch::channel<DesiredSubs>(DesiredSubs{{0}, 0});
    auto [atx, arx] = platform::runtime::watch::channel<std::uint64_t>(0);
    desired_tx.emplace(std::move(dtx));
    applied_rx.emplace(std::move(arx));
    auto set = std::make_unique<ForwarderSet>(source, feedback::SessionFeedback::create(), factory);
    // Taken before the move below: moving the unique_ptr changes the owner but not the set's
    // address.
    set_view = set.get();
    consequences =
        std::make_unique<ReferenceMediaConsequences>(std::move(set), nullptr, std::move(drx), std::move(atx), wake);
  }
  std::shared_ptr<testing::FakeAuSource> source = std::make_shared<testing::FakeAuSource>();
  std::shared_ptr<StopScriptFactory> factory = std::make_shared<StopScriptFactory>();
  std::shared_ptr<platform::runtime::Notify> wake = std::make_shared<platform::runtime::Notify>();
  // Optional so that a test can drop the sender and play a control side that has gone.
  std::optional<platform::runtime::watch::Sender<DesiredSubs>> desired_tx;
  std::optional<platform::runtime::watch::Receiver<std::uint64_t>> applied_rx;
  // Not owned; valid only as long as `consequences` keeps the set.
  ForwarderSet* set_view = nullptr;
  std::unique_ptr<ReferenceMediaConsequences> consequences;
};

TEST(ReferenceConsequencesTest, TheNewestRequestIsAppliedAndItsRevisionPublishedOnlyOnSuccess) {
  namespace rt = platform::runtime;
  using namespace std::chrono_literals;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ConsequenceRig rig;
    ReferenceMediaConsequences& c = *rig.consequences;
    // True when a wake arrives within one virtual second. The capture lives in the closure, not in
    // the coroutine, so the lambda must stay a named local while its task runs.
    auto woken = [&rig]() -> rt::Task<bool> { co_return (co_await rt::timeout(1s, rig.wake->notified())).has_value(); };

    rig.desired_tx->send_replace(DesiredSubs{{2}, 1});
    rig.desired_tx->send_replace(DesiredSubs{{0, 2}, 2});  // publications coalesce: the newest counts
    std::optional<DesiredSubs> request = co_await c.next_request();
    EXPECT_EQ(request, (DesiredSubs{{0, 2}, 2}));
    EXPECT_TRUE((co_await c.apply(*request)).has_value());
    EXPECT_EQ(rig.set_view->live_sids(), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(*rig.applied_rx->borrow(), 2u);
    // The wait begins after `apply` has returned, so the wake must have been kept. Taking it here
    // also matters for the failing case below, where a leftover wake would look like a new one.
    EXPECT_TRUE(co_await woken());

    // A failed reconcile publishes nothing and wakes nobody.
    rig.set_view->set_last_epoch_for_test(3, std::numeric_limits<std::uint32_t>::max());
    // Stream 3 is new in this request and its last epoch is already the largest 32-bit value, so
    // there is no next epoch to start it with.
    rig.desired_tx->send_replace(DesiredSubs{{0, 2, 3}, 3});
    request = co_await c.next_request();
    EXPECT_FALSE((co_await c.apply(*request)).has_value());
    // Still the revision of the earlier success, not 3.
    EXPECT_EQ(*rig.applied_rx->borrow(), 2u);
    EXPECT_FALSE(co_await woken());

    // The control side is gone: no more requests, and the reference mode never reports a stop.
    rig.desired_tx.reset();
    EXPECT_EQ(co_await c.next_request(), std::nullopt);
    EXPECT_FALSE(c.stop_requested());
    (void)co_await c.shutdown();
  }());
}

TEST(ReferenceConsequencesTest, ShutdownStopsEveryStreamInAscendingOrderAndKeepsTheFirstError) {
  namespace rt = platform::runtime;
  using namespace std::chrono_literals;
  using OnStop = StopScriptFactory::OnStop;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ConsequenceRig rig;
    // Stream 3 has no entry and so obeys, which shows that neither the failure of 0 nor the
    // silence of 2 keeps it from being stopped.
    rig.factory->on_stop = {{0, OnStop::Fail}, {2, OnStop::Ignore}};
    // Listed out of order, so the ascending stop order cannot come from the request.
    DesiredSubs desired{{3, 2, 0}, 1};  // outside the co_await: g++ 12 rejects a braced list there
    EXPECT_TRUE((co_await rig.consequences->apply(std::move(desired))).has_value());
    const rt::Instant before = rt::now();
    Result r = co_await rig.consequences->shutdown();
    // A success becomes an empty string and fails the comparison, so a lost error is noticed too.
    EXPECT_EQ(r ? std::string() : r.error().text,
              "teardown of sid 0: forwarder exited with an error before closing its lane: lane close failed");
    // Stream 2 no longer counts as live although its task never ended.
    EXPECT_TRUE(rig.set_view->live_sids().empty());
    // Stream 2 ignored its stop: parked after its 2 s bound; stream 3 was still stopped.
    EXPECT_EQ(rt::now() - before, ForwarderSet::kStopBound);
    // Only stream 2 is parked; 0 ended with an error, but it did end.
    EXPECT_EQ(rig.set_view->reaper().parked_len(), 1u);
  }());
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
