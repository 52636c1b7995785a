// Grants for tests that script what a grant store answers: a valid
// PoP-backed grant per revision (each revision digests differently) and a
// store base that answers only `get`, for tests that script reads alone.
//
//   principal.grant_digest = testing::digest_of(1);
//   co_return std::optional<GrantRecord>(testing::stored_grant(2));   // a reissued grant
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/web/authz/grant.h"
#include "host/web/authz/grant_store.h"

namespace tavric_host::authz::testing {

inline constexpr std::string_view kScriptedGrantId = "00112233445566778899aabbccddeeff";

inline GrantRecord stored_grant(std::uint64_t revision) {
  return *GrantRecord::create(*GrantId::from_hex(kScriptedGrantId), "velid", "https://accounts.example.org", "viewer",
                              "edge-session", AccessMode::Control, true, true, "thumbprint", 1'800'000'000,
                              1'800'086'400, 1'800'086'400, revision);
}

inline std::string digest_of(std::uint64_t revision) { return hex(stored_grant(revision).security_digest()); }

class GetOnlyGrantStore : public GrantStore {
 public:
  Result<void> put(GrantRecord) override { co_return unscripted(); }
  Result<bool> put_new(GrantRecord) override { co_return unscripted(); }
  Result<void> revoke(GrantId) override { co_return unscripted(); }
  Result<void> revoke_all() override { co_return unscripted(); }
  Result<std::vector<GrantRecord>> list_grants() override { co_return unscripted(); }

 private:
  static std::unexpected<std::string> unscripted() { return std::unexpected(std::string("not scripted")); }
};

}  // namespace tavric_host::authz::testing
