// Congestion pushback on the encoder: none, or drop one frame in n (n >= 2).
// Under a drop interval n frames are spaced by interval × n ÷ (n − 1) and a
// rate r gives up ⌊r ÷ n⌋. The value lives with the ledger because every Work
// and every reservation stores the pushback it was admitted under; native
// source admission names it as its own `pushback` namespace.
//
//   auto p = pushback::Pushback::drop_one_in(4);   // none for n < 2
//   p->interval(15ms) == 20ms;  p->encoder_bps(1'000'000) == 750'000;
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tavric_host::native_source_work {
// Rate × duration products are formed at 128 bits.
__extension__ typedef unsigned __int128 u128;
}  // namespace tavric_host::native_source_work

namespace tavric_host::native_source_work::pushback {

class Pushback {
 public:
  static constexpr Pushback off() noexcept { return Pushback(); }
  // A drop interval below 2 cannot be held: dropping every frame (or one in
  // one) leaves no interval at which frames pass, and the arithmetic divides
  // by n − 1. Such a value gives none.
  static constexpr std::optional<Pushback> drop_one_in(std::uint32_t n) noexcept {
    if (n < 2) return std::nullopt;
    return Pushback(n);
  }
  // `drop_one_in`, none for n < 2.
  static constexpr Pushback with_divisor(std::uint32_t n) noexcept { return drop_one_in(n).value_or(off()); }
  // What the congestion controller publishes: a drop interval below 2 gives
  // none, and the first such value in the process is logged.
  static Pushback published(std::optional<std::uint32_t> n);

  constexpr bool active() const noexcept { return drop_ != 0; }
  // n while active; absent for none.
  constexpr std::optional<std::uint32_t> drop_interval() const noexcept {
    return drop_ == 0 ? std::nullopt : std::optional<std::uint32_t>(drop_);
  }
  // bps − ⌊bps ÷ n⌋ while active, else bps.
  constexpr std::uint32_t encoder_bps(std::uint32_t bps) const noexcept { return drop_ == 0 ? bps : bps - bps / drop_; }
  // The same reduction on a 64-bit rate.
  constexpr std::uint64_t reduce(std::uint64_t bps) const noexcept { return drop_ == 0 ? bps : bps - bps / drop_; }
  // ⌈base × n ÷ (n − 1)⌉ in nanoseconds, saturating, while active.
  constexpr std::chrono::nanoseconds interval(std::chrono::nanoseconds base) const noexcept {
    if (drop_ == 0 || base.count() <= 0) return base;
    const auto t = static_cast<u128>(base.count());
    const u128 scaled = (t * drop_ + (drop_ - 2)) / (drop_ - 1);
    constexpr auto kMax = static_cast<u128>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(scaled > kMax ? kMax : scaled));
  }
  // Strength order for choosing among several: a smaller n is stronger, none
  // weakest.
  constexpr std::uint32_t key() const noexcept { return drop_ == 0 ? 0xFFFF'FFFFU : drop_; }

  friend constexpr bool operator==(const Pushback&, const Pushback&) = default;

 private:
  constexpr Pushback() = default;
  explicit constexpr Pushback(std::uint32_t n) : drop_(n) {}
  std::uint32_t drop_ = 0;  // 0: none
};

// The strongest of `items` by `pick(item)`; the earlier wins a tie; none when
// there are none.
template <typename Range, typename Pick>
Pushback strongest(const Range& items, Pick pick) {
  Pushback best = Pushback::off();
  for (const auto& item : items) {
    const Pushback p = pick(item);
    if (p.key() < best.key()) best = p;
  }
  return best;
}

// TAVRIC_NATIVE_CWND_PUSHBACK: on only when exactly "1"; read once.
bool enabled();

}  // namespace tavric_host::native_source_work::pushback
