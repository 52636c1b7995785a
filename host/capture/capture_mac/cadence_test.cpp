/*
 * Pins the interval arithmetic to exact microsecond values, mostly through tables of rows that sit
 * on either side of a boundary. The tests follow the order in which the functions build on each
 * other: the slowest hint and the low-rate guard first, then the hint, the core interval, pushback
 * and the intended cadence. No clock, encoder or shared state is involved, so a failing row points
 * at the arithmetic itself. Table rows stream their name or inputs into the failure message.
 */
#include "host/capture/capture_mac/cadence.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::capture_mac::cadence {
namespace {

using native_source_admission::pushback::Pushback;
using OptUs = std::optional<std::uint64_t>;
constexpr OptUs kNone = std::nullopt;

TEST(Cadence, SlowestHint) {
  struct Case {
    std::uint32_t bps;
    std::uint64_t us;
  };
  // The expected values follow whole multiples of 320'000 bits, held between 1 and 5 fps. 639'999
  // holds one multiple and gives 1 s, 640'000 holds two and gives 500'000, and from 1'600'000
  // (five) the hint stays at 200'000.
  for (const auto& c : std::vector<Case>{{0, 1'000'000},
                                         {639'999, 1'000'000},
                                         {640'000, 500'000},
                                         {960'000, 333'333},
                                         {1'280'000, 250'000},
                                         {1'600'000, 200'000},
                                         {24'000'000, 200'000},
                                         {4'294'967'295u, 200'000}}) {
    EXPECT_EQ(hint_slowest_us(c.bps), c.us) << c.bps;
  }
}

TEST(Cadence, LowRateGuard) {
  struct Case {
    std::uint32_t bps;
    std::uint64_t pixels;
    OptUs us;
  };
  // The shorter of two intervals wins. 1216 x 800 pixels x 0.045 is 43'776 bits, which takes
  // 58'368 us at 750'000 bps, well under the 426'666 us that 320'000 bits would take. For 3840 x
  // 2160 at 999'999 bps the reference is about 373'248 us, so the 320'000 bound applies. The limit
  // of 1'000'000 is exclusive, and zero bitrate or zero pixels gives no guard.
  for (const auto& c : std::vector<Case>{
           {454'000, 3152ull * 2048, 639'842},  // the reference cadence (sustained would be 704,845)
           {999'999, 3840ull * 2160, 320'000},  // the sustained bound
           {750'000, 1216ull * 800, 58'368},
           {1'000'000, 3840ull * 2160, kNone},
           {0, 3840ull * 2160, kNone},
           {500'000, 0, kNone},
       }) {
    EXPECT_EQ(low_rate_guard_us(c.bps, c.pixels), c.us) << c.bps << " " << c.pixels;
  }
}

TEST(Cadence, Stricter) {
  EXPECT_EQ(stricter(10, 20), 20u);
  EXPECT_EQ(stricter(20, 10), 20u);
  EXPECT_EQ(stricter(kNone, 10), 10u);
  EXPECT_EQ(stricter(10, kNone), 10u);
  EXPECT_EQ(stricter(kNone, kNone), kNone);
}

TEST(Cadence, HintInterval) {
  struct Case {
    const char* name;
    OptUs allowed;
    OptUs since_last;
    std::uint32_t bps;
    OptUs intended;
    OptUs hint;
  };
  // At 24'000'000 bps a 16'667 us frame has about 400'000 bits, enough for the engine, so a long
  // pause is hinted at the intended cadence. At 2'000'000 bps it has about 33'333, so the pause is
  // hinted at the slowest value, 200'000. Without admission a gap must reach that slowest value to
  // yield a hint, which is why 100'000 gives none even on the fast link.
  for (const auto& c : std::vector<Case>{
           {"below the guard, nothing planned", kNone, 5'000'000, 500'000, 16'667, 200'000},
           {"below the guard, floored to 15 fps", 40'000, 0, 500'000, 16'667, 66'667},
           {"below the guard, planned slower kept", 640'000, kNone, 500'000, 16'667, 640'000},
           {"fast link paused long", kNone, 2'000'000, 24'000'000, 16'667, 16'667},
           {"fast link short gap", kNone, 100'000, 24'000'000, 16'667, kNone},
           {"fast link with admission", 33'333, 2'000'000, 24'000'000, 16'667, 33'333},
           {"thin frames: pause is the slowest", 50'000, 1'000'000, 2'000'000, 16'667, 200'000},
           {"thin frames: gap shorter than pause", 50'000, 120'000, 2'000'000, 16'667, 120'000},
           {"thin frames: admission wins over a short gap", 50'000, 10'000, 2'000'000, 16'667, 50'000},
           {"thin frames: no admission, short gap", kNone, 150'000, 2'000'000, 16'667, kNone},
           {"thin frames: no admission, long gap", kNone, 250'000, 2'000'000, 16'667, 200'000},
           {"unknown gap counts as 0", kNone, kNone, 2'000'000, 16'667, kNone},
           {"no intended cadence: slowest", kNone, 300'000, 24'000'000, kNone, 200'000},
           {"huge intended does not overflow", kNone, 300'000, 24'000'000, 1ull << 60, 1ull << 60},
       }) {
    EXPECT_EQ(hint_interval_us(c.allowed, c.since_last, c.bps, c.intended), c.hint) << c.name;
  }
}

// The second and third calls differ in the flag alone: a bounded sender keeps 40'000, while the
// ordinary path raises it to the 66'667 floor.
TEST(Cadence, BoundedH264SenderKeepsItsInterval) {
  EXPECT_EQ(native_hint_interval_us(kNone, 5'000'000, 500'000, 16'667, true), kNone);
  EXPECT_EQ(native_hint_interval_us(40'000, 5'000'000, 500'000, 16'667, true), 40'000u);
  EXPECT_EQ(native_hint_interval_us(40'000, 5'000'000, 500'000, 16'667, false), 66'667u);
  // Above the guard a bounded sender gets the ordinary hint.
  EXPECT_EQ(native_hint_interval_us(kNone, 2'000'000, 24'000'000, 16'667, true), 16'667u);
}

TEST(Cadence, CoreInterval) {
  const std::uint64_t px = 1216ull * 800;
  struct Case {
    const char* name;
    bool request;
    IntervalInputs in;
    OptUs us;
  };
  // The inputs are positional: AV1 on the wire, game mode, allocation, pixels, rung interval. At
  // 750'000 bps this size has a guard of 58'368, so it beats a rung of 33'333 and loses to one of
  // 90'000.
  for (const auto& c : std::vector<Case>{
           {"rung cadence alone", false, {false, false, 8'000'000, px, 33'333}, 33'333},
           {"no rung cadence, no guard", false, {false, false, 8'000'000, px, kNone}, kNone},
           {"guard stricter than the rung", false, {false, false, 750'000, px, 33'333}, 58'368},
           {"rung stricter than the guard", false, {false, false, 750'000, px, 90'000}, 90'000},
           {"request bypasses the rung", true, {false, false, 8'000'000, px, 33'333}, kNone},
           {"request keeps the guard", true, {false, false, 750'000, px, 90'000}, 58'368},
           {"request in game mode", true, {false, true, 750'000, px, 90'000}, kNone},
           {"game mode keeps the rung only", false, {false, true, 750'000, px, 33'333}, 33'333},
           {"AV1 owns the wire", false, {true, false, 750'000, px, 33'333}, kNone},
       }) {
    EXPECT_EQ(base_interval_core(c.request, c.in), c.us) << c.name;
  }
}

TEST(Cadence, Pushback) {
  struct Case {
    const char* name;
    OptUs unpushed;
    Pushback pushback;
    std::uint32_t fps_cap;
    OptUs us;
  };
  // Dropping one frame in n stretches the interval by n / (n - 1): 30'000 x 4/3 is 40'000. With a
  // cap of 30 the base is 33'333'333 ns, giving 44'444 whole microseconds. The last row would
  // overflow in nanoseconds, so it ends at the largest signed 64-bit nanosecond count divided by
  // 1000.
  for (const auto& c : std::vector<Case>{
           {"off", 30'000, Pushback::off(), 30, 30'000},
           {"off without an interval", kNone, Pushback::off(), 30, kNone},
           {"one in four dropped", 30'000, Pushback::with_divisor(4), 0, 40'000},
           {"no interval: the cap's estimate", kNone, Pushback::with_divisor(4), 30, 44'444},
           {"no interval, no cap: 60 fps", kNone, Pushback::with_divisor(4), 0, 22'222},
           {"one in three dropped", 10'000, Pushback::with_divisor(3), 0, 15'000},
           {"never below 1", 0, Pushback::with_divisor(4), 0, 1},
           {"saturates", 1ull << 63, Pushback::with_divisor(2), 0, 9'223'372'036'854'775ull},
       }) {
    EXPECT_EQ(interval_with_pushback(c.unpushed, c.pushback, c.fps_cap), c.us) << c.name;
  }
}

TEST(Cadence, IntendedCadence) {
  EXPECT_EQ(intended_cadence_interval(33'333, 0), 33'333u);
  // One second over 60 is cut to whole microseconds, hence 16'666 here and not the rounded 16'667
  // used as input in the hint tests.
  EXPECT_EQ(intended_cadence_interval(kNone, 0), 16'666u);  // AV1 on the wire or no throttle
  EXPECT_EQ(intended_cadence_interval(kNone, 30), 33'333u);
  EXPECT_EQ(intended_cadence_interval(kNone, 240), 8'333u);  // at most 120 fps
}

}  // namespace
}  // namespace tavric_host::capture_mac::cadence
