/*
 * Checks that simulated time moves by explicit advances alone, that NTP conversion fills both
 * halves of the value, and that the real-time clock is one shared object whose readings do not go
 * back. The last test replaces the time source behind TimeMicros() and its relatives.
 */
#include "googcc/native/src/rtc_base/clock.h"

#include <gtest/gtest.h>

#include "googcc/native/src/rtc_base/time_utils.h"

namespace webrtc {
namespace {

TEST(SimulatedClockTest, AdvancesOnlyWhenTold) {
  SimulatedClock clock(Timestamp::Millis(1000));
  EXPECT_EQ(clock.CurrentTime(), Timestamp::Millis(1000));
  clock.AdvanceTimeMicroseconds(1500);
  EXPECT_EQ(clock.TimeInMicroseconds(), 1'001'500);
  EXPECT_EQ(clock.TimeInMilliseconds(), 1002);  // rounded to the nearest
  clock.AdvanceTime(TimeDelta::Seconds(2));
  EXPECT_EQ(clock.CurrentTime(), Timestamp::Micros(3'001'500));
}

TEST(ClockTest, NtpConversion) {
  // 1970-01-01 plus 1.5 s: seconds offset by 70 years, half a second of fraction.
  const NtpTime ntp = Clock::ConvertTimestampToNtpTime(Timestamp::Micros(1'500'000));
  EXPECT_EQ(ntp.seconds(), 2'208'988'801u);
  EXPECT_EQ(ntp.fractions(), 0x80000000u);
  // One microsecond is 2^32 / 10^6 = 4294.97 units, and the integer division drops the remainder.
  EXPECT_EQ(Clock::ConvertTimestampToNtpTime(Timestamp::Micros(1)).fractions(), 4294u);
}

TEST(ClockTest, RealTimeClockIsOneMonotonicInstance) {
  Clock* clock = Clock::GetRealTimeClock();
  EXPECT_EQ(clock, Clock::GetRealTimeClock());
  const Timestamp first = clock->CurrentTime();
  EXPECT_GE(clock->CurrentTime(), first);
}

class FixedClock final : public ClockInterface {
 public:
  std::int64_t TimeNanos() const override { return 42'000'000; }
};

TEST(TimeUtilsTest, OverrideClockDrivesTimeMicros) {
  FixedClock fixed;
  SetClockForTesting(&fixed);
  EXPECT_EQ(TimeMicros(), 42'000);
  EXPECT_EQ(TimeMillis(), 42);
  EXPECT_EQ(TimeUTCMicros(), 42'000);
  // The override points at a local object, so it has to be removed before that object goes out of
  // scope.
  SetClockForTesting(nullptr);
  EXPECT_NE(TimeMicros(), 42'000);
  EXPECT_EQ(TimeDiff(10, 4), 6);
}

}  // namespace
}  // namespace webrtc
