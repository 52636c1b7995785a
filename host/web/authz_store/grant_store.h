// Grants kept across restarts in the host's own replicated document: one
// entry per grant under "grant/<32 hex>", its value the grant's compact JSON,
// every write and delete by the node's default author. Only PoP-backed
// grants are stored; one without a key is ephemeral and both writing and
// reading refuse it. A revoked grant leaves a deletion marker under its key,
// so `put_new` never writes that id again.
//
//   GrantWriteLocks locks;                                  // one per docs store, kept by its owner
//   auto store = VelidGrantStore::open_in(*docs, locks, state_dir, /*device_access=*/false);   // blocking
//   bool written = co_await (*store)->put_new(grant);
//   auto back = co_await (*store)->get(grant.grant_id);
//
// Writes of stores on one namespace and author are serialised by one shared
// single-permit lock, which the stores opened with one `GrantWriteLocks` share;
// reads take none. Document calls run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docs/store.h"
#include "platform/runtime/semaphore.h"

#include "host/web/authz/grant_store.h"
#include "host/web/authz_store/secret_files.h"

namespace tavric_host::authz_store {

inline constexpr std::string_view kGrantKeyPrefix = "grant/";

// The write locks of the grant stores opened over one documents store: one
// single-permit lock per namespace and author, alive while a store holds it.
// Whoever owns the documents store keeps one and opens every grant store of
// it with it, so their writes never interleave.
class GrantWriteLocks {
 public:
  GrantWriteLocks() = default;
  GrantWriteLocks(const GrantWriteLocks&) = delete;
  GrantWriteLocks& operator=(const GrantWriteLocks&) = delete;

  // The one lock of every writer of `ns` with `author` opened with these locks.
  std::shared_ptr<platform::runtime::Semaphore> lock_for(const platform::docs::NamespaceId& ns,
                                                         const platform::docs::AuthorId& author);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<platform::runtime::Semaphore>> locks_;
};

std::expected<std::string, std::string> encode_grant(const authz::GrantRecord& grant);
std::expected<authz::GrantRecord, std::string> decode_grant(std::string_view bytes);

class VelidGrantStore final : public authz::GrantStore {
 public:
  // In the host state folder; "no state dir: cannot persist the grant
  // namespace" without one. Blocking: call from the blocking pool.
  static std::expected<std::shared_ptr<VelidGrantStore>, std::string> open_scoped(platform::docs::Store& docs,
                                                                                  GrantWriteLocks& locks,
                                                                                  bool device_access);
  static std::expected<std::shared_ptr<VelidGrantStore>, std::string> open_in(platform::docs::Store& docs,
                                                                              GrantWriteLocks& locks,
                                                                              const std::filesystem::path& state_dir,
                                                                              bool device_access);
  static std::expected<std::shared_ptr<VelidGrantStore>, std::string> from_secret(platform::docs::Store& docs,
                                                                                  GrantWriteLocks& locks,
                                                                                  const Secret& secret);

  Result<void> put(authz::GrantRecord grant) override;
  Result<bool> put_new(authz::GrantRecord grant) override;
  Result<std::optional<authz::GrantRecord>> get(authz::GrantId grant_id) override;
  Result<void> revoke(authz::GrantId grant_id) override;
  Result<void> revoke_all() override;
  Result<std::vector<authz::GrantRecord>> list_grants() override;

  const platform::docs::NamespaceId& namespace_id() const { return doc_.id(); }

  VelidGrantStore(platform::docs::Doc doc, platform::docs::AuthorId author,
                  std::shared_ptr<platform::runtime::Semaphore> write_lock)
      : doc_(std::move(doc)), author_(author), write_lock_(std::move(write_lock)) {}

 private:
  std::expected<std::optional<authz::GrantRecord>, std::string> get_blocking(const authz::GrantId& grant_id);
  Result<void> delete_prefix(std::string prefix);

  platform::docs::Doc doc_;
  platform::docs::AuthorId author_;
  std::shared_ptr<platform::runtime::Semaphore> write_lock_;
};

}  // namespace tavric_host::authz_store
