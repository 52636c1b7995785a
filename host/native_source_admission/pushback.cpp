#include "host/native_source_admission/pushback.h"

#include <limits>

namespace tavric_host::native_source_admission::pushback {

std::uint32_t Pushback::encoder_bps(std::uint32_t bps) const noexcept {
  if (!divisor_ || *divisor_ == 0) {
    return bps;
  }
  return bps - bps / *divisor_;
}

std::chrono::nanoseconds Pushback::interval(std::chrono::nanoseconds d) const noexcept {
  if (!divisor_) {
    return d;
  }
  const std::uint64_t k = *divisor_;
  // Dropping every frame (k ≤ 1) leaves no interval at which frames pass.
  if (k <= 1) {
    return std::chrono::nanoseconds::max();
  }
  if (d.count() <= 0) {
    return d;
  }
  // d × k ÷ (k − 1) rounded up is d + ⌈d ÷ (k − 1)⌉, which cannot overflow before the sum.
  const auto n = static_cast<std::uint64_t>(d.count());
  const std::uint64_t extra = n / (k - 1) + (n % (k - 1) != 0 ? 1 : 0);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(extra > kMax - n ? kMax : n + extra));
}

}  // namespace tavric_host::native_source_admission::pushback
