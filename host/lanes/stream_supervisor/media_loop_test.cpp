/*
 * Runs the real media loop against scripted consequences on a virtual-time runtime, and checks the
 * returned result, the summary log record and the side effects. A `Rig` holds the loop's inputs
 * and the sending ends of its channels; a test moves the inputs into `run_media_loop` and makes
 * events happen by sending on, or dropping, those senders. State that must be read after the move
 * is held through shared pointers. The last test calls `media_result` directly, with no loop.
 */
#include "host/lanes/stream_supervisor/media_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using lane_pump::audio::AudioEnd;
using link_tick::EstimatorEnd;

// Lets one string comparison cover both success, as "ok", and the exact error text.
std::string text_of(const Result& r) { return r ? "ok" : r.error().text; }

// Consequences a test scripts: requests come from a channel, completions are
// turned into outcomes by a rule, and shutdown can fail or latch a lane
// failure late.
class ScriptedConsequences final : public MediaConsequences {
 public:
  explicit ScriptedConsequences(rt::mpsc::Receiver<DesiredSubs> rx) : requests(std::move(rx)) {}
  rt::Task<std::optional<DesiredSubs>> next_request() override {
    // The receiver is passed as a parameter because parameters are copied into the coroutine
    // frame, whereas captures live in the lambda object, which is gone once this statement ends.
    // The test bodies below pass their state the same way.
    return [](rt::mpsc::Receiver<DesiredSubs>* rx) -> rt::Task<std::optional<DesiredSubs>> {
      co_return co_await rx->recv();
    }(&requests);
  }
  rt::Task<Result> apply(DesiredSubs request) override {
    // Recorded before the scripted error is looked at, so a request that fails is listed too.
    applied->push_back(request.revision);
    if (apply_error) co_return fail(*apply_error);
    co_return Result{};
  }
  std::optional<MediaOutcome> completed(const Completion& done) override {
    // Only sid 0 ends the loop, whatever its end was. Unlike the reference consequences, this rule
    // ignores the epoch.
    if (done.sid == 0) return MediaOutcome{MediaOutcome::Primary{done.end}};
    return std::nullopt;
  }
  rt::Task<Result> shutdown() override {
    ++shutdowns;
    // Latches during shutdown, after the loop has chosen its outcome and before it reads the latch
    // for the last time.
    if (late_failure) late_failure->fail("chroma", "stream reset");
    if (shutdown_error) co_return fail(*shutdown_error);
    co_return Result{};
  }
  bool stop_requested() const override { return stopped; }

  rt::mpsc::Receiver<DesiredSubs> requests;
  // Shared, so a test can keep a copy and read the revisions after the loop has taken the
  // consequences.
  std::shared_ptr<std::vector<std::uint64_t>> applied = std::make_shared<std::vector<std::uint64_t>>();
  std::optional<std::string> apply_error;
  std::optional<std::string> shutdown_error;
  // Copies of a `LaneFailure` share one latch, so failing this copy is seen by the loop through
  // its own `failure` input.
  std::optional<lane_pump::lane_gate::LaneFailure> late_failure;
  bool stopped = false;
  int shutdowns = 0;
};

class MediaLoopTest : public ::testing::Test {
 public:
  // Captures records at info level, which the summary and the audio end need. Each call installs a
  // new recorder, so earlier records do not leak into a later check.
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // Returns the first summary record, or an empty string when there is none, so the searches for a
  // substring then fail.
  std::string summary() const {
    for (const std::string& line : log_->lines()) {
      if (line.starts_with("session media ended")) return line;
    }
    return "";
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  rt::Runtime rt_ = rt::Runtime::virtual_time();
};

rt::Task<AudioEnd> audio_after(rt::Duration d, AudioEnd end) {
  co_await rt::sleep(d);
  co_return end;
}
// A normal end with a reason, not a failed join, so the session's result stays a success.
rt::Task<EstimatorEnd> estimator_after(rt::Duration d) {
  co_await rt::sleep(d);
  co_return EstimatorEnd{"link feedback went silent"};
}
// Never finishes by itself, so only teardown can end it. The value after the sleep is not reached.
rt::Task<EstimatorEnd> estimator_forever() {
  co_await rt::sleep_forever();
  co_return EstimatorEnd{"never"};
}

struct Rig {
  std::unique_ptr<ScriptedConsequences> consequences;
  // The senders are optional so that a test can drop one and thereby close its channel.
  std::optional<rt::mpsc::UnboundedSender<DesiredSubs>> requests;
  std::optional<CompletionSender> completions;
  std::optional<MediaLoopInputs> in;
  // Shared with the callback, so the count can still be read after `in` has been moved into the
  // loop.
  std::shared_ptr<int> key_saver_ends = std::make_shared<int>(0);

  Rig() {
    auto [rtx, rrx] = rt::mpsc::unbounded_channel<DesiredSubs>();
    requests = std::move(rtx);
    consequences = std::make_unique<ScriptedConsequences>(std::move(rrx));
    auto [ctx, crx] = rt::mpsc::unbounded_channel<Completion>();
    completions = std::move(ctx);
    // Everything but the completion receiver starts at its default: no audio, no estimator and an
    // untripped latch. Tests add just the children they need.
    in.emplace(MediaLoopInputs{.done = std::move(crx)});
    in->end_key_saver = [n = key_saver_ends] { ++*n; };
  }
};

TEST_F(MediaLoopTest, AChildEndingFirstDecidesTheResultAndTeardownReportsEveryChild) {
  rt_.block_on([](MediaLoopTest* t) -> rt::Task<void> {
    // Audio ends by itself at 1 s (video is unaffected), the primary
    // forwarder's chain closes at 3 s: a clean end.
    Rig rig;
    rig.in->audio = audio_after(1s, AudioEnd::source_closed());
    rig.in->estimator = estimator_forever();
    // The task gets a copy of the sender and the rig keeps its own, so the completion channel
    // stays open after this task ends.
    rt::spawn([](CompletionSender tx) -> rt::Task<void> {
      co_await rt::sleep(3s);
      (void)tx.send(Completion{ForwarderEnd::source_closed(), 0, 1});
    }(*rig.completions))
        .detach();
    Result r = co_await run_media_loop(std::move(rig.consequences), std::move(*rig.in));
    EXPECT_EQ(text_of(r), "ok");
    // The key-saver callback must run exactly once per session.
    EXPECT_EQ(*rig.key_saver_ends, 1);
    EXPECT_EQ(t->log_->count("session audio singleton ended — video is unaffected"), 1u);
    const std::string s = t->summary();
    EXPECT_NE(s.find("Primary(SourceClosed)"), std::string::npos) << s;
    EXPECT_NE(s.find("Cancelled"), std::string::npos) << s;  // the estimator was cancelled at teardown
    EXPECT_NE(s.find("Consumed"), std::string::npos) << s;   // the audio end was taken during the loop
  }(this));
}

// Each case triggers a single event at 1 s while the other sources stay quiet, so the random
// select order cannot change the result.
TEST_F(MediaLoopTest, WhatEndsTheLoopBecomesOneResult) {
  struct Case {
    const char* name;
    std::optional<AudioEnd> audio;   // ends at 1 s
    bool estimator_ends = false;     // at 1 s
    std::optional<Completion> done;  // at 1 s
    bool close_requests = false;     // at 1 s
    bool stopped = false;
    std::optional<std::string> latch;  // at 1 s
    std::optional<std::string> apply_error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"audio lane failed",
       AudioEnd::lane_failed("audio lane failed: reset"),
       false,
       {},
       false,
       false,
       {},
       {},
       "audio lane failed: reset"},
      {"estimator reaped the session", {}, true, {}, false, false, {}, {}, "ok"},
      {"primary transport",
       {},
       false,
       Completion{ForwarderEnd::transport_failed("write failed"), 0, 1},
       false,
       false,
       {},
       {},
       "primary transport failure ended the session: write failed"},
      {"primary aborted",
       {},
       false,
       Completion{ForwarderEnd::aborted("panic"), 0, 1},
       false,
       false,
       {},
       {},
       "primary forwarder did not complete normally: panic"},
      {"control gone",
       {},
       false,
       {},
       true,
       false,
       {},
       {},
       "control lane ended — the session cannot continue without it"},
      {"stopped", {}, false, {}, true, true, {}, {}, "ok"},
      {"lane failure", {}, false, {}, false, false, "base lane failed: reset", {}, "base lane failed: reset"},
      {"reconcile",
       {},
       false,
       {},
       false,
       false,
       {},
       "fixed AV1 source requires viewer AV1 decode support",
       "fixed AV1 source requires viewer AV1 decode support"},
  };
  for (const Case& c : cases) {
    // The fixture ran this once already; running it again gives each case its own recorder. The
    // local runtime likewise keeps one case's sleeping driver task away from the next.
    SetUp();
    rt::Runtime runtime = rt::Runtime::virtual_time();
    Result r = runtime.block_on([](const Case& c) -> rt::Task<Result> {
      Rig rig;
      rig.consequences->stopped = c.stopped;
      rig.consequences->apply_error = c.apply_error;
      if (c.audio) rig.in->audio = audio_after(1s, *c.audio);
      if (c.estimator_ends) rig.in->estimator = estimator_after(1s);
      // The detached task takes the case by value, since it does not end together with the
      // coroutine that spawned it. The request sender is moved out of the rig, not copied: a copy
      // left behind would keep the channel open and `close_requests` would have no effect.
      rt::spawn([](Case c, CompletionSender done, std::optional<rt::mpsc::UnboundedSender<DesiredSubs>> requests,
                   lane_pump::lane_gate::LaneFailure latch) -> rt::Task<void> {
        co_await rt::sleep(1s);
        if (c.done) (void)done.send(*c.done);
        // The latch builds its text from the two parts, giving "base lane failed: reset". The
        // string in the case serves only as a switch.
        if (c.latch) latch.fail("base", "reset");
        // Any request will do here, because `apply` fails with the scripted error and the loop
        // ends as `Reconcile`.
        if (c.apply_error) (void)requests->send(DesiredSubs{{0, 1}, 1});
        // "control gone" and "stopped" both close the channel; the `stopped` flag alone decides
        // between an error and "ok".
        if (c.close_requests) requests.reset();
        co_await rt::sleep_forever();  // holds the senders it was not asked to drop
      }(c, *rig.completions, std::exchange(rig.requests, std::nullopt), rig.in->failure))
          .detach();
      co_return co_await run_media_loop(std::move(rig.consequences), std::move(*rig.in));
    }(c));
    EXPECT_EQ(text_of(r), c.want) << c.name;
  }
}

TEST_F(MediaLoopTest, ALaneFailureLatchedDuringTeardownStillFailsACleanEnd) {
  rt_.block_on([](MediaLoopTest* t) -> rt::Task<void> {
    Rig rig;
    rig.consequences->stopped = true;
    rig.consequences->late_failure = rig.in->failure;
    rig.consequences->shutdown_error = "teardown timeout on sid 1: lane could not be definitively closed";
    // With the only sender gone before the loop starts, the first pass already finds the requests
    // ended, and the `stopped` flag turns that into a clean end.
    rig.requests.reset();
    Result r = co_await run_media_loop(std::move(rig.consequences), std::move(*rig.in));
    // The late fatal comes before the teardown error.
    EXPECT_EQ(
        text_of(r),
        "a transport-class lane failure was latched but lost the terminal race: chroma lane failed: stream reset");
    EXPECT_EQ(*rig.key_saver_ends, 1);
    const std::string s = t->summary();
    EXPECT_NE(s.find("Stopped"), std::string::npos) << s;
    // The stop error lost to the late lane failure in the result, but the summary must still show
    // it.
    EXPECT_NE(s.find("teardown timeout on sid 1"), std::string::npos) << s;
  }(this));
}

TEST_F(MediaLoopTest, AnAppliedRequestDoesNotEndTheLoopAndAClosedCompletionChannelIsLeftOut) {
  rt_.block_on([](MediaLoopTest*) -> rt::Task<void> {
    Rig rig;
    auto applied = rig.consequences->applied;
    (void)rig.requests->send(DesiredSubs{{0}, 1});
    (void)rig.requests->send(DesiredSubs{{0, 1}, 2});
    rig.completions.reset();  // every completion sender gone: the loop must not spin on it
    // Takes over the last request sender and drops it at 5 s. The two requests already queued are
    // delivered before the channel reports its end.
    rt::spawn([](std::optional<rt::mpsc::UnboundedSender<DesiredSubs>> tx) -> rt::Task<void> {
      co_await rt::sleep(5s);
      tx.reset();
    }(std::exchange(rig.requests, std::nullopt)))
        .detach();
    const rt::Instant start = rt::now();
    Result r = co_await run_media_loop(std::move(rig.consequences), std::move(*rig.in));
    EXPECT_EQ(text_of(r), "control lane ended — the session cannot continue without it");
    EXPECT_EQ(*applied, (std::vector<std::uint64_t>{1, 2}));
    // Exactly 5 s shows that neither an applied request nor the closed completion channel ended
    // the loop early.
    EXPECT_EQ(rt::now() - start, 5s);
  }(this));
}

// The `transport` flag alone picks between the two secondary wordings. None of the first three
// outcomes reads the findings, so the default ones are enough.
TEST(MediaResult, ASecondaryEndNamesItsStream) {
  const TeardownFindings clean;
  EXPECT_EQ(text_of(media_result(MediaOutcome{MediaOutcome::Secondary{2, true, "stream reset"}}, clean)),
            "sid 2 transport failure ended the session: stream reset");
  EXPECT_EQ(text_of(media_result(MediaOutcome{MediaOutcome::Secondary{2, false, "cancelled"}}, clean)),
            "sid 2 forwarder did not complete normally: cancelled");
  EXPECT_EQ(text_of(media_result(
                MediaOutcome{MediaOutcome::Estimator{std::unexpected(std::string("index out of range"))}}, clean)),
            "the session's link estimator did not complete normally (index out of range) — the session can no "
            "longer measure its link or constrain any chain");
  // A clean end reports a parked audio child.
  TeardownFindings parked;
  // Sets an audio error and a stop error together to pin their order: the audio one must win. The
  // estimator finding keeps its default, which folds to success.
  parked.audio = ChildOutcome<AudioEnd>::wedged();
  parked.teardown = fail("teardown timeout on sid 1: lane could not be definitively closed");
  EXPECT_EQ(text_of(media_result(MediaOutcome{MediaOutcome::Stopped{}}, parked)),
            "the session's audio task did not stop within the teardown bound; its handle is parked for the "
            "post-carrier-close reap");
  // Any other outcome drops the teardown error.
  EXPECT_EQ(text_of(media_result(MediaOutcome{MediaOutcome::ControlGone{}}, parked)),
            "control lane ended — the session cannot continue without it");
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
