#include "host/lanes/lane_state/ack_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tavric_host::lane_state {
namespace {

using platform::runtime::Instant;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The window by its definition: every sample scanned at each read.
struct ScannedWindow {
  std::vector<AckSample> samples;

  double read(Instant now) {
    while (samples.size() >= 2 && now - samples[1].at >= seconds(1)) samples.erase(samples.begin());
    if (samples.size() == 1 && now - samples[0].at >= seconds(1)) samples.clear();
    std::uint64_t sum = 0;
    std::optional<Instant> earliest;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i == 0 && now - samples[0].at >= seconds(1)) continue;
      sum = sum + samples[i].bytes < sum ? UINT64_MAX : sum + samples[i].bytes;
      earliest = earliest ? std::min(*earliest, samples[i].earliest_handoff) : samples[i].earliest_handoff;
    }
    if (earliest && !samples.empty() && now - samples[0].at >= seconds(1)) {
      earliest = std::max(*earliest, samples[0].at);
    }
    if (sum == 0 || !earliest || !(*earliest < now)) return 0.0;
    return static_cast<double>(sum) / std::chrono::duration<double>(now - *earliest).count();
  }
};

constexpr Instant kT0 = Instant{} + seconds(1000);

TEST(AckWindowTest, RateCases) {
  struct Case {
    const char* name;
    std::vector<AckSample> samples;
    Instant now;
    double rate;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kT0, 0.0},
      {"one sample over the span since its hand-off", {{kT0, 1'000'000, kT0 - milliseconds(500)}}, kT0, 2'000'000.0},
      {"a lone sample a second old leaves", {{kT0, 1'000, kT0 - milliseconds(10)}}, kT0 + seconds(1), 0.0},
      // The old front no longer counts but bounds the span: 1,500 bytes over
      // the 1.5 s since the front's instant, not since its hand-off.
      {"the old front bounds the span",
       {{kT0, 9'999, kT0 - seconds(5)}, {kT0 + milliseconds(600), 1'500, kT0 - seconds(5)}},
       kT0 + milliseconds(1500),
       1'000.0},
      // The least hand-off after the front counts when it is later than the
      // front's instant.
      {"a later hand-off after the front",
       {{kT0, 9'999, kT0 - seconds(5)}, {kT0 + milliseconds(600), 500, kT0 + milliseconds(1000)}},
       kT0 + milliseconds(1500),
       1'000.0},
      {"a hand-off at now gives no rate", {{kT0, 100, kT0}}, kT0, 0.0},
      {"sums saturate",
       {{kT0, UINT64_MAX, kT0 - milliseconds(500)}, {kT0, 5, kT0}},
       kT0,
       static_cast<double>(UINT64_MAX) * 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckWindow w;
    for (const AckSample& s : c.samples) w.push(s);
    w.expire(c.now);
    EXPECT_DOUBLE_EQ(w.rate(c.now), c.rate);
  }
}

// Random hand-off orders, gaps and byte counts, read at random instants:
// the kept total and least instant give what a full scan gives, and the
// window keeps exactly the samples the scan keeps.
TEST(AckWindowTest, MatchesAScanOfEverySample) {
  std::mt19937_64 rng(25);
  for (int run = 0; run < 50; ++run) {
    AckWindow w;
    ScannedWindow scan;
    Instant now = kT0;
    for (int step = 0; step < 400; ++step) {
      now += milliseconds(rng() % 300);
      if (rng() % 3 != 0) {
        const auto back = milliseconds(rng() % 2500);
        const std::uint64_t bytes = rng() % 4 == 0 ? UINT64_MAX - rng() % 8 : 1 + rng() % 200'000;
        const AckSample s{now, bytes, now - back};
        w.push(s);
        scan.samples.push_back(s);
      }
      w.expire(now);
      const double want = scan.read(now);
      ASSERT_EQ(w.size(), scan.samples.size()) << "run " << run << " step " << step;
      ASSERT_DOUBLE_EQ(w.rate(now), want) << "run " << run << " step " << step;
    }
  }
}

}  // namespace
}  // namespace tavric_host::lane_state
