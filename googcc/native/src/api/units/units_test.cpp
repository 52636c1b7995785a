/*
 * Checks the unit types through their public interface: ordering, saturation, rounding, conversion
 * between rate, size and duration, and text output. Expected values are mostly built with the same
 * factories, so a broken factory can fail several tests at once. The cases share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {
namespace {

// INT64_MAX - 1 and INT64_MIN + 1 are the outermost finite values, since the two extremes
// themselves are the infinities. Comparing against them shows that no finite value reaches an
// infinity.
TEST(UnitsTest, DefaultsAreZeroAndInfinitiesOrderAroundFiniteValues) {
  EXPECT_TRUE(DataRate().IsZero());
  EXPECT_TRUE(DataSize().IsZero());
  EXPECT_TRUE(TimeDelta().IsZero());
  EXPECT_TRUE(Timestamp().IsZero());
  EXPECT_GT(DataRate::PlusInfinity(), DataRate::BitsPerSec(INT64_MAX - 1));
  EXPECT_LT(TimeDelta::MinusInfinity(), TimeDelta::Micros(INT64_MIN + 1));
  EXPECT_TRUE(Timestamp::PlusInfinity().IsInfinite());
  EXPECT_FALSE(Timestamp::PlusInfinity().IsFinite());
  EXPECT_TRUE(TimeDelta::Micros(0).IsFinite());
}

// Covers each operand position, because subtraction flips the sign of an infinite right-hand side
// but keeps an infinite left-hand side as it is.
TEST(UnitsTest, SumsAndDifferencesWithInfinitiesStayInfinite) {
  const Timestamp t = Timestamp::Millis(5);
  const TimeDelta d = TimeDelta::Millis(3);
  EXPECT_EQ(Timestamp::PlusInfinity() + d, Timestamp::PlusInfinity());
  EXPECT_EQ(Timestamp::PlusInfinity() - t, TimeDelta::PlusInfinity());
  EXPECT_EQ(Timestamp::MinusInfinity() - t, TimeDelta::MinusInfinity());
  // A finite instant minus plus infinity is minus infinity: only the second operand is infinite,
  // so its sign is reversed.
  EXPECT_EQ(t - Timestamp::PlusInfinity(), TimeDelta::MinusInfinity());
  EXPECT_EQ(t - Timestamp::MinusInfinity(), TimeDelta::PlusInfinity());
  // Both infinite: the first operand decides.
  EXPECT_EQ(Timestamp::PlusInfinity() - Timestamp::PlusInfinity(), TimeDelta::PlusInfinity());
  EXPECT_EQ(Timestamp::MinusInfinity() - Timestamp::PlusInfinity(), TimeDelta::MinusInfinity());
  // Relative units follow the same rule as instants, so the result is not zero.
  EXPECT_EQ(DataRate::PlusInfinity() - DataRate::PlusInfinity(), DataRate::PlusInfinity());
  EXPECT_EQ(DataSize::Bytes(1) + DataSize::MinusInfinity(), DataSize::MinusInfinity());
  EXPECT_EQ(t + d, Timestamp::Millis(8));
  EXPECT_EQ(t - d, Timestamp::Millis(2));
}

// Overflow is reached by three routes: a sum, a difference and a factory's multiplication.
TEST(UnitsTest, FiniteOverflowSaturatesInsteadOfWrapping) {
  const TimeDelta big = TimeDelta::Micros(INT64_MAX - 10);
  EXPECT_EQ(big + TimeDelta::Micros(100), TimeDelta::PlusInfinity());
  EXPECT_EQ(TimeDelta::Micros(INT64_MIN + 10) - TimeDelta::Micros(100), TimeDelta::MinusInfinity());
  // INT64_MAX / 10 fits as a count, but multiplying it by 1,000 to get bits per second does not,
  // so the factory itself returns infinity.
  EXPECT_EQ(DataRate::KilobitsPerSec(INT64_MAX / 10), DataRate::PlusInfinity());
}

// In the fourth row, 300,000 bps for 33,333 us is 1249.9875 bytes, expected as 1250. The hour at
// 10 Gbps has a bps x us product of 3.6e19, above the signed 64-bit limit of about 9.2e18, though
// the result in bytes fits easily.
TEST(UnitsTest, RateTimesDurationRoundsToNearestByte) {
  struct Case {
    int64_t bps;
    int64_t us;
    int64_t bytes;
  };
  const Case cases[] = {
      {1'000'000, 1'000'000, 125'000},
      {8'000, 500, 1},  // 0.5 byte rounds up
      {8'000, 499, 0},  // 0.499 byte rounds down
      {300'000, 33'333, 1250},
      {1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((DataRate::BitsPerSec(c.bps) * TimeDelta::Micros(c.us)).bytes(), c.bytes) << c.bps << " " << c.us;
  }
  // Large values do not overflow the intermediate product.
  EXPECT_EQ((DataRate::BitsPerSec(10'000'000'000) * TimeDelta::Seconds(3600)).bytes(), 4'500'000'000'000);
  EXPECT_EQ(DataRate::PlusInfinity() * TimeDelta::Seconds(1), DataSize::PlusInfinity());
}

// 1200 bytes are 9600 bits: over 10 ms that is 960,000 bps, and at 1,000 kbps it takes 9600 us. A
// zero divisor must give plus infinity, and an infinite duration a zero rate.
TEST(UnitsTest, SizeOverDurationAndOverRate) {
  EXPECT_EQ(DataSize::Bytes(1200) / TimeDelta::Millis(10), DataRate::BitsPerSec(960'000));
  EXPECT_EQ(DataSize::Bytes(1200) / DataRate::KilobitsPerSec(1000), TimeDelta::Micros(9600));
  EXPECT_EQ(DataSize::Bytes(1) / TimeDelta::Zero(), DataRate::PlusInfinity());
  EXPECT_EQ(DataSize::Bytes(1) / DataRate::Zero(), TimeDelta::PlusInfinity());
  EXPECT_EQ(DataSize::Bytes(1) / TimeDelta::PlusInfinity(), DataRate::Zero());
}

// The products 2.5, -2.5 and 1.5 must become 3, -3 and 2; rounding halves to even would give 2 and
// -2 for the first two.
TEST(UnitsTest, ScalingByRealFactorRoundsHalvesAwayFromZero) {
  EXPECT_EQ(DataRate::BitsPerSec(5) * 0.5, DataRate::BitsPerSec(3));
  EXPECT_EQ(DataRate::BitsPerSec(-5) * 0.5, DataRate::BitsPerSec(-3));
  EXPECT_EQ(DataSize::Bytes(3) * 0.5, DataSize::Bytes(2));
  // 0.85 has no exact binary form, so the result relies on rounding to the nearest bit per second.
  EXPECT_EQ(0.85 * DataRate::BitsPerSec(1'000'000), DataRate::BitsPerSec(850'000));
  EXPECT_EQ(DataRate::PlusInfinity() * 0.5, DataRate::PlusInfinity());
  // Dividing two values of one unit gives a plain double, not another rate.
  EXPECT_DOUBLE_EQ(DataRate::KilobitsPerSec(3) / DataRate::KilobitsPerSec(2), 1.5);
}

// Half the divisor is added before dividing: (1499 + 500) / 1000 is 1 and (1500 + 500) / 1000 is
// 2. Floating-point reads skip the rounding.
TEST(UnitsTest, MillisecondsAndSecondsRoundToNearest) {
  EXPECT_EQ(TimeDelta::Micros(1499).ms(), 1);
  EXPECT_EQ(TimeDelta::Micros(1500).ms(), 2);
  EXPECT_EQ(TimeDelta::Micros(499'999).seconds(), 0);
  EXPECT_EQ(TimeDelta::Micros(500'000).seconds(), 1);
  EXPECT_EQ(Timestamp::Micros(2500).ms(), 3);
  EXPECT_EQ(DataRate::BitsPerSec(1499).kbps(), 1);
  EXPECT_EQ(DataRate::BitsPerSec(1500).kbps(), 2);
  EXPECT_DOUBLE_EQ(TimeDelta::Micros(1500).ms<double>(), 1.5);
  // Infinity must pass through undivided, or it would read as a large finite count.
  EXPECT_EQ(TimeDelta::PlusInfinity().ms(), INT64_MAX);
}

// Time values move to a coarser unit only when nothing is lost: 1500 us stays in microseconds, and
// 1500 ms is not a whole second. Zero keeps "us" although it divides evenly by everything.
TEST(UnitsTest, TextForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {ToString(DataRate::BitsPerSec(1'000'000)), "1000 kbps"}, {ToString(DataRate::BitsPerSec(5'000)), "5 kbps"},
      {ToString(DataRate::BitsPerSec(5'500)), "5500 bps"},      {ToString(DataRate::Zero()), "0 bps"},
      {ToString(DataRate::PlusInfinity()), "+inf bps"},         {ToString(DataRate::MinusInfinity()), "-inf bps"},
      {ToString(DataSize::Bytes(1200)), "1200 bytes"},          {ToString(DataSize::PlusInfinity()), "+inf bytes"},
      {ToString(DataSize::MinusInfinity()), "-inf bytes"},      {ToString(TimeDelta::Zero()), "0 us"},
      {ToString(TimeDelta::Micros(1500)), "1500 us"},           {ToString(TimeDelta::Micros(2000)), "2 ms"},
      {ToString(TimeDelta::Micros(3'000'000)), "3 s"},          {ToString(TimeDelta::Micros(-2000)), "-2 ms"},
      {ToString(TimeDelta::PlusInfinity()), "+inf ms"},         {ToString(TimeDelta::MinusInfinity()), "-inf ms"},
      {ToString(Timestamp::PlusInfinity()), "+inf ms"},         {ToString(Timestamp::Micros(0)), "0 us"},
      {ToString(Timestamp::Millis(1500)), "1500 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Real counts are scaled and then rounded to the base unit, so 0.25 s becomes 250,000 us. A
// floating-point infinity maps to the unit's own infinity.
TEST(UnitsTest, FactoriesFromRealValues) {
  EXPECT_EQ(DataRate::KilobitsPerSec(1.5), DataRate::BitsPerSec(1500));
  EXPECT_EQ(TimeDelta::Seconds(0.25), TimeDelta::Millis(250));
  EXPECT_EQ(TimeDelta::Millis(std::numeric_limits<double>::infinity()), TimeDelta::PlusInfinity());
  EXPECT_EQ(DataRate::BytesPerSec(1000), DataRate::KilobitsPerSec(8));
  // 300 ms lies above the upper bound, so the bound itself is returned.
  EXPECT_EQ(TimeDelta::Millis(300).Clamped(TimeDelta::Millis(10), TimeDelta::Millis(200)), TimeDelta::Millis(200));
}

}  // namespace
}  // namespace webrtc
