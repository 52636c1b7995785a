#include "host/policy/native_fec/session_credit.h"

#include <gtest/gtest.h>

namespace tavric_host::native_fec {
namespace {

using namespace std::chrono_literals;

TEST(SessionCredit, AccruesAtTheRateUpToTheCap) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  SessionCredit credit(8'000'000, 800'000, t0);  // cap 1,000,000 bytes
  EXPECT_EQ(credit.available(t0), 0u);
  EXPECT_EQ(credit.available(t0 + 1s), 100'000u);
  // Fractions of a bit carry over: 800,000 bit/s is one bit per 1.25 µs.
  EXPECT_EQ(credit.available(t0 + 1s + 1us), 100'000u);
  EXPECT_EQ(credit.credit_bits(), Bits{800'000});
  EXPECT_EQ(credit.available(t0 + 1s + 10us), 100'001u);
  EXPECT_EQ(credit.available(t0 + 1000s), 1'000'000u);  // capped
  EXPECT_EQ(credit.available(t0 + 999s), 1'000'000u);   // time going back accrues nothing
}

TEST(SessionCredit, ARateChangeSettlesAtTheLowerRate) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  SessionCredit up(~Bits{0}, 1'000'000, t0);
  up.set_reservation(t0 + 1s, 4'000'000);  // the second so far was at 1 Mbit/s
  EXPECT_EQ(up.available(t0 + 1s), 125'000u);
  EXPECT_EQ(up.available(t0 + 2s), 625'000u);

  SessionCredit down(~Bits{0}, 4'000'000, t0);
  down.set_reservation(t0 + 1s, 1'000'000);  // settled at the new, lower rate
  EXPECT_EQ(down.available(t0 + 1s), 125'000u);
  EXPECT_EQ(down.reservation_bps(), 1'000'000u);

  // A huge rate over a long span saturates into the cap instead of wrapping.
  SessionCredit huge(~Bits{0}, ~std::uint64_t{0}, t0);
  EXPECT_EQ(huge.available(t0 + 24h * 365 * 100), ~std::uint64_t{0});
}

}  // namespace
}  // namespace tavric_host::native_fec
