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

TEST(SessionCredit, ParityIsPaidOnlyFromCreditAndRtxRunsIntoDebt) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  SessionCredit credit(~Bits{0}, 8'000, t0);  // 1,000 bytes a second
  EXPECT_FALSE(credit.charge_parity(t0 + 1s, 1001));
  EXPECT_EQ(credit.available(t0 + 1s), 1000u);  // nothing taken
  EXPECT_TRUE(credit.charge_parity(t0 + 1s, 400));
  EXPECT_EQ(credit.available(t0 + 1s), 600u);
  credit.charge_rtx(t0 + 1s, 100);
  EXPECT_EQ(credit.available(t0 + 1s), 500u);
  EXPECT_EQ(credit.rtx_debt_bytes(), 0u);
  credit.charge_rtx(t0 + 1s, 700);  // 200 short: emptied, the shortfall kept
  EXPECT_EQ(credit.credit_bits(), Bits{0});
  EXPECT_EQ(credit.rtx_debt_bytes(), 200u);
  // A fraction of a byte short rounds up.
  SessionCredit bits(~Bits{0}, 1, t0);
  bits.charge_rtx(t0 + 3s, 1);  // 3 bits of 8
  EXPECT_EQ(bits.rtx_debt_bytes(), 1u);
}

}  // namespace
}  // namespace tavric_host::native_fec
