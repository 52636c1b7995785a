// The always-allow list: the owner's approved remote accounts, one record
// per provider and account, in "acl.json" in the host state folder. The list
// is a file, not a cache: every call reads it again, so a change by any
// caller (or another process) is seen by the next.
//
//   acl::grant_scoped("a@example.com", "velid", "sub-1", 3600, AccessMode::Control, true);
//   auto stored = acl::check_decision("velid", "sub-1");   // until the expiry second
//   acl::revoke("velid", "sub-1");
//
// Readers take a shared flock on "acl.json.lock", writers an exclusive one
// for the whole read-modify-publish; the new list is written to a temporary
// file, flushed and renamed over the old one, so a reader sees the old list
// or the new one, never part of one. A rewrite never replaces a file it could
// not read or parse. Both files are owner-only (0600). Calls block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/authz/grant.h"

namespace tavric_host::acl {

inline constexpr std::string_view kFileName = "acl.json";
inline constexpr std::uint64_t kPreauthorizeSecs = 630'720'000;

struct Entry {
  std::string email;
  std::string provider;
  std::string subject;
  std::uint64_t auth_expiry_unix = 0;
  std::uint64_t granted_unix = 0;
  authz::AccessMode mode_ceiling = authz::AccessMode::View;
  bool audio_receive_allowed = false;
  std::uint32_t schema_version = 1;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct StoredDecision {
  std::uint64_t auth_expiry_unix = 0;
  authz::AccessMode mode_ceiling = authz::AccessMode::View;
  bool audio_receive_allowed = false;
  friend bool operator==(const StoredDecision&, const StoredDecision&) = default;
};

using Entries = std::map<std::string, Entry>;  // "provider:subject" -> record

// "acl.json" in the state folder; none without HOME.
std::optional<std::filesystem::path> path();

std::optional<StoredDecision> check_decision(std::string_view provider, std::string_view subject);
std::expected<std::uint64_t, std::string> grant_scoped(std::string_view email, std::string_view provider,
                                                       std::string_view subject, std::uint64_t lifetime_secs,
                                                       authz::AccessMode mode_ceiling, bool audio_receive_allowed);
std::expected<void, std::string> revoke(std::string_view provider, std::string_view subject);
std::vector<Entry> list();

// The same, on a list at `file` (the state folder's, above); `now_unix` is
// the wall clock's seconds.
std::optional<StoredDecision> check_decision_at(const std::filesystem::path& file, std::string_view provider,
                                                std::string_view subject, std::uint64_t now_unix);
std::expected<std::uint64_t, std::string> grant_scoped_at(const std::filesystem::path& file, Entry entry,
                                                          std::uint64_t lifetime_secs, std::uint64_t now_unix);
std::expected<void, std::string> revoke_at(const std::filesystem::path& file, std::string_view provider,
                                           std::string_view subject);
std::vector<Entry> list_at(const std::filesystem::path& file);

// Under a shared lock; an unreadable or unparsable file is the empty list.
std::expected<Entries, std::string> load_shared(const std::filesystem::path& file);
// With the exclusive lock held: "acl: prior file unreadable: …" or
// "acl: prior file corrupt: …" instead of losing what the file holds.
std::expected<Entries, std::string> load_for_mutation(const std::filesystem::path& file);

// One record of the file's array, or none when it is malformed.
std::optional<Entry> decode_record_text(std::string_view json_object);
// The pretty-printed array, records by granted_unix.
std::string encode_list(const Entries& entries);

}  // namespace tavric_host::acl
