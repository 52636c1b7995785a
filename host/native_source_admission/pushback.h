// Native pushback on the encoder: while active with divisor k, one frame in k
// is dropped and the encoder's rate gives up 1/k of the bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavric_host::native_source_admission::pushback {

class Pushback {
 public:
  static Pushback off() noexcept { return Pushback(); }
  static Pushback with_divisor(std::uint32_t k) noexcept { return Pushback(k); }

  bool active() const noexcept { return divisor_.has_value(); }
  // bps − bps ÷ k while active.
  std::uint32_t encoder_bps(std::uint32_t bps) const noexcept;
  // k while active.
  std::optional<std::uint32_t> drop_interval() const noexcept { return divisor_; }
  // d × k ÷ (k − 1), rounded up to the nanosecond and saturating, while active.
  std::chrono::nanoseconds interval(std::chrono::nanoseconds d) const noexcept;

  friend bool operator==(const Pushback&, const Pushback&) = default;

 private:
  Pushback() = default;
  explicit Pushback(std::uint32_t k) : divisor_(k) {}
  std::optional<std::uint32_t> divisor_;
};

}  // namespace tavric_host::native_source_admission::pushback
