// The organisation root the host keeps in "velid-root.json": one JSON object
// with exactly one member, "public_key" (a root an installer configured) or
// "secret_key" (the seed of a standalone root this host made for itself),
// 64 hexadecimal characters of either case. The host writes it compactly
// with lowercase digits, once, and never replaces it.
//
//   auto root = read_owner_root(text);             // nothing: not an OwnerRoot
//   organisation_status(state_dir::state_dir());   // for the access status
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tray-ipc/status.h"

namespace tavric_host::install_settings {

inline constexpr std::string_view kRootFile = "velid-root.json";

struct OwnerRoot {
  enum class Kind : std::uint8_t { public_key, secret_key };
  Kind kind = Kind::public_key;
  std::string key;  // as saved; not checked for its length or digits
};

// The saved text as an OwnerRoot; nothing for any other JSON or non-JSON.
std::optional<OwnerRoot> read_owner_root(std::string_view text);

// Exactly 64 hexadecimal digits, either case.
bool is_hex64(std::string_view text);

// The root's state in `state_dir` (nothing: no HOME): standalone for a valid
// "secret_key", root configured for a valid "public_key", unavailable for a
// missing, unreadable or invalid file. Never fails.
tavric_tray_ipc::OrganisationStatus organisation_status(const std::optional<std::filesystem::path>& state_dir);

}  // namespace tavric_host::install_settings
