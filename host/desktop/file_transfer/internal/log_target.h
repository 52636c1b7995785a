// The log target every file-transfer event names.
#pragma once

#include <string_view>

namespace tavric_host::file_transfer::internal {
inline constexpr std::string_view kTarget = "tavric_host::file_transfer";
}  // namespace tavric_host::file_transfer::internal
