// The document store, local half: namespaces, authors and their signed
// entries, persistent in SQLite or in memory, with live events per document.
// Sync (the transfer between peers) is built on insert_remote and the wire
// form of entry.h.
//
// A persistent store lives in a folder of the owner's only (0700):
//   docs.db         SQLite in WAL mode (0600): namespaces with their secrets,
//                   authors with theirs, and every entry with both signatures
//   default-author  the default author's id, 64 hex digits (0600)
// All writes go through one writer thread, which owns the write connection
// and is the only caller of the clock's (blocking) `now`; each read takes a
// read connection of its own, so it sees whole transactions only. Durable
// batches commit with synchronous=FULL. An in-memory store has one
// connection, so its reads wait for the writer's database work in progress
// (never for the clock).
//
//   auto store = *Store::open({.dir = dir});
//   Doc doc = *store->create_namespace();
//   AuthorId me = *store->default_author();
//   Entry e = *doc.set(me, as_bytes("k1"), as_bytes("v"));   // e.hash: BLAKE3 of "v"
//   auto rows = *doc.query_prefix(as_bytes("k"));             // every author's, by author then key
//   std::uint64_t gone = *doc.del(me, as_bytes("k1"));        // "k1", "k10", ... of `me`
//
// Every call is safe from any thread and blocks until done; call from a
// runtime task through spawn_blocking. A closed Doc (or any Doc of a closed
// store) refuses every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/docs/clock.h"
#include "platform/docs/content.h"
#include "platform/docs/entry.h"
#include "platform/docs/error.h"
#include "platform/docs/events.h"
#include "platform/docs/keys.h"
#include "platform/runtime/broadcast.h"

namespace platform::docs {

struct StoreOptions {
  std::optional<std::filesystem::path> dir;  // none: in memory
  std::uint64_t cache_size = 16ull << 20;    // the database's page cache, in bytes
  std::shared_ptr<Clock> clock;              // none: a SystemClock
  std::shared_ptr<ContentStore> content;     // none: a MemoryContentStore
};

struct KeyValue {
  crypto::Bytes key;
  crypto::Bytes value;
};

struct QueryOptions {
  std::optional<std::size_t> limit;
  bool include_empty = false;  // deletion markers are left out unless asked for
};

enum class RemoteOutcome {
  inserted,  // the entry is the newest for its author and key, and now stored
  stale,     // the store holds the same or a newer entry; nothing changed
};

namespace internal {
class StoreState;
}

class Doc {
 public:
  const NamespaceId& id() const { return id_; }
  CapabilityKind capability() const;
  // The capability to hand to a peer (in a ticket): the id for reading, the
  // secret for writing (read_only when this store holds the id alone).
  Result<Capability> share_capability(CapabilityKind kind) const;

  // Stores `value` in the content store and the entry under (author, key),
  // stamped with the clock's `now`. Answers the new entry.
  Result<Entry> set(const AuthorId& author, crypto::ByteView key, crypto::ByteView value);
  // All or nothing, one transaction made durable before it answers.
  Result<std::vector<Entry>> set_durable_batch(const AuthorId& author, std::span<const KeyValue> items);
  // Replaces every non-empty entry of `author` whose key begins with `prefix`
  // with an empty one (a deletion marker that replicates like a write);
  // answers how many. Other authors' entries stay.
  Result<std::uint64_t> del(const AuthorId& author, crypto::ByteView prefix);

  // Every author's entries under the prefix, by author then key.
  Result<std::vector<Entry>> query_prefix(crypto::ByteView prefix, const QueryOptions& options = {});
  // For each key under the prefix, the newest entry among all authors (on
  // equal stamps the smaller author's), by key; a key whose newest entry is a
  // deletion marker is left out.
  Result<std::vector<Entry>> query_latest_prefix(crypto::ByteView prefix, const QueryOptions& options = {});
  // The newest entry of any author under exactly `key` (chosen as above), unless it is a deletion marker.
  Result<std::optional<Entry>> query_latest_exact(crypto::ByteView key);
  Result<std::optional<Entry>> get_exact(const AuthorId& author, crypto::ByteView key, bool include_empty = false);
  // Whether `author` has an entry under exactly `key`, a deletion marker included.
  Result<bool> entry_exists(const AuthorId& author, crypto::ByteView key);
  // The signed form of one entry, for sync.
  Result<std::optional<SignedEntry>> signed_entry(const AuthorId& author, crypto::ByteView key);

  // One answer per hash, in order: the bytes when complete here, else none.
  // The empty hash needs no lookup. Never starts a download.
  Result<std::vector<std::optional<crypto::Bytes>>> read_contents_if_complete(std::span<const ContentHash> hashes);

  // Whether the value a hash names is complete here, partly here (a download
  // under way) or missing.
  Result<ContentStatus> content_status(const ContentHash& hash);

  // An entry from a peer, in its wire form: refused (ErrorCode::refused) when
  // it names another namespace, a signature fails, it is stamped more than
  // the clock's max_future_shift ahead, or the clock's `observe` says no.
  // A refused entry changes nothing.
  Result<RemoteOutcome> insert_remote(const PeerId& from, crypto::ByteView wire);

  // Live events, kEventBuffer deep.
  Result<runtime::broadcast::Receiver<Event>> subscribe();
  // Tells this document's subscribers that a sync with a peer ended (the
  // sync layer calls it once per session).
  Result<void> report_sync(SyncFinished finished);
  // Tells the subscribers that a gossip neighbour of this document came or went.
  Result<void> report_neighbour(const PeerId& peer, bool up);
  // Tells the subscribers that no value a sync's entries named is still being fetched.
  Result<void> report_all_content_ready();

  // Closes this handle and every copy of it.
  void close();
  bool is_closed() const;

 private:
  friend class Store;
  Doc(std::shared_ptr<internal::StoreState> state, NamespaceId id, std::shared_ptr<std::atomic<bool>> closed);
  Result<void> check_open() const;
  Result<std::vector<Entry>> write_batch(const AuthorId& author, std::span<const KeyValue> items, bool durable);

  std::shared_ptr<internal::StoreState> state_;
  NamespaceId id_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(StoreOptions options);
  // Closes: every Doc of this store refuses from then on.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  void close();

  // Authors. A new store makes a fresh default author; a node makes its own
  // (Author::from_seed of its secret key), imports it and sets it default.
  Result<Author> create_author();
  Result<void> import_author(const Author& author);
  Result<void> set_default_author(const AuthorId& author);
  Result<AuthorId> default_author();
  Result<std::vector<AuthorId>> list_authors();

  // Namespaces.
  Result<Doc> create_namespace();
  // Opens the namespace, adding it when the store does not hold it yet; a
  // write capability upgrades one held for reading.
  Result<Doc> import_namespace(const Capability& capability);
  // None when the store does not hold the namespace.
  Result<std::optional<Doc>> open_namespace(const NamespaceId& id);
  Result<std::vector<std::pair<NamespaceId, CapabilityKind>>> list_namespaces();

  // Whether an entry of any namespace names the value (the content store's
  // garbage collection asks this).
  Result<bool> protects(const ContentHash& hash);

  // Makes the folder 0700 and the database files and "default-author" 0600
  // (open does this too).
  Result<void> harden_permissions();

 private:
  explicit Store(std::shared_ptr<internal::StoreState> state);
  std::shared_ptr<internal::StoreState> state_;
};

}  // namespace platform::docs
