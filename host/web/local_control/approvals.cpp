#include "host/web/local_control/approvals.h"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "host/web/acl/acl.h"
#include "host/web/authz_store/secret_files.h"
#include "host/web/local_control/access.h"

namespace tavric_host::local_control {

namespace {

namespace ipc = tavric_tray_ipc;

// The White_Space characters beyond ASCII, UTF-8 encoded.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space `text` starts with (0: none), or ends with.
std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (std::string_view s : kWideSpaces)
    if (text.starts_with(s)) return s.size();
  return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::size_t space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (std::string_view s : kWideSpaces)
    if (text.ends_with(s)) return s.size();
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

constexpr std::string_view kBothRequired = "Provider and subject are both required.";

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (std::size_t n = space_at_front(text); n != 0; n = space_at_front(text)) text.remove_prefix(n);
  for (std::size_t n = space_at_back(text); n != 0; n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::vector<ipc::ApprovedAccount> approved_accounts_at(const std::filesystem::path& file, std::uint64_t now_unix) {
  std::vector<ipc::ApprovedAccount> out;
  for (acl::Entry& e : acl::list_at(file)) {
    out.push_back({.email = std::move(e.email),
                   .provider = std::move(e.provider),
                   .subject = std::move(e.subject),
                   .status = approval_status(e.auth_expiry_unix, now_unix)});
  }
  return out;
}

std::vector<ipc::ApprovedAccount> approved_accounts() {
  auto file = acl::path();
  if (!file) return {};
  return approved_accounts_at(*file, wall_seconds());
}

std::expected<void, std::string> preauthorize_at(const std::filesystem::path& file, std::string_view email,
                                                 std::string_view provider, std::string_view subject,
                                                 std::uint64_t now_unix) {
  auto p = preauthorisation(email, provider, subject);
  if (!p) return std::unexpected(std::move(p.error()));
  acl::Entry entry{.email = std::move(p->email),
                   .provider = std::move(p->provider),
                   .subject = std::move(p->subject),
                   .mode_ceiling = authz::AccessMode::View,
                   .audio_receive_allowed = false};
  auto written = acl::grant_scoped_at(file, std::move(entry), kPreauthorisedSecs, now_unix);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, std::string> preauthorize(std::string_view email, std::string_view provider,
                                              std::string_view subject) {
  // The argument check comes first: without a state folder too, an empty
  // subject is the user's mistake to hear about.
  if (auto p = preauthorisation(email, provider, subject); !p) return std::unexpected(std::move(p.error()));
  auto file = acl::path();
  if (!file) return std::unexpected(std::string("acl: no state dir"));
  return preauthorize_at(*file, email, provider, subject, wall_seconds());
}

OfflineGrants offline_grants() {
  return OfflineGrants{
      .acl_revoke = [](std::string_view p, std::string_view s) { return acl::revoke(p, s); },
      .grant_store_exists = [] { return authz_store::grant_store_exists(); },
  };
}

platform::runtime::Task<std::expected<void, std::string>> revoke(std::shared_ptr<authz_state::AuthzState> live,
                                                                 std::string provider, std::string subject,
                                                                 OfflineGrants offline) {
  provider = std::string(trim_white_space(provider));
  subject = std::string(trim_white_space(subject));
  if (provider.empty() || subject.empty()) co_return std::unexpected(std::string(kBothRequired));
  if (!live) {
    if (auto removed = offline.acl_revoke(provider, subject); !removed) co_return std::unexpected(removed.error());
    // Grants this host minted may still be stored where nothing can reach
    // them now: saying the account is gone would not be true.
    if (offline.grant_store_exists()) co_return std::unexpected(std::string(kGrantStoreOffline));
    co_return std::expected<void, std::string>{};
  }
  auto revoked = co_await live->revoke_owner_access(std::move(provider), std::move(subject));
  if (!revoked) co_return std::unexpected(revoked.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace tavric_host::local_control
