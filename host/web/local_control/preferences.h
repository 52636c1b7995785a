// The owner's access preferences: which routes viewers may use (the LAN, the
// edge for access from anywhere) and how long a passkey check stays valid for
// a remote sign-in. Kept in "access-routes.json" in the host's state folder,
// one compact object, replaced whole and owner-only on every change.
//
//   auto prefs = local_control::parse_preferences(R"({"lan":true,"edge":false})");   // minutes 5
//   std::string text = local_control::preferences_json(*prefs);
//   // {"lan":true,"edge":false,"passkey_minutes":5}
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::local_control {

inline constexpr std::string_view kPreferencesFile = "access-routes.json";
inline constexpr std::uint16_t kDefaultPasskeyMinutes = 5;

struct Preferences {
  bool lan = false;
  bool edge = false;
  std::uint16_t passkey_minutes = kDefaultPasskeyMinutes;  // never 0
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Reads the file's text: an object with "lan" and "edge" (required) and
// "passkey_minutes" (1 to 65535, 5 when left out), or the same as an array
// of two or three elements. A key given twice is refused; other keys are
// ignored. The error names what was wrong.
std::expected<Preferences, std::string> parse_preferences(std::string_view text);
std::string preferences_json(const Preferences& prefs);

// "access-routes.json" in the state folder; nothing when HOME is unset.
std::optional<std::filesystem::path> preferences_path();

// What a host starts with when there is no saved file: LAN on, edge on only
// when the launch configuration asks for access from anywhere.
Preferences default_preferences(bool velid_requested);

// The saved preferences, or the default when there is no path or no file.
// Never fails: a file that cannot be read or parsed logs a warning and
// leaves both routes off, so a damaged file never opens a route.
Preferences load_preferences(const std::optional<std::filesystem::path>& path, bool velid_requested);

// Writes the preferences owner-only through a temporary file moved over the
// target. "Host state is unavailable" without a path.
std::expected<void, std::string> write_preferences(const std::optional<std::filesystem::path>& path,
                                                   const Preferences& prefs);

}  // namespace tavric_host::local_control
