// The kinds of video encoder a configuration can name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace media_core::backend {

enum class EncoderBackend : std::uint8_t {
  Software = 0,
  Nvenc = 1,
  QuickSync = 2,
  Amf = 3,
  MediaFoundation = 4,
  VideoToolbox = 5,
};

// The kind a configured name stands for. ASCII capitals fold to lower case;
// nothing else is folded or trimmed, and "auto" names no kind.
std::optional<EncoderBackend> parse(std::string_view name);

std::string_view debug_name(EncoderBackend backend) noexcept;

}  // namespace media_core::backend
