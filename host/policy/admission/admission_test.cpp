/*
 * Drives the admission book with a hand-moved clock and a settable amount of reserved work, so
 * rates and waits can be checked against exact arithmetic. Most tests query once to create the
 * chain's record, feed outputs or completions, advance the clock and query again, since a second
 * closes only on such a call. Class and counters are read back through the history, which holds
 * closed seconds only. The remaining tests cover token ownership, the default hooks, log
 * throttling and the diagnostics record.
 */
#include "host/policy/admission/admission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/media/game_mode/game_mode.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::admission {
namespace {

using platform::log::testing::RecordingReceiver;

// 2,073,600 pixels: a prior frame of 11,664 bytes, and a quality-floor frame of 3,862 bytes for
// H.264 or 1,607 for HEVC. The expected rates below follow from these.
constexpr std::uint64_t kPixels1080p = std::uint64_t{1920} * 1080;
// Must not be zero, because a record takes a query time of zero as never queried.
constexpr std::uint64_t kStart = 1'000'000'000;

// The hooks made here read the fixture's clock and work count by `this`, so changing either member
// affects books already built.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new receiver for each test keeps log lines of one test out of the next one's counts.
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // The book is returned by value, with no shared pointer owning it. Its tokens therefore carry an
  // empty book reference, and tests finish them through book.finish().
  AdmissionBook make() {
    return AdmissionBook(AdmissionBook::Hooks{[this] { return now_; }, [this](std::uint32_t) { return work_; }});
  }
  void advance_ms(std::uint64_t ms) { now_ += ms * 1000; }
  // Maps an unthrottled answer to 0, which no real interval can give.
  static double fps_of(std::optional<std::uint64_t> interval) {
    return interval ? 1e6 / static_cast<double>(*interval) : 0.0;
  }

  std::uint64_t now_ = kStart;
  std::size_t work_ = 0;
  std::shared_ptr<RecordingReceiver> log_;
};

TEST_F(AdmissionTest, PriorEstimateForANewChain) {
  auto book = make();
  // 2 Mbit/s is 250,000 bytes/s; over 11,664 bytes that is 21.43 fps, or 46,656 µs.
  EXPECT_EQ(book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt), 46'656u);
  const auto history = book.history(1, 0);
  EXPECT_TRUE(history.empty()) << "no second closed yet";
  EXPECT_NEAR(*book.floor_fps(1, 2'000'000), 2'000'000 * 0.85 / (0.0149 * kPixels1080p), 1e-9);
  EXPECT_FALSE(book.floor_fps(2, 2'000'000)) << "unknown chain";
}

// Each case uses its own book, so no plan or estimate carries over from the case before.
TEST_F(AdmissionTest, MeasuredSizesSetTheClass) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
  struct Case {
    const char* name;
    std::uint32_t budget;
    std::size_t delta_bytes;
    bool hevc;
    Class expected;
    double fps;
  };
  // The rate is the larger of light and floor. At 8 Mbit/s with 10,000-byte deltas, light is
  // 700,000 / 10,000 = 70 fps and floor 850,000 / 3,862 = 220.1, so the floor sets the class.
  const Case cases[] = {
      {"H.264 quality floor", 600'000, 10'000, false, Class::RateBound, 16.50},
      {"HEVC floor is lower per pixel", 600'000, 10'000, true, Class::RateBound, 39.67},
      {"small deltas run light", 600'000, 2'000, false, Class::Light, 26.25},
      {"light at 60 fps or more is unthrottled", 2'000'000, 2'000, false, Class::Light, 87.5},
      {"a high budget raises the floor rate past 60 fps", 8'000'000, 10'000, false, Class::RateBound, 220.1},
  };
  for (const auto& c : cases) {
    auto book = make();
    book.query_interval_us(1, c.budget, kPixels1080p, true, std::nullopt);
    advance_ms(400);
    // For the HEVC case this output also replaces the record, as the query had assumed H.264; the
    // picture size is kept.
    book.on_encoded_origin(1, c.delta_bytes, false, c.hevc, false);
    // Past the ramp: a fresh plan taken a few queries later settles on the class's rate.
    for (int i = 0; i < 12; ++i) {
      // Half a second is the longest step the ramp credits, so each pass may raise the plan by the
      // full 25 %. From 6.43 fps, five passes reach the 16.5 fps floor.
      advance_ms(500);
      book.query_interval_us(1, c.budget, kPixels1080p, true, std::nullopt);
    }
    // No time has passed since the last query, so the settled plan is returned unchanged.
    const auto interval = book.query_interval_us(1, c.budget, kPixels1080p, true, std::nullopt);
    if (c.fps >= 60) {
      EXPECT_FALSE(interval) << c.name << ": 60 fps or more is unthrottled";
    } else {
      EXPECT_NEAR(fps_of(interval), c.fps, 0.05) << c.name;
    }
    book.query_interval_us(1, c.budget, kPixels1080p, false, std::nullopt);
    // The class becomes visible only once its second closes, hence a full second and one more
    // query before reading the history.
    advance_ms(1000);
    book.query_interval_us(1, c.budget, kPixels1080p, false, std::nullopt);
    const auto history = book.history(1, 0);
    ASSERT_FALSE(history.empty()) << c.name;
    EXPECT_EQ(history.back().cls, c.expected) << c.name;
  }
}

TEST_F(AdmissionTest, RisingLimitRampsAndFallingLimitAppliesAtOnce) {
  auto book = make();
  const auto prior = book.query_interval_us(1, 600'000, kPixels1080p, false, std::nullopt);
  EXPECT_NEAR(fps_of(prior), 75'000.0 / 11'664.0, 0.01);
  advance_ms(400);
  // Measures 10,000 bytes, which moves the target from the prior rate to the 16.5 fps floor.
  book.on_encoded_origin(1, 10'000, false, false, false);
  advance_ms(100);
  // Exactly 500 ms after the first plan, so the whole 25 % is allowed: 6.43 fps becomes 8.04.
  const auto ramped = book.query_interval_us(1, 600'000, kPixels1080p, false, std::nullopt);
  EXPECT_NEAR(fps_of(ramped), 1.25 * 75'000.0 / 11'664.0, 0.01) << "RateBound would be 16.5 fps";
  advance_ms(100);
  const auto small_step = book.query_interval_us(1, 600'000, kPixels1080p, false, std::nullopt);
  EXPECT_NEAR(fps_of(small_step), fps_of(ramped) * std::pow(1.25, 0.2), 0.01) << "a tenth of a second: 1.25^0.2";

  // A lower budget lowers the floor rate below the plan: that applies at once.
  advance_ms(10);
  // 25,000 bytes/s × 0.85 / 3,862 = 5.50 fps, below the plan of about 8.4, so the ramp does not
  // apply.
  EXPECT_NEAR(fps_of(book.query_interval_us(1, 200'000, kPixels1080p, true, std::nullopt)), 5.50, 0.01);
}

TEST_F(AdmissionTest, SheddingUnlessNativeWorkIsReserved) {
  // Runs the same completions without and with reserved work; only the first may shed.
  for (std::size_t work : {std::size_t{0}, std::size_t{2}}) {
    work_ = work;
    auto book = make();
    book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
    for (int i = 0; i < 10; ++i) {
      auto token = book.begin_encode(1, 0xABC, 1);
      ASSERT_TRUE(token);
      // Seven of ten succeed, under the 80 % that avoids shedding.
      book.finish(*token, i < 7);
    }
    advance_ms(1000);
    const auto interval = book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
    if (work == 0) {
      EXPECT_NEAR(fps_of(interval), 7.7, 0.01) << "1.1 × 7 frames with output";
      // Closes the second in which the shedding plan was made, so that its class reaches the
      // history.
      advance_ms(1000);
      book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
      EXPECT_EQ(book.history(1, 0).back().cls, Class::Shedding);
    } else {
      // With shedding suspended the chain stays on the prior rate of 21.43 fps.
      EXPECT_NEAR(fps_of(interval), 250'000 / 11'664.0, 0.01) << "reserved work suspends shedding";
    }
  }
}

// The hooks are built once and the policy's surroundings changed afterwards, which checks that
// each call reads the current state.
TEST_F(AdmissionTest, DefaultHooksCountPrimarySourceWork) {
  native_source_admission::set_enabled(true);
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  // One entry of work, so the primary chain counts one.
  policy->source_work = {{1}};
  auto hints = std::make_shared<chain_api::ChainHints>();
  auto game = std::make_shared<game_mode::GameMode>();
  const auto hooks = AdmissionBook::default_hooks(native_policy::Policy(policy), hints, game);
  EXPECT_EQ(hooks.source_work(0), 1u);
  EXPECT_EQ(hooks.source_work(1), 0u) << "only the primary chain";
  game->set(true);
  EXPECT_EQ(hooks.source_work(0), 0u);
  game->set(false);
  // The hints object is shared with the hook, so this change reaches it without building new
  // hooks.
  hints->active_codec = chain_api::kActiveCodecAv1;
  EXPECT_EQ(hooks.source_work(0), 0u);
  hints->active_codec = 0;
  native_source_admission::set_enabled(false);
  EXPECT_EQ(hooks.source_work(0), 0u);
}

TEST_F(AdmissionTest, BucketDebtAddsAWaitUnlessQuiet) {
  auto book = make();
  // 8 Mbit/s: 1,000,000 bytes/s, a 500,000-byte bucket.
  book.query_interval_us(1, 8'000'000, kPixels1080p, false, std::nullopt);
  // Sets the last submission time to the start of the test, from which the wait below is counted.
  auto token = book.begin_encode(1, 1, 1);
  ASSERT_TRUE(token);
  advance_ms(100);
  // A 150,000-byte key frame against 100,000 bytes earned: 50,000 in debt.
  book.on_encoded_origin(1, 150'000, true, false, false);
  // The bucket started empty and earned 100,000 bytes in 100 ms. The debt of 50,000 takes 50 ms to
  // repay, on top of the 100 ms since the begin.
  const auto loud = book.query_interval_us(1, 8'000'000, kPixels1080p, false, std::nullopt);
  EXPECT_EQ(loud, 100'000u + 50'000u) << "since the last begin, plus the time to repay";
  // The prior rate is 1,000,000 / 11,664 = 85.7 fps.
  EXPECT_FALSE(book.query_interval_us(1, 8'000'000, kPixels1080p, true, std::nullopt))
      << "a quiet query ignores the debt: the prior rate alone is above 60 fps";
  // The caller's last submission time moves the start of the wait.
  EXPECT_EQ(book.query_interval_us(1, 8'000'000, kPixels1080p, false, kStart + 100'000), 50'000u);
}

TEST_F(AdmissionTest, KeyAndIdleOutputsDrainButLeaveTheEstimate) {
  auto book = make();
  book.query_interval_us(1, 8'000'000, kPixels1080p, false, std::nullopt);
  advance_ms(100);
  book.on_encoded_origin(1, 10'000, false, false, false);
  // Two outputs of 900,000 bytes leave the bucket 1,710,000 bytes in debt, well over a second's
  // worth of budget.
  book.on_encoded_origin(1, 900'000, true, false, false);
  book.on_encoded_origin(1, 900'000, false, false, true);
  advance_ms(1);
  // Light at 700,000 / 10,000 = 70 fps: still unthrottled, so the estimate kept 10,000.
  EXPECT_GT(*book.query_interval_us(1, 8'000'000, kPixels1080p, false, std::nullopt), 1'000'000u)
      << "the outputs drained the bucket into debt";
  EXPECT_FALSE(book.query_interval_us(1, 8'000'000, kPixels1080p, true, std::nullopt));
}

TEST_F(AdmissionTest, SmallerFramesDecayTheEstimate) {
  auto book = make();
  book.query_interval_us(1, 800'000, kPixels1080p, true, std::nullopt);
  // The first measurement replaces the 11,664-byte prior at once, without decay.
  book.on_encoded_origin(1, 8'000, false, false, false);
  advance_ms(1000);
  book.on_encoded_origin(1, 4'000, false, false, false);  // half-way after one second: 6,000
  advance_ms(2000);
  book.query_interval_us(1, 800'000, kPixels1080p, true, std::nullopt);
  advance_ms(2000);
  // Light = 100,000 × 0.7 / 6,000 = 11.67 fps, under the 27.5 fps floor: RateBound.
  for (int i = 0; i < 8; ++i) {
    advance_ms(500);
    book.query_interval_us(1, 800'000, kPixels1080p, true, std::nullopt);
  }
  EXPECT_NEAR(fps_of(book.query_interval_us(1, 800'000, kPixels1080p, true, std::nullopt)),
              100'000 * 0.85 / (0.0149 * kPixels1080p / 8), 0.05);
  // 8 Mbit/s: light = 700,000 / 6,000 = 116 fps, unthrottled.
  book.query_interval_us(1, 8'000'000, kPixels1080p, true, std::nullopt);
  // The budget rose at the same instant as the last query, so the plan could not grow yet. Five of
  // these steps are enough to take it past 60 fps.
  for (int i = 0; i < 12; ++i) {
    advance_ms(500);
    book.query_interval_us(1, 8'000'000, kPixels1080p, true, std::nullopt);
  }
  EXPECT_FALSE(book.query_interval_us(1, 8'000'000, kPixels1080p, true, std::nullopt));
}

// Failures are reported with tokens of two outdated epochs, then three successes with a current
// one. Had the failures counted, 3 of 9 would have caused shedding.
TEST_F(AdmissionTest, StaleCompletionsCountNothing) {
  auto book = make();
  EXPECT_FALSE(book.begin_encode(1, 1, 1)) << "a chain never queried has no record";
  book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
  auto before = book.begin_encode(1, 1, 1);
  // A resolution change starts a new epoch.
  book.query_interval_us(1, 2'000'000, std::uint64_t{1280} * 720, false, std::nullopt);
  for (int i = 0; i < 5; ++i) {
    book.finish(*before, false);
  }
  auto other_session = book.begin_encode(1, 2, 1);
  // Built by hand with an epoch that is not the record's current one, to stand for a token of an
  // earlier encoder.
  auto old_session = Completion{other_session->epoch - 1, 1, {}};
  book.finish(old_session, false);
  for (int i = 0; i < 3; ++i) {
    // Same session and generation as the begin above, so the epoch stays and all three completions
    // count.
    book.finish(*book.begin_encode(1, 2, 1), true);
  }
  advance_ms(1000);
  // The smaller picture has a prior frame of 5,184 bytes, giving 48.2 fps.
  EXPECT_NEAR(fps_of(book.query_interval_us(1, 2'000'000, std::uint64_t{1280} * 720, false, std::nullopt)),
              250'000 / (1280 * 720 * 0.045 / 8), 0.01)
      << "no shedding: the failures belonged to older epochs";
}

// Each chain holds a book of its own: a token finishes into the book that
// began it, never another chain's, and into none once that book is gone.
TEST_F(AdmissionTest, TokensFinishIntoTheBookThatBeganThem) {
  auto hooks = AdmissionBook::Hooks{[this] { return now_; }, [](std::uint32_t) { return std::size_t{0}; }};
  // Shared ownership is required here: without it begin_encode() could not put a reference to the
  // book into the token.
  auto first = std::make_shared<AdmissionBook>(hooks);
  auto second = std::make_shared<AdmissionBook>(hooks);
  for (const auto& book : {first, second}) book->query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
  for (int i = 0; i < 10; ++i) {
    auto token = first->begin_encode(1, 0xABC, 1);
    ASSERT_TRUE(token);
    std::move(*token).finish(i < 7);
    // These tokens are dropped unfinished, so the second book sees submissions but no completions
    // and has no basis for shedding.
    ASSERT_TRUE(second->begin_encode(1, 0xABC, 1));
  }
  advance_ms(1000);
  EXPECT_NEAR(fps_of(first->query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt)), 7.7, 0.01)
      << "1.1 × 7 frames with output";
  // Any failure leaking over from the first book would show here as a lower rate than the prior's
  // 21.43 fps.
  EXPECT_NEAR(fps_of(second->query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt)), 250'000 / 11'664.0,
              0.01)
      << "the other chain's failures are not this chain's";

  auto orphan = second->begin_encode(1, 0xABC, 1);
  ASSERT_TRUE(orphan);
  second.reset();
  std::move(*orphan).finish(false);  // its book is gone: counts nothing, reaches no other
  // The token can still be read: std::move is only a cast, and finish() does not move its members
  // out.
  EXPECT_EQ(orphan->book.lock(), nullptr);
}

// Second number n, from zero, gets n + 1 begins and one output, so a count identifies which second
// an entry came from.
TEST_F(AdmissionTest, WindowRollAndHistory) {
  auto book = make();
  book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
  for (int second = 0; second < 10; ++second) {
    for (int i = 0; i <= second; ++i) {
      book.begin_encode(1, 1, 1);
    }
    book.on_encoded_origin(1, 10'000, false, false, false);
    advance_ms(1000);
    // This query comes exactly one second after the window opened and closes it.
    book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
  }
  const auto all = book.history(1, 0);
  // Ten seconds were closed and eight are kept, so the front entry is the third one, with 3
  // submissions.
  ASSERT_EQ(all.size(), kHistorySeconds);
  EXPECT_EQ(all.front().submitted, 3u) << "the two oldest seconds were dropped";
  EXPECT_EQ(all.back().submitted, 10u);
  EXPECT_EQ(all.back().emitted, 1u);
  // The bound is inclusive: the seconds that started at 8 s and 9 s qualify.
  EXPECT_EQ(book.history(1, kStart + 8'000'000).size(), 2u);

  // A gap of two seconds or more closes nothing and clears the previous second.
  advance_ms(2500);
  book.query_interval_us(1, 2'000'000, kPixels1080p, false, std::nullopt);
  EXPECT_EQ(book.history(1, 0).size(), kHistorySeconds);
  EXPECT_EQ(book.history(1, 0).back().submitted, 10u);
  EXPECT_TRUE(book.history(9, 0).empty());
}

TEST_F(AdmissionTest, HevcOutputsResetTheRecord) {
  auto book = make();
  book.query_interval_us(1, 600'000, kPixels1080p, false, std::nullopt);
  advance_ms(400);
  book.on_encoded_origin(1, 10'000, false, false, false);
  advance_ms(400);
  // The codec differs from the record's, so the record starts over. That floor_fps() still answers
  // shows the picture size was carried along.
  book.on_encoded_origin(1, 10'000, false, true, false);
  EXPECT_NEAR(*book.floor_fps(1, 600'000), 39.67, 0.01) << "HEVC floor, pixels kept";
}

TEST_F(AdmissionTest, LogsWhileLimitedAtMostOnceASecond) {
  auto book = make();
  // Counts by the message name at the start of the line, so log output from other sources does not
  // disturb the totals.
  const auto admission_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : log_->lines()) {
      n += line.starts_with("admission ") ? 1 : 0;
    }
    return n;
  };
  // 100 Mbit/s for a small picture: unthrottled, never logged.
  book.query_interval_us(1, 100'000'000, std::uint64_t{640} * 480, false, std::nullopt);
  advance_ms(2000);
  book.query_interval_us(1, 100'000'000, std::uint64_t{640} * 480, false, std::nullopt);
  EXPECT_EQ(admission_lines(), 0u);

  // 62,500 / 1,728 = 36.2 fps is limited. The unlimited queries left no log mark, so nothing
  // delays this line.
  book.query_interval_us(1, 500'000, std::uint64_t{640} * 480, false, std::nullopt);
  EXPECT_EQ(admission_lines(), 1u) << "limited: logged at once";
  ASSERT_FALSE(log_->lines().empty());
  EXPECT_NE(log_->lines().back().find("sid=1"), std::string::npos) << log_->lines().back();
  EXPECT_NE(log_->lines().back().find("class=\"Prior\""), std::string::npos) << log_->lines().back();
  EXPECT_NE(log_->lines().back().find("budget_kbps=500"), std::string::npos) << log_->lines().back();
  advance_ms(500);
  // Still limited, but only half a second after the last line.
  book.query_interval_us(1, 500'000, std::uint64_t{640} * 480, false, std::nullopt);
  EXPECT_EQ(admission_lines(), 1u);
  advance_ms(500);
  // A full second has passed, so a line is due; the quiet query must neither write it nor use up
  // its turn, as the next query shows.
  book.query_interval_us(1, 500'000, std::uint64_t{640} * 480, true, std::nullopt);
  EXPECT_EQ(admission_lines(), 1u) << "quiet queries are not logged";
  book.query_interval_us(1, 500'000, std::uint64_t{640} * 480, false, std::nullopt);
  EXPECT_EQ(admission_lines(), 2u);
  advance_ms(1000);
  // The last logged state was limited, so the return to full rate gets one line of its own.
  book.query_interval_us(1, 100'000'000, std::uint64_t{640} * 480, false, std::nullopt);
  EXPECT_EQ(admission_lines(), 3u) << "the first unlimited state logs once more";
  advance_ms(1000);
  // Both the logged and the current state are now unlimited, so time passing no longer brings a
  // line.
  book.query_interval_us(1, 100'000'000, std::uint64_t{640} * 480, false, std::nullopt);
  EXPECT_EQ(admission_lines(), 3u);
}

TEST_F(AdmissionTest, QueriesReachTheBaseUnitDiagnostics) {
  // Enables the diagnostics for the scope of this test.
  base_au_diag::testing::ScopedEnabled on(true);
  auto book = make();
  book.query_interval_us(4, 2'000'000, kPixels1080p, false, std::nullopt);
  // Taking the query must also remove it, or the check after the quiet query would find this one
  // again.
  const auto q = base_au_diag::take_query(4);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->interval_us, 46'656u);
  EXPECT_EQ(q->cls, Class::Prior);
  EXPECT_EQ(q->budget_bps, 2'000'000u);
  EXPECT_EQ(q->query_us, kStart);
  book.query_interval_us(4, 2'000'000, kPixels1080p, true, std::nullopt);
  EXPECT_FALSE(base_au_diag::take_query(4)) << "quiet queries are not recorded";
}

}  // namespace
}  // namespace tavric_host::admission
