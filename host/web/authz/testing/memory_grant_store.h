// A grant store in memory for tests, with the real store's rules: only
// PoP-backed, valid grants are written; a revoked id stays written, so
// `put_new` refuses it; `fail_with` makes every call fail with that text;
// `list_delay` makes each listing take that long (an owner's revocation then
// holds the authorisation state's lock for as long).
//
//   testing::MemoryGrantStore store;
//   co_await store.put(grant);
//   store.fail_with = "the store is down";
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/web/authz/grant_store.h"
#include "platform/runtime/time.h"

namespace tavric_host::authz::testing {

class MemoryGrantStore final : public GrantStore {
 public:
  std::optional<std::string> fail_with;
  // put_new answers false this many times first, as if the ids were taken.
  int refuse_new = 0;
  // Revoking this grant fails ("the store refused the revoke").
  std::optional<GrantId> fail_revoke_id;
  int lists = 0;  // list_grants calls so far
  platform::runtime::Duration list_delay{};

  Result<void> put(GrantRecord grant) override {
    if (auto e = refusal(grant)) co_return std::unexpected(*e);
    entries_[grant.grant_id] = grant;
    co_return std::expected<void, std::string>{};
  }
  Result<bool> put_new(GrantRecord grant) override {
    if (auto e = refusal(grant)) co_return std::unexpected(*e);
    if (refuse_new > 0) {
      --refuse_new;
      co_return false;
    }
    if (entries_.contains(grant.grant_id)) co_return false;
    entries_[grant.grant_id] = grant;
    co_return true;
  }
  Result<std::optional<GrantRecord>> get(GrantId grant_id) override {
    if (fail_with) co_return std::unexpected(*fail_with);
    auto it = entries_.find(grant_id);
    if (it == entries_.end()) co_return std::optional<GrantRecord>();
    co_return it->second;
  }
  Result<void> revoke(GrantId grant_id) override {
    if (fail_with) co_return std::unexpected(*fail_with);
    if (fail_revoke_id == grant_id) co_return std::unexpected(std::string("the store refused the revoke"));
    if (auto it = entries_.find(grant_id); it != entries_.end()) it->second.reset();
    co_return std::expected<void, std::string>{};
  }
  Result<void> revoke_all() override {
    if (fail_with) co_return std::unexpected(*fail_with);
    for (auto& [id, entry] : entries_) entry.reset();
    co_return std::expected<void, std::string>{};
  }
  Result<std::vector<GrantRecord>> list_grants() override {
    ++lists;
    if (list_delay > platform::runtime::Duration{}) {
      auto waiting = platform::runtime::sleep(list_delay);
      co_await std::move(waiting);
    }
    if (fail_with) co_return std::unexpected(*fail_with);
    std::vector<GrantRecord> out;
    for (const auto& [id, entry] : entries_) {
      if (entry) out.push_back(*entry);
    }
    co_return out;
  }

 private:
  std::optional<std::string> refusal(const GrantRecord& grant) const {
    if (fail_with) return fail_with;
    if (auto valid = grant.validate(); !valid) return valid.error();
    if (!grant.pop_backed) return std::string("refusing to persist a non-PoP grant (§5.1: ephemeral only)");
    return std::nullopt;
  }

  std::map<GrantId, std::optional<GrantRecord>> entries_;  // none: revoked
};

}  // namespace tavric_host::authz::testing
