/*
 * Drives the watchdogs poll by poll from tables, and checks how the start-up switches turn
 * environment text into numbers, a ladder index and a yes or no. The watchdog cases share a small
 * fixture that owns the counter and the reap flag, and each case starts from a fresh one. The
 * switch cases set the real variables for one loop pass and read them through the production
 * functions.
 */
#include "host/viewer_feedback/link_tick/watchdogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_feedback/link_tick/start_rung.h"
#include "media-core/ladder/ladder.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::link_tick {
namespace {

// The acknowledgement age comes first here, so `{12'000}` is a poll with only that age set, a
// fresh paint and a still counter.
struct Poll {
  std::uint64_t undelivered_ms = 0;
  std::uint64_t painted_age_us = 0;
  std::uint32_t painted_add = 0;  // forced keys since the previous poll
};

struct Dogs {
  std::atomic<std::uint32_t> painted{7};
  std::atomic<bool> reaped{false};
  // Must stay declared after `painted`: members initialise in declaration order, and the baseline
  // of 7 is read from it. A first poll that adds nothing therefore counts as no movement.
  SessionWatchdogs dogs{painted.load()};
  std::optional<std::string_view> poll(const Poll& p) {
    painted += p.painted_add;
    // The ages swap places here, since WatchdogAges puts the paint age first.
    return dogs.poll({p.painted_age_us, p.undelivered_ms}, 42, painted, reaped);
  }
};

// The limit is strict and the run must be unbroken: 12,000, 12,000, 0, 12,000, 12,000 counts 1, 2,
// 0, 1, 2 and does not reap.
TEST(SessionWatchdogs, AckStallNeedsThreeConsecutivePollsAboveTenSeconds) {
  struct Case {
    const char* what;
    std::vector<Poll> polls;
    std::optional<std::string_view> reason;  // of the last poll
    std::uint32_t ack_stalls;
  };
  const std::vector<Case> cases = {
      {"exactly 10,000 ms resets the count", {{10'001}, {10'001}, {10'000}}, std::nullopt, 0},
      {"10,001 ms counts", {{10'001}, {10'001}}, std::nullopt, 2},
      {"a good poll between breaks the run", {{12'000}, {12'000}, {0}, {12'000}, {12'000}}, std::nullopt, 2},
      {"three at 12,000 ms reap", {{12'000}, {12'000}, {12'000}}, "client ACKs stalled", 3},
      // The ack check wins: the paint watchdog is not consulted on the reaping poll.
      {"whatever the paint state",
       {{12'000, 70'000'000, 1}, {12'000, 70'000'000, 1}, {12'000, 70'000'000, 1}},
       "client ACKs stalled",
       3},
  };
  for (const Case& c : cases) {
    Dogs d;
    std::optional<std::string_view> last;
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      last = d.poll(c.polls[i]);
      // Earlier polls must give no reason, which pins the reap to the last poll and not merely to
      // some poll of the case.
      if (i + 1 < c.polls.size()) EXPECT_EQ(last, std::nullopt) << c.what << " poll " << i;
    }
    EXPECT_EQ(last, c.reason) << c.what;
    EXPECT_EQ(d.reaped.load(), c.reason.has_value()) << c.what;
    // The count is still 3 after a reap; reaping does not reset it.
    EXPECT_EQ(d.dogs.ack_stalls(), c.ack_stalls) << c.what;
  }
}

// An old paint alone is not a stall. With `kOld` throughout, counter steps of 1, 1, 0, 1, 1 give
// runs of 1, 2, 0, 1, 2, so the still poll in the middle prevents the reap.
TEST(SessionWatchdogs, PaintStallNeedsTheCounterToMove) {
  struct Case {
    const char* what;
    std::vector<Poll> polls;
    std::optional<std::string_view> reason;
  };
  constexpr std::uint64_t kOld = 61'000'000;
  const std::vector<Case> cases = {
      {"frames flow, no paint for 61 s",
       {{0, kOld, 1}, {0, kOld, 2}, {0, kOld, 1}},
       "viewer not painting while frames flow"},
      {"no paint but the counter stands still", {{0, kOld, 0}, {0, kOld, 0}, {0, kOld, 0}, {0, kOld, 0}}, std::nullopt},
      {"exactly 60,000,999 us is not stalled",
       {{0, 60'000'999, 1}, {0, 60'000'999, 1}, {0, 60'000'999, 1}},
       std::nullopt},
      {"one still poll breaks the run",
       {{0, kOld, 1}, {0, kOld, 1}, {0, kOld, 0}, {0, kOld, 1}, {0, kOld, 1}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Dogs d;
    std::optional<std::string_view> last;
    for (const Poll& p : c.polls) last = d.poll(p);
    EXPECT_EQ(last, c.reason) << c.what;
    // Only the last result is kept above, but the flag is never cleared, so a reap on an earlier
    // poll would show here.
    EXPECT_EQ(d.reaped.load(), c.reason.has_value()) << c.what;
  }
}

TEST(SessionWatchdogs, ReapingLogsTheWarning) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  Dogs acks;
  for (int i = 0; i < 3; ++i) acks.poll({12'000});
  // A second fixture keeps the acknowledgement run of the first from reaching the paint check.
  Dogs paint;
  // The microseconds are cut, not rounded, to milliseconds in the log: 61,234,567 becomes 61234.
  for (int i = 0; i < 3; ++i) paint.poll({0, 61'234'567, 1});
  platform::log::testing::reset_global();
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "ladder watchdog: client ACKs stalled — reaping session undeliv_ms=12000 rfid=42",
                              "ladder watchdog: viewer not painting while frames flow (zombie tab) — reaping session "
                              "painted_ms=61234 rfid=42",
                          }));
}

// One text goes to three switches of different width, so each must fall back on its own.
// 4294967296 is one too large for the two 32-bit values, which take 30 and 6, while the 64-bit age
// accepts it. Zero is a valid value and not a request for the default.
TEST(LinkTickSwitches, DecimalSwitchesFallBackToTheirDefaults) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t frames;
    std::uint64_t fresh_ms;
    std::uint32_t bootstrap_mbps;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30, 1'000, 6},
      {"+12", 12, 12, 12},
      {"12", 12, 12, 12},
      {"0", 0, 0, 0},
      {"-1", 30, 1'000, 6},
      {"12a", 30, 1'000, 6},
      {"12x", 30, 1'000, 6},
      {"", 30, 1'000, 6},
      {"+", 30, 1'000, 6},
      {"-", 30, 1'000, 6},
      {" 12", 30, 1'000, 6},
      {"4294967295", 4'294'967'295U, 4'294'967'295ULL, 4'294'967'295U},
      {"4294967296", 30, 4'294'967'296ULL, 6},
      {"18446744073709551615", 30, 18'446'744'073'709'551'615ULL, 6},
      {"18446744073709551616", 30, 1'000, 6},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value.value_or("(unset)");
    // The three variables must stay in scope until the last expectation, because the switches are
    // read at the calls below.
    platform::env::ScopedVar frames("TAVRIC_DC_STARTUP_CHROMA_FRAMES", c.value);
    platform::env::ScopedVar fresh("TAVRIC_DC_STARTUP_CHROMA_FRESH_MS", c.value);
    platform::env::ScopedVar boot("TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS", c.value);
    const ChromaGate gate = ChromaGate::make();
    EXPECT_EQ(gate.frames_required, c.frames) << shown;
    EXPECT_EQ(gate.fresh_ms, c.fresh_ms) << shown;
    EXPECT_EQ(gate.state, 0U) << shown;
    EXPECT_EQ(gate.baseline_floor, 0U) << shown;
    EXPECT_EQ(bootstrap_megabits(), c.bootstrap_mbps) << shown;
  }
}

TEST(LinkTickSwitches, BootstrapIndexOnTheLadder) {
  const auto rungs = media_core::ladder::build_ladder(24'000'000);  // 24, 12, 6, 3, 1.5, 0.75, 0.4 Mbit/s
  struct Case {
    std::uint32_t mbps;
    std::size_t index;
  };
  // A value between rungs takes the next lower one: 7 gives the 6 Mbit/s rung, 1 gives 0.75. Zero
  // gives the top rung. 4,295 Mbit/s would wrap to 32,704 bit/s in 32 bits, far below the ladder,
  // yet index 0 is expected.
  const std::vector<Case> cases = {
      {6, 2}, {7, 2}, {24, 0}, {100, 0}, {1, 5}, {0, 0}, {4'295, 0},  // 4,295 Mbit/s does not fit 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(bootstrap_index(rungs, c.mbps), c.index) << c.mbps;
}

// The text is compared whole: neither a trailing space nor "true" turns the switch on.
TEST(LinkTickSwitches, PromotionOnlyForExactlyOne) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {std::nullopt, false}, {"0", false}, {"1 ", false}, {"true", false}}) {
    platform::env::ScopedVar v("TAVRIC_DC_STARTUP_PROMOTION", value);
    EXPECT_EQ(startup_promotion_enabled(), on) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
