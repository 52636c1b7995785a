/*
 * Drives the link estimator against a scripted session in virtual time and checks what it
 * publishes, commits and logs. The scripted book answers the estimator's questions from plain
 * fields and records its publications and commits. A shared runner starts the task, lets a test
 * change the script or kick the estimator at a chosen moment, and stops it after a set time. Steps
 * are placed between the passes, which fall every 5 s, so that each test knows which pass sees a
 * change first.
 */
#include "host/pump_b3/link_tick/link_estimator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::pump_b3::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Microseconds. Starting far above zero keeps subtractions such as now_us - 20'000 from wrapping.
constexpr std::uint64_t kWallStart = 1'000'000'000'000;

// A session the test scripts: two measured lanes, a viewer that acknowledges
// at once, and a record of every publication.
struct ScriptedBook final : TickBook {
  // The scripted wall clock counts from this instant, so it has to be set inside the runtime
  // before the estimator task starts.
  rt::Instant started{};  // set when the run starts
  bool is_hidden = false;
  // Pairs of lane id and epoch. Live and measured lanes are separate fields, so a test can make
  // them differ.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live{{0, 1}, {2, 1}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured{{0, 1}, {2, 1}};
  // Feeds both the signal's undelivered time and the acknowledgement age, so raising this one
  // field scripts a stalled viewer.
  std::uint64_t undelivered_ms = 0;
  std::uint64_t painted_age_us = 10'000;
  bool probe_capable = false;
  // Empty until a test supplies it, which stands for a first key that has not yet been answered
  // for.
  std::optional<PromotionSignal> first_key;
  std::optional<GateSample> sample;
  struct Publication {
    std::uint32_t bps;
    bool live;
    bool operator==(const Publication&) const = default;
  };
  std::vector<Publication> published;
  // Counts only the assemblies asked to commit; this is how the tests tell full passes from
  // warm-up passes.
  int committed = 0;
  int reconciled = 0;

  std::uint64_t wall_now_us() override {
    return kWallStart + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - started).count());
  }
  bool hidden() override { return is_hidden; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override { return live; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override { return measured; }
  // The evidence is stamped 20 ms before the pass, so it stays recent however long the run lasts.
  // Only the undelivered time can make the link look stalled.
  PassEstimate assemble(std::uint64_t now_us, bool commit) override {
    committed += commit ? 1 : 0;
    PassEstimate est;
    est.signal.undelivered_ms = undelivered_ms;
    est.signal.feedback_age_us = 20'000;
    est.painted_age_us = painted_age_us;
    est.ack_age_ms = undelivered_ms;
    est.rfid = 42;
    est.evidence_us = now_us - 20'000;
    return est;
  }
  // One entry per second from `from` up to but not including `to`, with offered equal to
  // delivered, so the link seems to carry everything: 3,000,000 bytes × 8 is 24 Mbit/s. `to` must
  // not be below `from`, or the unsigned count wraps.
  std::vector<media_core::ladder::RateSecond> rate_seconds(std::uint64_t from, std::uint64_t to) override {
    return std::vector<media_core::ladder::RateSecond>(to - from, {3'000'000, 3'000'000});  // 24 Mbit/s
  }
  std::optional<media_core::ladder::LocalQueuePressure> local_pending() override { return std::nullopt; }
  std::optional<PromotionSignal> promotion_signal() override { return first_key; }
  adaptive::WarmupSnapshot warmup_view(std::uint64_t) override { return {}; }
  bool dc_probe_capable() override { return probe_capable; }
  std::optional<GateSample> gate_sample() override { return sample; }
  bool producer_chroma444() override { return true; }
  bool game_mode() override { return false; }
  // Keeps the rate and the live flag in call order; the evidence time is not recorded.
  void publish(std::uint32_t rate_bps, bool is_live, std::uint64_t) override {
    published.push_back({rate_bps, is_live});
  }
  std::uint64_t allocator_created_us() override { return kWallStart; }
  void reconcile_budget(std::uint64_t) override { ++reconciled; }
};

// Replaces the process-wide log receiver for as long as it lives and resets it on destruction. It
// must therefore exist before the run whose lines a test counts, and two of them should not
// overlap.
struct Logs {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  Logs() { platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value()); }
  ~Logs() { platform::log::testing::reset_global(); }
  std::size_t count(std::string_view prefix) const { return log->count(prefix); }
};

// Runs the estimator for `run_for`, calling `step` at `at` (if given).
std::optional<EstimatorEnd> run_estimator(const std::shared_ptr<ScriptedBook>& book, LinkEstimator& est,
                                          rt::Duration run_for, rt::Duration at = {},
                                          std::function<void(ScriptedBook&, LinkEstimator&)> step = {}) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine's frame. The estimator is passed as a raw pointer and has to outlive block_on, which
  // it does as the caller's local.
  return runtime.block_on([](std::shared_ptr<ScriptedBook> b, LinkEstimator* e, rt::Duration total, rt::Duration when,
                             std::function<void(ScriptedBook&, LinkEstimator&)> act)
                              -> rt::Task<std::optional<EstimatorEnd>> {
    b->started = rt::now();
    // The task is moved out, so an estimator can be run once. Its kick and reaped members stay
    // behind for the step and for the checks after the run.
    auto handle = rt::spawn(std::move(e->task));
    rt::Duration slept{};
    if (act) {
      co_await rt::sleep(when);
      // Time spent waiting for the step counts towards the total: a 16 s run with a step at 12 s
      // has 4 s left. `at` must not exceed `run_for`.
      slept = when;
      act(*b, *e);
    }
    auto ended = co_await rt::select_biased(handle, rt::sleep(total - slept));
    // Index 0 means the estimator ended by itself before the time ran out. A join without a value
    // also gives nullopt, so nullopt alone does not prove that the task was still running.
    if (ended.index() == 0) {
      auto& result = std::get<0>(ended);
      co_return result ? std::optional(*result) : std::nullopt;
    }
    handle.abort();
    co_return std::nullopt;
  }(book, &est, run_for, at, std::move(step)));
}

// Follows the publications through warm-up, a kick and the first full pass.
TEST(LinkEstimatorRun, WarmUpHoldsTheStartRungThenTheLadderSteps) {
  Logs logs;
  auto book = std::make_shared<ScriptedBook>();
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  // Passes at 5 s and 10 s warm up; the kick at 12 s republishes without a
  // pass; the pass at 15 s steps the ladder.
  int committed_at_kick = -1;
  std::size_t published_at_kick = 0;
  // The counts are taken before the kick is sent, so they cover the start and the two warm-up
  // passes but not the kick's own publication.
  const auto ended = run_estimator(book, est, 16s, 12s, [&](ScriptedBook& b, LinkEstimator& e) {
    committed_at_kick = b.committed;
    published_at_kick = b.published.size();
    e.kick->notify_one();
  });
  EXPECT_EQ(ended, std::nullopt);
  const auto lines = logs.log->lines();
  std::vector<std::string> rows;
  for (const auto& l : lines) {
    // Keeps two kinds of row, so other log lines can come and go without breaking the comparison.
    if (l.starts_with("ladder warm-up") || l.starts_with("lane set changed")) rows.push_back(l);
  }
  // The warmup number is what remains after the pass, 1 and then 0. The third row comes from the
  // kick alone, since the scripted lanes never change.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "ladder warm-up (holding startup rung) warmup=1 rfid=42 excess_ms=0",
                      "ladder warm-up (holding startup rung) warmup=0 rfid=42 excess_ms=0",
                      "lane set changed — allocation rederived lanes=2 rung_kbps=24000",
                  }));
  // Start, two warm-up passes, the kick, one full pass.
  ASSERT_EQ(book->published.size(), 5U);
  EXPECT_EQ(published_at_kick, 3U);
  EXPECT_EQ(committed_at_kick, 0);  // warm-up and the kick commit nothing
  EXPECT_EQ(book->committed, 1);
  for (const auto& p : book->published) EXPECT_TRUE(p.live);
  EXPECT_EQ(book->published[0].bps, 24'000'000U);
  // The budget is reconciled as often as a rate is published, including at the start and on the
  // kick.
  EXPECT_EQ(book->reconciled, 5);
  EXPECT_FALSE(est.reaped->load());
}

// The link is stalled from the start, yet the two warm-up passes do not count towards the reap. It
// takes three full passes, so the run ends at 25 s, well before its 60 s limit.
TEST(LinkEstimatorRun, AckStallReapsAtTheEndOfAFullPass) {
  auto book = std::make_shared<ScriptedBook>();
  book->undelivered_ms = 12'000;
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  Logs logs;
  // Warm-up at 5 s and 10 s; three stalled full passes at 15, 20 and 25 s.
  const auto ended = run_estimator(book, est, 60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->why, "client ACKs stalled");
  EXPECT_TRUE(est.reaped->load());
  EXPECT_EQ(book->committed, 3);
  // Unacknowledged for over 10 s: those publications do not count for ceilings.
  EXPECT_FALSE(book->published.back().live);
  EXPECT_EQ(logs.count("ladder watchdog: client ACKs stalled"), 1U);
}

// Both lanes stay measured, so the hidden flag alone holds the passes back. An hour has room for
// 720 passes of 5 s, which makes a repeated warning or a stray publication show up in the counts.
TEST(LinkEstimatorRun, AHiddenSessionWarnsOnceAndNeverSteps) {
  auto book = std::make_shared<ScriptedBook>();
  book->is_hidden = true;
  book->undelivered_ms = 12'000;  // would reap if a pass ran
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  Logs logs;
  EXPECT_EQ(run_estimator(book, est, 3600s), std::nullopt);
  EXPECT_EQ(logs.count("ladder: no measurable lane — session hidden or every live lane is admission-withheld "
                       "hidden=true live_lanes=2 visible_lanes=2"),
            1U);
  EXPECT_EQ(book->committed, 0);
  EXPECT_EQ(book->published.size(), 1U);  // the start's only
}

TEST(LinkEstimatorRun, PromotionArmsAtTheBootstrapRungAndRaisesOnTheFirstKey) {
  // The variables are set before the estimator is created and stay set until the test ends.
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar bootstrap("TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS", "6");
  auto book = std::make_shared<ScriptedBook>();
  book->probe_capable = true;
  TickShared shared;
  // Opened beforehand so that the last check proves the estimator closed it, rather than finding
  // it closed from the start.
  shared.chroma_permit->store(true);
  LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000);
  Logs logs;
  // At 7 s the first key arrives having carried 1,500,000 bytes/s (12 Mbit/s).
  const auto ended = run_estimator(book, est, 11s, 7s, [](ScriptedBook& b, LinkEstimator&) {
    // 1,500,000 bytes/s × 8 is 12 Mbit/s, above the 6 Mbit/s bootstrap rung and below the 24
    // Mbit/s top. Arriving at 7 s, the key is first seen by the pass at 10 s, just before the run
    // ends at 11 s.
    b.first_key = PromotionSignal{1'500'000, 3, 200'000, false, 9};
  });
  EXPECT_EQ(ended, std::nullopt);
  EXPECT_EQ(logs.count("DC startup promotion: lazily armed — controller demoted to the bootstrap rung "
                       "bootstrap_kbps=6000 first_probe=\"skip-hold\" warmup=2"),
            1U);
  EXPECT_EQ(logs.count("DC startup promotion: raise-only jump applied new_kbps=12000 e2e_rate_bytesps=1500000"), 1U);
  // The pass that promoted ended warm-up: one warm-up row only (at 5 s).
  EXPECT_EQ(logs.count("ladder warm-up (holding startup rung)"), 1U);
  ASSERT_GE(book->published.size(), 3U);
  EXPECT_EQ(book->published[0].bps, 6'000'000U);
  EXPECT_EQ(book->published.back().bps, 12'000'000U);
  EXPECT_FALSE(shared.chroma_permit->load());  // closed when promotion armed
}

// Runs the same script twice with a threshold of 10 frames; only the second frame count differs,
// 105 against 110.
TEST(LinkEstimatorRun, ChromaWaitsForTheStartupGate) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar frames("TAVRIC_DC_STARTUP_CHROMA_FRAMES", "10");
  platform::env::ScopedVar fresh("TAVRIC_DC_STARTUP_CHROMA_FRESH_MS", "60000");
  auto book = std::make_shared<ScriptedBook>();
  book->probe_capable = true;
  // The key is there from the first pass, so promotion ends warm-up at 5 s and the pass at 10 s is
  // already a full one.
  book->first_key = PromotionSignal{3'000'000, 3, 200'000, false, 9};  // 24 Mbit/s: back to the top
  TickShared shared;
  LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000);
  // Full passes at 10 s (waiting → counting) and 15 s (5 frames: still counting).
  book->sample = GateSample{kWallStart, 100};
  // The change at 12 s falls between the two full passes: the one at 10 s takes 100 as its base
  // and the one at 15 s sees the new count.
  run_estimator(book, est, 16s, 12s, [](ScriptedBook& b, LinkEstimator&) {
    b.sample = GateSample{b.wall_now_us(), 105};
  });
  EXPECT_FALSE(shared.chroma_permit->load());

  // A fresh book and fresh shared state keep the first run's count and permit out of the second.
  auto open_book = std::make_shared<ScriptedBook>();
  open_book->probe_capable = true;
  open_book->first_key = book->first_key;
  open_book->sample = GateSample{kWallStart, 100};
  TickShared open_shared;
  LinkEstimator opened = LinkEstimator::create(open_book, open_shared, 24'000'000);
  run_estimator(open_book, opened, 16s, 12s, [](ScriptedBook& b, LinkEstimator&) {
    // 110 - 100 is exactly 10, so reaching the threshold is enough to open the permit.
    b.sample = GateSample{b.wall_now_us(), 110};
  });
  EXPECT_TRUE(open_shared.chroma_permit->load());
}

}  // namespace
}  // namespace tavric_host::pump_b3::link_tick
