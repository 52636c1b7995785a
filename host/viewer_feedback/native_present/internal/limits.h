// The ledger's ages and its log target, shared by its files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::native_present::internal {

inline constexpr std::string_view kTarget = "tavric_host::native_present";
// How long a written AU stays in the history.
inline constexpr std::chrono::nanoseconds kHistoryAge = std::chrono::seconds(10);
// How old a picture may be when its presentation still counts as progress.
inline constexpr std::chrono::nanoseconds kReceiptAge = std::chrono::seconds(2);

// An optional in its printed form: None, or Some(value).
template <typename T>
std::string printed(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace tavric_host::native_present::internal
