/*
 * Turns elapsed time into a bit balance that parity and resends draw on. Each public call that
 * takes a time accrues up to it first, so the balance is current before it is read, charged or
 * given a new rate. Parity is refused when short, while a resend empties the balance and adds the
 * shortfall to a debt counter.
 */
#include "host/policy/native_fec/session_credit.h"

#include <algorithm>
#include <limits>

namespace tavric_host::native_fec {
namespace {

constexpr Bits kBitsMax = ~Bits{0};
constexpr Bits kNanosPerSecond = 1'000'000'000;

Bits saturating_add(Bits a, Bits b) { return a > kBitsMax - b ? kBitsMax : a + b; }

}  // namespace

SessionCredit::SessionCredit(Bits cap_bits, std::uint64_t reservation_bps, Instant now)
    : cap_bits_(cap_bits), reservation_bps_(reservation_bps), accrued_at_(now) {}

void SessionCredit::accrue(Instant now, std::uint64_t rate_bps) {
  if (now <= accrued_at_) return;
  const auto elapsed = static_cast<Bits>(std::chrono::nanoseconds(now - accrued_at_).count());
  accrued_at_ = now;
  // elapsed < 2^63 and rate < 2^64: the product fits in 128 bits.
  remainder_ = saturating_add(remainder_, elapsed * rate_bps);
  // At 800,000 bit/s, 1 µs adds 800,000,000 bit-nanoseconds and no bit; the next makes one bit and
  // leaves 600,000,000.
  credit_bits_ = saturating_add(credit_bits_, remainder_ / kNanosPerSecond);
  remainder_ %= kNanosPerSecond;
  if (credit_bits_ >= cap_bits_) {
    credit_bits_ = cap_bits_;
    remainder_ = 0;
  }
}

void SessionCredit::set_reservation(Instant now, std::uint64_t rate_bps) {
  // Settles before the rate is replaced, or the next accrual would price the past span at the new
  // rate.
  accrue(now, std::min(reservation_bps_, rate_bps));
  reservation_bps_ = rate_bps;
}

std::uint64_t SessionCredit::available(Instant now) {
  accrue(now, reservation_bps_);
  const Bits bytes = credit_bits_ / 8;
  return bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(bytes);
}

bool SessionCredit::charge_parity(Instant now, std::uint64_t bytes) {
  accrue(now, reservation_bps_);
  const Bits bits = Bits{bytes} * 8;
  if (credit_bits_ < bits) return false;
  credit_bits_ -= bits;
  return true;
}

void SessionCredit::charge_rtx(Instant now, std::uint64_t bytes) {
  accrue(now, reservation_bps_);
  const Bits bits = Bits{bytes} * 8;
  if (credit_bits_ >= bits) {
    credit_bits_ -= bits;
    return;
  }
  // Rounds up: 3 bits against 8 gives (5 + 7) / 8 = 1 byte.
  const Bits short_bytes = (bits - credit_bits_ + 7) / 8;
  credit_bits_ = 0;
  const Bits debt = Bits{rtx_debt_bytes_} + short_bytes;
  rtx_debt_bytes_ = debt > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(debt);
}

}  // namespace tavric_host::native_fec
