// The host's state folder: "Library/Application Support/com.ilvex.tavric-desktop"
// under $HOME. Every host state file (node key, session tokens, WebTransport
// certificate, host name, ...) lives here. The folder is not created by these
// routines; writers create it when they first write (install_settings).
//
//   if (auto dir = state_dir::state_dir()) { ... *dir / "sessions" ... }
//   std::optional<std::string> name = state_dir::read_state("host-name");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/install_settings/install_settings.h"

namespace tavric_host::state_dir {

inline constexpr std::string_view kRelativeStateDir = "Library/Application Support/com.ilvex.tavric-desktop";

// $HOME joined with the relative path; nothing when HOME is unset.
std::optional<std::filesystem::path> state_dir();

// The trimmed text of a state file; nothing without a state folder, when the
// file cannot be read as UTF-8, or when only white space is left.
std::optional<std::string> read_state(std::string_view name);

// Writes `bytes` to `path` owner-only (0600). The file is replaced whole
// through a temporary file, so a reader or a crash never sees half of it.
install_settings::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now_secs();

}  // namespace tavric_host::state_dir
