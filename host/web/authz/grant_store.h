// Where standing grants are kept: the authorisation state creates, checks,
// revokes and sweeps grants through this interface; renewal reads a
// session's grant back to see that it is still there and unchanged.
//
//   auto written = co_await store.put_new(grant);   // false: this id was written before
//   auto grant = co_await store.get(id);            // none: revoked or never written
//
// Every error is a text that names what failed; none ever quotes a secret.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"

#include "host/web/authz/grant.h"

namespace tavric_host::authz {

class GrantStore {
 public:
  template <typename T>
  using Result = platform::runtime::Task<std::expected<T, std::string>>;

  virtual ~GrantStore() = default;
  // Writes or overwrites the grant.
  virtual Result<void> put(GrantRecord grant) = 0;
  // Writes only when the id was never written (a revoked id counts as
  // written); true when written.
  virtual Result<bool> put_new(GrantRecord grant) = 0;
  virtual Result<std::optional<GrantRecord>> get(GrantId grant_id) = 0;
  // Deleting an absent grant succeeds.
  virtual Result<void> revoke(GrantId grant_id) = 0;
  virtual Result<void> revoke_all() = 0;
  // Every readable grant; an unreadable one is skipped, never fails the list.
  virtual Result<std::vector<GrantRecord>> list_grants() = 0;
};

}  // namespace tavric_host::authz
