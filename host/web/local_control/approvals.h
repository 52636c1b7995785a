// The owner's approvals of remote accounts, as the host window manages them:
// the always-allow list with each entry's remaining validity, approving an
// account in advance, and the owner's revocation of an account (its list
// entry and every stored grant it holds).
//
//   auto accounts = local_control::approved_accounts();          // oldest grant first
//   local_control::preauthorize("a@example.com", "google", " 42 ");
//   auto done = co_await local_control::revoke(live_state, "google", "42");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"

#include "host/web/authz_state/authz_state.h"
#include "tray-ipc/status.h"

namespace tavric_host::local_control {

// Leading and trailing characters with the Unicode White_Space property removed.
std::string_view trim_white_space(std::string_view text);

// The entries of the list at `file`, oldest grant first, each with its
// `approval_status` at `now_unix`; an absent or unreadable file lists none.
std::vector<tavric_tray_ipc::ApprovedAccount> approved_accounts_at(const std::filesystem::path& file,
                                                                   std::uint64_t now_unix);
// The state folder's list at the wall clock's second (a clock before 1970
// reads as the last second, so every entry is "Expired").
std::vector<tavric_tray_ipc::ApprovedAccount> approved_accounts();

// Approves the trimmed account for `kPreauthorisedSecs` from `now_unix`, with
// the trimmed e-mail, viewing only and no audio, replacing an entry of the
// same account. "Provider and subject are both required." when either is
// empty; the list's own failure otherwise.
std::expected<void, std::string> preauthorize_at(const std::filesystem::path& file, std::string_view email,
                                                 std::string_view provider, std::string_view subject,
                                                 std::uint64_t now_unix);
std::expected<void, std::string> preauthorize(std::string_view email, std::string_view provider,
                                              std::string_view subject);

// What a revocation without a live authorisation state reaches: the list,
// and whether a grant store was ever set up here.
struct OfflineGrants {
  std::function<std::expected<void, std::string>(std::string_view provider, std::string_view subject)> acl_revoke;
  std::function<bool()> grant_store_exists;
};
// The state folder's list and grant store.
OfflineGrants offline_grants();

inline constexpr std::string_view kGrantStoreOffline =
    "Approval removed, but the remote grant store is unavailable. Retry when the remote service is ready.";

// The owner's revocation of the trimmed account. With `live` (remote access
// running) it goes through the state's owner revocation, which holds its
// admission lock throughout; without, it removes the list entry and refuses
// to claim success while a grant store it cannot reach may hold grants.
platform::runtime::Task<std::expected<void, std::string>> revoke(std::shared_ptr<authz_state::AuthzState> live,
                                                                 std::string provider, std::string subject,
                                                                 OfflineGrants offline = offline_grants());

}  // namespace tavric_host::local_control
