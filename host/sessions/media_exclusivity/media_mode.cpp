#include "host/sessions/media_exclusivity/media_mode.h"

#include <limits>

namespace tavric_host::media_exclusivity {

std::expected<MediaMode, std::string> media_mode(bool zero_copy_allowed, bool native, bool supervised) {
  if (!zero_copy_allowed) return std::unexpected(std::string(kZeroCopyOnly));
  if (native) return MediaMode::Native;
  return supervised ? MediaMode::Supervised : MediaMode::Unsupervised;
}

std::uint32_t rate_bps(std::uint32_t mbps) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t bps = std::uint64_t{mbps} * 1'000'000;
  return static_cast<std::uint32_t>(bps > kMax ? kMax : bps);
}

}  // namespace tavric_host::media_exclusivity
