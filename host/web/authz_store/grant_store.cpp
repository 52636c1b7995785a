/*
 * Stores grants as JSON entries in a document whose namespace is derived from a secret file.
 * Opening goes from folder to secret to namespace to author, and finishes by fetching the write
 * lock shared for that pair. A write checks and encodes its grant, waits for the permit, then
 * makes its document call on the blocking pool while still holding the permit. Reads go to the
 * pool without a permit and check again what they decode, because the bytes in the document are
 * not assumed to have passed the checks made on writing. Failures travel back as text.
 */
#include "host/web/authz_store/grant_store.h"

#include <map>
#include <mutex>

#include "host/platform/state_dir/state_dir.h"
#include "platform/crypto/bytes.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"

namespace tavric_host::authz_store {
namespace docs = platform::docs;
namespace rt = platform::runtime;
using authz::GrantId;
using authz::GrantRecord;

namespace {

constexpr const char* kTarget = "tavric_host::authz_store";
constexpr std::string_view kNonPop = "refusing to persist a non-PoP grant (§5.1: ephemeral only)";

// The id becomes "grant/" plus its 32 hex digits. list_grants parses the same form back, so the
// two must change together.
std::string key_of(const GrantId& id) { return std::string(kGrantKeyPrefix) + id.to_hex(); }

std::string doc_error(const docs::Error& error) { return error.message; }

// Runs a blocking document call on the pool; a panic there becomes an error.
template <typename T, typename F>
rt::Task<std::expected<T, std::string>> on_pool(F job) {
  // Two results are nested here: the outer one says whether the job ran to its end, the inner one
  // is the job's own answer and is passed on unchanged.
  auto joined = co_await rt::spawn_blocking(std::move(job));
  if (!joined) co_return std::unexpected(std::string("grant store call failed on the blocking pool"));
  co_return std::move(*joined);
}

}  // namespace

// The map holds weak pointers, so a lock lives as long as some store or caller keeps it; after
// that the next call puts a new one in the same slot. Lookup and insertion happen under one mutex,
// otherwise two stores opening at once could each make a semaphore and write side by side.
std::shared_ptr<rt::Semaphore> GrantWriteLocks::lock_for(const docs::NamespaceId& ns, const docs::AuthorId& author) {
  std::string key(ns.bytes.begin(), ns.bytes.end());
  key += '/';
  key += author.to_hex();
  std::lock_guard guard(mutex_);
  auto& slot = locks_[key];
  if (auto live = slot.lock()) return live;
  auto made = std::make_shared<rt::Semaphore>(1);
  slot = made;
  return made;
}

std::expected<std::string, std::string> encode_grant(const GrantRecord& grant) {
  // Validation runs before the PoP check, so a grant that fails both reports the validation error.
  if (auto valid = grant.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!grant.pop_backed) return std::unexpected(std::string(kNonPop));
  return authz::grant_to_json(grant);
}

// Parses and nothing more; validity, PoP backing and the match with the key are checked afterwards
// by get_blocking.
std::expected<GrantRecord, std::string> decode_grant(std::string_view bytes) {
  auto grant = authz::grant_from_json(bytes);
  if (!grant) return std::unexpected("corrupt stored grant: " + grant.error());
  return grant;
}

std::expected<std::shared_ptr<VelidGrantStore>, std::string> VelidGrantStore::open_scoped(docs::Store& store,
                                                                                          GrantWriteLocks& locks,
                                                                                          bool device_access) {
  auto dir = state_dir::state_dir();
  if (!dir) return std::unexpected(std::string("no state dir: cannot persist the grant namespace"));
  return open_in(store, locks, *dir, device_access);
}

std::expected<std::shared_ptr<VelidGrantStore>, std::string> VelidGrantStore::open_in(
    docs::Store& store, GrantWriteLocks& locks, const std::filesystem::path& state_dir, bool device_access) {
  // The flag selects a different secret file and therefore a different namespace, so ordinary and
  // device access grants can share a folder without mixing.
  auto secret = load_or_create_secret_at(state_dir / (device_access ? kDeviceAccessSecretFile : kSecretFile));
  if (!secret) return std::unexpected(std::move(secret.error()));
  return from_secret(store, locks, *secret);
}

// The lock is fetched last because its key needs both the namespace id, derived from the secret,
// and the store's default author.
std::expected<std::shared_ptr<VelidGrantStore>, std::string> VelidGrantStore::from_secret(docs::Store& store,
                                                                                          GrantWriteLocks& locks,
                                                                                          const Secret& secret) {
  auto ns = docs::NamespaceSecret::from_bytes(secret);
  if (!ns) return std::unexpected(doc_error(ns.error()));
  auto doc = store.import_namespace(docs::Capability::write(*ns));
  if (!doc) return std::unexpected(doc_error(doc.error()));
  auto author = store.default_author();
  if (!author) return std::unexpected(doc_error(author.error()));
  auto lock = locks.lock_for(ns->id(), *author);
  return std::make_shared<VelidGrantStore>(std::move(*doc), *author, std::move(lock));
}

authz::GrantStore::Result<void> VelidGrantStore::put(GrantRecord grant) {
  // Encoding comes before the wait for the permit, so a refused grant never queues behind other
  // writes.
  auto bytes = encode_grant(grant);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto permit = co_await write_lock_->acquire();
  if (!permit) co_return std::unexpected(std::string("grant store write lock closed"));
  // The job owns its key and value but holds a plain pointer to the store, which must stay alive
  // until the call completes. The permit remains in this coroutine's scope until the job is done.
  auto job = [this, key = key_of(grant.grant_id), value = std::move(*bytes)]() -> std::expected<void, std::string> {
    auto set = doc_.set(author_, platform::crypto::as_bytes(key), platform::crypto::as_bytes(value));
    if (!set) return std::unexpected(doc_error(set.error()));
    return {};
  };
  auto result = co_await on_pool<void>(std::move(job));
  co_return result;
}

// Returns true if the grant was written and false if the key was already taken, including by a
// deletion marker. The check and the write share one permit; without it two callers could both
// find the key free and both report true.
authz::GrantStore::Result<bool> VelidGrantStore::put_new(GrantRecord grant) {
  auto bytes = encode_grant(grant);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto permit = co_await write_lock_->acquire();
  if (!permit) co_return std::unexpected(std::string("grant store write lock closed"));
  auto job = [this, key = key_of(grant.grant_id), value = std::move(*bytes)]() -> std::expected<bool, std::string> {
    auto exists = doc_.entry_exists(author_, platform::crypto::as_bytes(key));
    if (!exists) return std::unexpected(doc_error(exists.error()));
    if (*exists) return false;
    auto set = doc_.set(author_, platform::crypto::as_bytes(key), platform::crypto::as_bytes(value));
    if (!set) return std::unexpected(doc_error(set.error()));
    return true;
  };
  auto result = co_await on_pool<bool>(std::move(job));
  co_return result;
}

// Runs on the calling thread, so it belongs inside a pool job: get wraps it in one, and
// list_grants calls it from the job it already has.
std::expected<std::optional<GrantRecord>, std::string> VelidGrantStore::get_blocking(const GrantId& grant_id) {
  const std::string key = key_of(grant_id);
  auto entry = doc_.get_exact(author_, platform::crypto::as_bytes(key), true);
  if (!entry) return std::unexpected(doc_error(entry.error()));
  // An absent entry and an empty one both read as no grant, so a revoked grant looks missing and
  // does not cause an error.
  if (!*entry || (*entry)->empty()) return std::optional<GrantRecord>();
  const docs::ContentHash hashes[] = {(*entry)->hash};
  auto contents = doc_.read_contents_if_complete(hashes);
  if (!contents) return std::unexpected(doc_error(contents.error()));
  // The entry is known but its content is not here. That is reported as an error, so the caller
  // does not mistake an existing grant for an absent one.
  if (contents->empty() || !contents->front()) {
    return std::unexpected("the content of stored grant " + grant_id.to_hex() + " is not complete here yet");
  }
  const auto& bytes = *contents->front();
  auto grant = decode_grant(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));  // NOLINT
  if (!grant) return std::unexpected(std::move(grant.error()));
  if (auto valid = grant->validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!grant->pop_backed) return std::unexpected(std::string(kNonPop));
  // The payload must name the id it is filed under. A valid grant copied to another key would pass
  // the checks above and otherwise be returned for the wrong id.
  if (grant->grant_id != grant_id) {
    return std::unexpected("stored grant key/payload mismatch: key " + grant_id.to_hex() + " holds payload " +
                           grant->grant_id.to_hex());
  }
  return std::optional<GrantRecord>(std::move(*grant));
}

authz::GrantStore::Result<std::optional<GrantRecord>> VelidGrantStore::get(GrantId grant_id) {
  auto job = [this, grant_id] { return get_blocking(grant_id); };
  auto result = co_await on_pool<std::optional<GrantRecord>>(std::move(job));
  co_return result;
}

// Takes the same permit as the writers, so a deletion cannot fall between the check and the write
// in put_new.
authz::GrantStore::Result<void> VelidGrantStore::delete_prefix(std::string prefix) {
  auto permit = co_await write_lock_->acquire();
  if (!permit) co_return std::unexpected(std::string("grant store write lock closed"));
  auto job = [this, prefix = std::move(prefix)]() -> std::expected<void, std::string> {
    // The successful result is not looked at, so deleting a key that does not exist also succeeds.
    auto removed = doc_.del(author_, platform::crypto::as_bytes(prefix));
    if (!removed) return std::unexpected(doc_error(removed.error()));
    return {};
  };
  auto result = co_await on_pool<void>(std::move(job));
  co_return result;
}

// Deleting by prefix hits a single grant here, because ids have a fixed length and no full key is
// the beginning of another.
authz::GrantStore::Result<void> VelidGrantStore::revoke(GrantId grant_id) { return delete_prefix(key_of(grant_id)); }

authz::GrantStore::Result<void> VelidGrantStore::revoke_all() { return delete_prefix(std::string(kGrantKeyPrefix)); }

// The query and all the reads run in one pool job but not under the write lock, so a grant can be
// revoked in between; it then reads as empty and is left out.
authz::GrantStore::Result<std::vector<GrantRecord>> VelidGrantStore::list_grants() {
  auto job = [this]() -> std::expected<std::vector<GrantRecord>, std::string> {
    auto entries = doc_.query_latest_prefix(platform::crypto::as_bytes(kGrantKeyPrefix));
    if (!entries) return std::unexpected(doc_error(entries.error()));
    std::vector<GrantRecord> grants;
    for (const docs::Entry& entry : *entries) {
      std::string_view key(reinterpret_cast<const char*>(entry.key.data()), entry.key.size());  // NOLINT
      if (!key.starts_with(kGrantKeyPrefix)) continue;
      auto id = GrantId::from_hex(key.substr(kGrantKeyPrefix.size()));
      // A key that does not end in a valid id is passed over without a warning, unlike a grant
      // that cannot be read.
      if (!id) continue;
      auto grant = get_blocking(*id);
      // One damaged entry costs a warning and not the whole list, so the readable grants are still
      // returned.
      if (!grant) {
        const std::string grant_hex = id->to_hex();
        TAVRIC_WARN(kTarget, "list_grants: skipping unreadable grant", {"grant", grant_hex}, {"error", grant.error()});
        continue;
      }
      if (*grant) grants.push_back(std::move(**grant));
    }
    return grants;
  };
  auto result = co_await on_pool<std::vector<GrantRecord>>(std::move(job));
  co_return result;
}

}  // namespace tavric_host::authz_store
