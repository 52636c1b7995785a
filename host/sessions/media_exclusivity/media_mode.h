// Which media mode a reference session's body runs, decided before any
// capture starts: none at all without zero-copy capture (this build has no
// other encoder path), then the native RTP path when it was negotiated, the
// supervised multi-stream set when the session runs multi-stream, else one
// primary lane.
//
//   auto mode = media_mode(capture && knobs.zero_copy, native.has_value(), supervised);
//   if (!mode) co_return std::unexpected(mode.error());   // the zero-copy refusal
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavric_host::media_exclusivity {

enum class MediaMode : std::uint8_t { Native, Supervised, Unsupervised };

inline constexpr std::string_view kZeroCopyOnly =
    "macOS build captures via zero-copy VideoToolbox only — enable capture and keep B3 zero-copy on "
    "(TAVRIC_B3_ZEROCOPY=1); there is no ffmpeg fallback in this build";

std::expected<MediaMode, std::string> media_mode(bool zero_copy_allowed, bool native, bool supervised);

// A rate knob in Mbps as bits per second: 4295 Mbps and above saturate at
// 4,294,967,295.
std::uint32_t rate_bps(std::uint32_t mbps) noexcept;

}  // namespace tavric_host::media_exclusivity
