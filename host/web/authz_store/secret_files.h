// The grant namespace's secret and its init marker in the host state folder.
//
//   grants.ns.key    the 32-byte namespace secret, standard Base64 (44 characters), 0600
//   grants.ns.nsid   the namespace id it derives, 64 lower-case hex characters, 0600
//
// The secret is never replaced silently: when it is gone but its marker
// remains, opening refuses instead of starting a new, empty namespace that
// would orphan every grant. A secret readable by group or others, of the
// wrong length or not a regular file stops the opening; nothing here repairs
// or weakens a file. Both files are published by an exclusively created,
// flushed temporary file hard-linked to the target, so two openers racing
// agree on one secret.
//
//   auto secret = load_or_create_secret_at(dir / "grants.ns.key");
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavric_host::authz_store {

inline constexpr std::string_view kSecretFile = "grants.ns.key";
inline constexpr std::string_view kDeviceAccessSecretFile = "device-access-grants.ns.key";

using Secret = std::array<std::uint8_t, 32>;

// The secret path with its last extension replaced by "nsid".
std::filesystem::path marker_path_for(const std::filesystem::path& secret_path);

std::expected<Secret, std::string> load_or_create_secret_at(const std::filesystem::path& secret_path);

std::expected<std::optional<Secret>, std::string> read_secret_file(const std::filesystem::path& path);
std::expected<std::optional<std::string>, std::string> read_marker(const std::filesystem::path& path);
std::expected<void, std::string> ensure_marker(const std::filesystem::path& path, std::string_view expected);

// Creates `target` holding exactly `bytes`, never overwriting: a file already
// there fails with the system's already-exists error. Owner-only is 0600;
// otherwise also 0600 (a marker needs no wider access).
std::expected<void, std::error_code> publish_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                        bool owner_only);

// Whether a default-scope grant namespace was ever set up for this user:
// false only when both files are surely absent (or HOME is unset).
bool grant_store_exists();

}  // namespace tavric_host::authz_store
