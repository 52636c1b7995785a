// The host's own identity for the capture source list: windows owned by this
// process id are never offered to a viewer. The executable's folder is
// lowercased text (invalid UTF-8 replaced by U+FFFD) and absent when the
// executable's path cannot be found.
//
//   auto me = own_windows::self_identity();
//   if (window.owner_pid == me.pid) continue;
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::own_windows {

struct SelfIdentity {
  std::int32_t pid = 0;
  std::optional<std::string> executable_folder;
  friend bool operator==(const SelfIdentity&, const SelfIdentity&) = default;
};

SelfIdentity self_identity();

// The folder holding `executable`, as lowercased text; none without a parent.
std::optional<std::string> folder_text(const std::filesystem::path& executable);

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace tavric_host::own_windows
