// The repair credit of one native session: the byte budget that RTX resends
// and FlexFEC parity are paid from. It accrues at the reservation rate up to
// a cap of one worst-case protected frame; arithmetic is in 128-bit integers
// so that long idle spans at high rates saturate instead of wrapping.
//
// It lives in the session's send book and is only touched under that book's
// lock.
//
//   SessionCredit credit(cap_bits, reservation_bps, now);
//   credit.set_reservation(now, new_bps);   // settles at the lower rate first
//   auto bytes = credit.available(now);
//   if (credit.charge_parity(now, parity_bytes)) send_parity();
//   credit.charge_rtx(now, rtx_bytes);        // may leave a debt
#pragma once

#include <chrono>
#include <cstdint>

namespace tavric_host::native_fec {

__extension__ typedef unsigned __int128 Bits;  // NOLINT(modernize-use-using): the extension marker needs typedef

class SessionCredit {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  SessionCredit(Bits cap_bits, std::uint64_t reservation_bps, Instant now);

  // Accrues at the lower of the old and the new rate, then keeps the new one.
  void set_reservation(Instant now, std::uint64_t rate_bps);
  // Accrues, then answers the credit in whole bytes.
  std::uint64_t available(Instant now);
  // Parity is only sent against credit: takes `bytes` when there is enough,
  // else takes nothing and answers false.
  bool charge_parity(Instant now, std::uint64_t bytes);
  // A retransmission is never refused: what the credit cannot pay empties
  // it and is kept as debt (whole bytes, rounded up).
  void charge_rtx(Instant now, std::uint64_t bytes);

  std::uint64_t reservation_bps() const noexcept { return reservation_bps_; }
  Bits credit_bits() const noexcept { return credit_bits_; }
  std::uint64_t rtx_debt_bytes() const noexcept { return rtx_debt_bytes_; }

 private:
  void accrue(Instant now, std::uint64_t rate_bps);

  Bits credit_bits_ = 0;
  Bits cap_bits_ = 0;
  Bits remainder_ = 0;  // bit-nanoseconds not yet a whole bit
  std::uint64_t reservation_bps_ = 0;
  std::uint64_t rtx_debt_bytes_ = 0;
  Instant accrued_at_;
};

}  // namespace tavric_host::native_fec
