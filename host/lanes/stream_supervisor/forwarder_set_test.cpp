#include "host/lanes/stream_supervisor/forwarder_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/lanes/stream_supervisor/media_outcome.h"
#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;

// g++ 12 rejects a braced list inside a co_await expression ("array used as
// initializer"), so the tests build the desired list here.
template <class... Sid>
std::vector<std::uint32_t> set_sids(Sid... sid) {
  return {static_cast<std::uint32_t>(sid)...};
}
using namespace std::chrono_literals;

// Streams whose chains are live, with their generations.
using FakeSource = testing::FakeAuSource;

// How a fake forwarder behaves once started.
enum class Body { ObeysStop, IgnoresStop, FailsOnStop, ClosesAfterViewerLeft, WedgesOnClose, Panics, EndsAlone };

class FakeFactory final : public ForwarderFactory {
 public:
  rt::Task<Result> start(ForwarderStart start) override {
    starts.push_back(start.ident);
    Body body = bodies.contains(start.ident.sid) ? bodies[start.ident.sid] : Body::ObeysStop;
    return run(body, start.stop);
  }
  static rt::Task<Result> run(Body body, std::shared_ptr<StopSignal> stop) {
    switch (body) {
      case Body::ObeysStop: co_await stop->wait(); co_return Result{};
      case Body::IgnoresStop: co_await rt::pending(); co_return Result{};
      case Body::FailsOnStop: co_await stop->wait(); co_return fail("lane close failed");
      case Body::ClosesAfterViewerLeft:
        co_await stop->wait();
        co_return fail("secondary lane close failed: The stream was reset or stopped.");
      case Body::WedgesOnClose:
        co_await stop->wait();
        co_return fail("secondary lane close did not complete within its bound (wedged transport)");
      case Body::Panics: co_await rt::yield_now(); rt::panic("lane loop invariant broken");
      case Body::EndsAlone: co_await rt::yield_now(); co_return Result{};
    }
    co_return Result{};
  }
  std::map<std::uint32_t, Body> bodies;
  std::vector<wire::StreamIdent> starts;
};

class KeyRecorder final : public adaptive::KeyframeHooks {
 public:
  void arm_force_kf(const adaptive::KfTarget& target) override { armed.push_back(target.diagnostic()); }
  std::vector<std::string> armed;
};

class ForwarderSetTest : public ::testing::Test {
 public:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    keys_ = std::make_shared<KeyRecorder>();
    source_->streams = {{0, {}}, {2, {}}};
    set_ = std::make_unique<ForwarderSet>(source_, feedback_, factory_);
    set_->set_reference_keys(keys_);
  }
  void TearDown() override {
    set_.reset();
    platform::log::testing::reset_global();
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> starts() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& s : factory_->starts) out.emplace_back(s.sid, s.epoch);
    return out;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::shared_ptr<KeyRecorder> keys_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<feedback::SessionFeedback> feedback_ = feedback::SessionFeedback::create();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::unique_ptr<ForwarderSet> set_;
  rt::Runtime rt_ = rt::Runtime::virtual_time();
};

using Starts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(ForwarderSetTest, DroppingAStreamStopsItWithinTheBoundAndReAddingItGivesANewEpoch) {
  rt_.block_on([](ForwarderSetTest* t) -> rt::Task<void> {
    ForwarderSet& set = *t->set_;
    auto done = *set.take_completions();
    EXPECT_TRUE((co_await set.reconcile(set_sids(0, 2))).has_value());
    EXPECT_EQ(set.live_sids(), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(t->starts(), (Starts{{0, 1}, {2, 1}}));
    EXPECT_EQ(t->factory_->starts[1].source, t->source_->source(2));
    EXPECT_EQ(t->keys_->armed, (std::vector<std::string>{"Stream(0)", "Stream(2)"}));
    EXPECT_EQ(t->feedback_->epochs(), (std::map<std::uint32_t, std::uint32_t>{{0, 1}, {2, 1}}));

    const rt::Instant before = rt::now();
    EXPECT_TRUE((co_await set.reconcile(set_sids(2))).has_value());
    EXPECT_LE(rt::now() - before, ForwarderSet::kStopBound);
    EXPECT_EQ(set.live_sids(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(t->feedback_->epochs(), (std::map<std::uint32_t, std::uint32_t>{{2, 1}}));
    // The stopped forwarder still reports its end once; it is no longer live.
    auto c = co_await done.recv();
    EXPECT_EQ(c, (Completion{ForwarderEnd::source_closed(), 0, 1}));
    EXPECT_FALSE(done.try_recv().has_value());

    // Same list, same generations: nothing starts or stops.
    EXPECT_TRUE((co_await set.reconcile(set_sids(2))).has_value());
    EXPECT_TRUE((co_await set.reconcile(set_sids(0, 2, 0))).has_value());  // a duplicate starts one
    EXPECT_EQ(t->starts(), (Starts{{0, 1}, {2, 1}, {0, 2}}));
    EXPECT_EQ(set.live(0)->epoch, 2u);
    EXPECT_EQ(set.last_epoch(0), 2u);
  }(this));
}

TEST_F(ForwarderSetTest, AMovedGenerationRestartsTheForwarderOnceUnderTheNextEpoch) {
  rt_.block_on([](ForwarderSetTest* t) -> rt::Task<void> {
    ForwarderSet& set = *t->set_;
    EXPECT_TRUE((co_await set.reconcile(set_sids(0, 2))).has_value());
    t->source_->streams[2].gen = 5;
    EXPECT_TRUE((co_await set.reconcile(set_sids(0, 2))).has_value());
    EXPECT_TRUE((co_await set.reconcile(set_sids(0, 2))).has_value());
    EXPECT_EQ(t->starts(), (Starts{{0, 1}, {2, 1}, {2, 2}}));
    EXPECT_EQ(set.live(2)->confirm_gen, 5u);
    EXPECT_EQ(t->log_->count("stream generation moved (swap) — restarting its forwarder sid=2"), 1u);
  }(this));
}

TEST_F(ForwarderSetTest, StartsThatCannotBindAreSkippedOrRefused) {
  rt_.block_on([](ForwarderSetTest* t) -> rt::Task<void> {
    ForwarderSet& set = *t->set_;
    // No chain for stream 9: skipped without an epoch, tried again later.
    EXPECT_TRUE((co_await set.reconcile(set_sids(9, 2))).has_value());
    EXPECT_EQ(set.live_sids(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(set.last_epoch(9), 0u);

    // The epoch space of a stream runs out: refused, never reused.
    set.set_last_epoch_for_test(7, std::numeric_limits<std::uint32_t>::max());
    t->source_->streams[7] = {};
    auto exhausted = co_await set.reconcile(set_sids(2, 7));
    if (exhausted.has_value()) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ(exhausted.error().text,
              "sid 7: forwarder epoch space exhausted for this session — refusing to reuse an epoch a receiver may "
              "already have promoted");
    EXPECT_EQ(set.live_sids(), (std::vector<std::uint32_t>{2}));

    // A primary stream whose source is AV1 only cannot take a base subscription.
    t->source_->streams.erase(0);
    t->source_->exclusive = true;
    auto refused = co_await set.reconcile(set_sids(0));
    if (refused.has_value()) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ(refused.error().text, "native_av1_exclusive: primary subscription refused");
  }(this));
}

TEST_F(ForwarderSetTest, StopOneSaysWhetherTheLaneWasClosedCleanly) {
  struct Case {
    const char* name;
    Body body;
    std::string error;  // empty: success
    rt::Duration waited;
    std::size_t parked;
  };
  const Case cases[] = {
      {"obeys", Body::ObeysStop, "", 0s, 0},
      {"fails", Body::FailsOnStop,
       "teardown of sid 2: forwarder exited with an error before closing its lane: lane close failed", 0s, 0},
      {"ignores", Body::IgnoresStop, "teardown timeout on sid 2: lane could not be definitively closed", 2s, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    factory_->bodies[2] = c.body;
    rt_.block_on([](ForwarderSetTest* t, Case c) -> rt::Task<void> {
      ForwarderSet& set = *t->set_;
      EXPECT_TRUE((co_await set.reconcile(set_sids(2))).has_value());
      const rt::Instant before = rt::now();
      Result r = co_await set.stop_one(2);
      EXPECT_EQ(r ? std::string() : r.error().text, c.error) << c.name;
      EXPECT_EQ(rt::now() - before, c.waited) << c.name;
      EXPECT_EQ(set.reaper().parked_len(), c.parked) << c.name;
      EXPECT_TRUE(set.live_sids().empty()) << c.name;
      EXPECT_FALSE(t->feedback_->epochs().contains(2)) << c.name;  // its lane was retired
      // Not live any more: succeeds at once and retires nothing.
      t->feedback_->publish_lane(2, 9);
      EXPECT_TRUE((co_await set.stop_one(2)).has_value()) << c.name;
      EXPECT_TRUE(t->feedback_->epochs().contains(2)) << c.name;
    }(this, c));
    TearDown();
  }
}

TEST_F(ForwarderSetTest, AWedgedForwarderIsParkedThenCancelledByThePostCloseReap) {
  factory_->bodies[2] = Body::IgnoresStop;
  rt_.block_on([](ForwarderSetTest* t) -> rt::Task<void> {
    ForwarderSet& set = *t->set_;
    auto done = *set.take_completions();
    EXPECT_TRUE((co_await set.reconcile(set_sids(2))).has_value());
    EXPECT_FALSE((co_await set.stop_one(2)).has_value());
    EXPECT_EQ(t->log_->count("forwarder did not exit within the teardown bound — parking its handle and escalating "
                             "to session end sid=2 epoch=1"),
              1u);
    auto late = co_await set.reaper().reap(5s);
    EXPECT_EQ(late, (std::vector<ReapOutcome>{{ReapOutcome::Kind::Cancelled, 2, 1, {}, {}, {}, false}}));
    // Cancelled before reporting: the guard reports Aborted, once.
    // Awaited on its own line: g++ 12 frees the temporaries of a co_await inside EXPECT_EQ twice.
    auto end = co_await done.recv();
    EXPECT_EQ(end, (Completion{ForwarderEnd::aborted(std::string(kUnreportedEnd)), 2, 1}));
    EXPECT_FALSE(done.try_recv().has_value());
  }(this));
}

TEST_F(ForwarderSetTest, EveryForwarderEndIsReportedExactlyOnce) {
  factory_->bodies = {{0, Body::Panics}, {2, Body::EndsAlone}};
  rt_.block_on([](ForwarderSetTest* t) -> rt::Task<void> {
    ForwarderSet& set = *t->set_;
    auto done = *set.take_completions();
    EXPECT_TRUE((co_await set.reconcile(set_sids(0, 2))).has_value());
    std::vector<Completion> got;
    got.push_back(*co_await done.recv());
    got.push_back(*co_await done.recv());
    std::sort(got.begin(), got.end(), [](const Completion& a, const Completion& b) { return a.sid < b.sid; });
    EXPECT_EQ(got, (std::vector<Completion>{{ForwarderEnd::aborted(std::string(kUnreportedEnd)), 0, 1},
                                            {ForwarderEnd::source_closed(), 2, 1}}));
    EXPECT_FALSE(done.try_recv().has_value());
    EXPECT_EQ(t->log_->count("egress lane ended SourceClosed site=\"forwarder-completed\""), 1u);
  }(this));
}

TEST_F(ForwarderSetTest, TheReferenceConsequencesGiveEachEndItsMeaning) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    std::uint32_t epoch;
    ForwarderEnd end;
    std::optional<MediaOutcome> outcome;
    bool still_live;
    int marked_failed;
  };
  const Case cases[] = {
      {"primary", 0, 1, ForwarderEnd::source_closed(),
       MediaOutcome{MediaOutcome::Primary{ForwarderEnd::source_closed()}}, false, 0},
      {"secondary chain closed", 2, 1, ForwarderEnd::source_closed(), std::nullopt, false, 1},
      {"secondary transport", 2, 1, ForwarderEnd::transport_failed("write failed"),
       MediaOutcome{MediaOutcome::Secondary{2, true, "write failed"}}, false, 0},
      {"secondary aborted", 2, 1, ForwarderEnd::aborted("gone"),
       MediaOutcome{MediaOutcome::Secondary{2, false, "gone"}}, false, 0},
      {"superseded epoch", 2, 7, ForwarderEnd::transport_failed("old"), std::nullopt, true, 0},
      {"not live", 9, 1, ForwarderEnd::transport_failed("old"), std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    rt_.block_on([](ForwarderSetTest* t, Case c) -> rt::Task<void> {
      int marked = 0;
      std::string reason;
      ReferenceMediaConsequences consequences(
          std::move(t->set_), [&](std::uint32_t sid, std::string_view why, std::uint32_t gen) {
            ++marked;
            reason = std::string(why) + " " + std::to_string(sid) + " " + std::to_string(gen);
          });
      EXPECT_TRUE((co_await consequences.set().reconcile(set_sids(0, 2))).has_value());
      EXPECT_EQ(consequences.completed(Completion{c.end, c.sid, c.epoch}), c.outcome) << c.name;
      EXPECT_EQ(consequences.set().live(c.sid == 9 ? 2 : c.sid) != nullptr, c.still_live) << c.name;
      EXPECT_EQ(marked, c.marked_failed) << c.name;
      if (marked == 1) {
        EXPECT_EQ(reason, "its capture chain ended 2 1");
      }
      for (std::uint32_t sid : consequences.set().live_sids()) (void)co_await consequences.set().stop_one(sid);
    }(this, c));
    TearDown();
  }
}

// A lane whose close found the viewer's side already gone ended the ordinary
// way: told at info. Any other failure, a wedged close among them, warns.
TEST_F(ForwarderSetTest, AnEndingLaneWarnsOnlyWhenItsFailureIsNotTheViewerLeaving) {
  using platform::log::Level;
  struct Case {
    const char* name;
    Body body;
    Level level;
  };
  const Case cases[] = {
      {"viewer gone", Body::ClosesAfterViewerLeft, Level::info},
      {"wedged", Body::WedgesOnClose, Level::warn},
      {"failed", Body::FailsOnStop, Level::warn},
  };
  for (const Case& c : cases) {
    SetUp();
    factory_->bodies[2] = c.body;
    rt_.block_on([](ForwarderSetTest* t) -> rt::Task<void> {
      EXPECT_TRUE((co_await t->set_->reconcile(set_sids(2))).has_value());
      (void)co_await t->set_->stop_one(2);
    }(this));
    std::vector<Level> levels;
    for (const auto& e : log_->events()) {
      if (e.payload.starts_with("egress lane ended TransportFailed")) levels.push_back(e.level);
    }
    EXPECT_EQ(levels, std::vector<Level>{c.level}) << c.name;
    TearDown();
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
