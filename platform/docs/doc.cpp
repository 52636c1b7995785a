// Doc: one namespace's entries, through the store's shared state.
#include <string>

#include "platform/docs/internal/queries.h"
#include "platform/docs/internal/state.h"
#include "platform/docs/store.h"

namespace platform::docs {

using internal::Connection;
using internal::Statement;

namespace {

struct WriteKeys {
  NamespaceSecret ns;
  Author author;
};

// The namespace's secret and the author's, or why this store cannot write.
Result<WriteKeys> write_keys(const internal::StoreState& s, const NamespaceId& ns, const AuthorId& author) {
  std::lock_guard lock(s.keys_mutex);
  const auto n = s.namespaces.find(ns);
  if (n == s.namespaces.end() || !n->second) {
    return fail(ErrorCode::read_only, "The namespace " + ns.to_hex() + " is held for reading only.");
  }
  const auto a = s.authors.find(author);
  if (a == s.authors.end()) {
    return fail(ErrorCode::unknown_author, "The document store does not hold the author " + author.to_hex() + ".");
  }
  return WriteKeys{*n->second, a->second};
}

Result<void> check_key(crypto::ByteView key) {
  if (key.size() > kMaxKeyLen) return fail(ErrorCode::invalid_input, "The key is longer than an entry allows.");
  return {};
}

LocalInsert local_event(const Entry& e) { return LocalInsert{e.author, e.key, e.hash, e.len, e.timestamp}; }

// Binds the key range at ?2 (and ?3) of a statement built with range_sql.
std::string range_sql(const internal::KeyRange& r) { return r.hi ? " AND key >= ?2 AND key < ?3" : " AND key >= ?2"; }
void bind_range(Statement& q, const internal::KeyRange& r) {
  q.bind(2, r.lo);
  if (r.hi) q.bind(3, *r.hi);
}

// Runs a transaction on the writer connection: `body` fills it, then it is
// committed (durably when asked) or rolled back.
template <typename F>
auto transaction(internal::StoreState& s, bool durable, F&& body) -> std::invoke_result_t<F&> {
  const bool full = durable && s.persistent();
  if (full) {
    if (auto r = s.writer.exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(r.error());
  }
  const auto restore = [&] {
    if (full) (void)s.writer.exec("PRAGMA synchronous = NORMAL");
  };
  if (auto r = s.writer.exec("BEGIN IMMEDIATE"); !r) {
    restore();
    return std::unexpected(r.error());
  }
  auto result = body();
  if (result) {
    if (auto r = s.writer.exec("COMMIT"); !r) result = std::unexpected(r.error());
  }
  if (!result) (void)s.writer.exec("ROLLBACK");
  restore();
  return result;
}

// One local entry on its way in.
struct Pending {
  crypto::Bytes key;
  ContentHash hash;
  std::uint64_t len = 0;
};

// Writer thread: stamps the entries in order (the clock's `now` may block
// here and nowhere else, and holds up no reader), signs them, writes them in
// one transaction and tells the subscribers.
Result<std::vector<Entry>> commit_local(internal::StoreState& s, const WriteKeys& keys, std::span<const Pending> items,
                                        bool durable) {
  std::vector<SignedEntry> batch(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto ts = s.clock->now();
    if (!ts) return fail(ErrorCode::clock, ts.error());
    batch[i].entry = Entry{keys.ns.id(), keys.author.id(), items[i].key, items[i].hash, items[i].len, *ts};
  }
  if (auto r = internal::sign_all(batch, keys.ns, keys.author); !r) return std::unexpected(r.error());
  auto written = [&] {
    const auto db = s.lock_db();
    return transaction(s, durable, [&]() -> Result<std::vector<Entry>> {
      std::vector<Entry> out;
      out.reserve(batch.size());
      for (auto& e : batch) {
        if (auto r = s.upsert(e); !r) return std::unexpected(r.error());
        out.push_back(std::move(e.entry));
      }
      return out;
    });
  }();
  if (written) {
    for (const auto& e : *written) s.publish(keys.ns.id(), local_event(e));
  }
  return written;
}

}  // namespace

Doc::Doc(std::shared_ptr<internal::StoreState> state, NamespaceId id, std::shared_ptr<std::atomic<bool>> closed)
    : state_(std::move(state)), id_(id), closed_(std::move(closed)) {}

Result<void> Doc::check_open() const {
  if (closed_->load()) return fail(ErrorCode::closed, "The document handle is closed.");
  return state_->check_open();
}

void Doc::close() { closed_->store(true); }

bool Doc::is_closed() const { return !check_open(); }

CapabilityKind Doc::capability() const {
  std::lock_guard lock(state_->keys_mutex);
  const auto it = state_->namespaces.find(id_);
  return it != state_->namespaces.end() && it->second ? CapabilityKind::write : CapabilityKind::read;
}

Result<Capability> Doc::share_capability(CapabilityKind kind) const {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  if (kind == CapabilityKind::read) return Capability::read(id_);
  std::lock_guard lock(state_->keys_mutex);
  const auto it = state_->namespaces.find(id_);
  if (it == state_->namespaces.end() || !it->second) {
    return fail(ErrorCode::read_only, "The namespace " + id_.to_hex() + " is held for reading only.");
  }
  return Capability::write(*it->second);
}

Result<Entry> Doc::set(const AuthorId& author, crypto::ByteView key, crypto::ByteView value) {
  const KeyValue item{crypto::Bytes(key.begin(), key.end()), crypto::Bytes(value.begin(), value.end())};
  auto entries = write_batch(author, {&item, 1}, false);
  if (!entries) return std::unexpected(entries.error());
  return std::move(entries->front());
}

Result<std::vector<Entry>> Doc::set_durable_batch(const AuthorId& author, std::span<const KeyValue> items) {
  return write_batch(author, items, true);
}

Result<std::vector<Entry>> Doc::write_batch(const AuthorId& author, std::span<const KeyValue> items, bool durable) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  auto keys = write_keys(*state_, id_, author);
  if (!keys) return std::unexpected(keys.error());
  std::vector<ContentHash> hashes;
  hashes.reserve(items.size());
  for (const auto& item : items) {
    if (auto r = check_key(item.key); !r) return std::unexpected(r.error());
    auto h = state_->content->put(item.value);
    if (!h) return std::unexpected(h.error());
    hashes.push_back(*h);
  }
  std::vector<Pending> pending;
  pending.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) pending.push_back({items[i].key, hashes[i], items[i].value.size()});
  return state_->write([&] { return commit_local(*state_, *keys, pending, durable); });
}

Result<std::uint64_t> Doc::del(const AuthorId& author, crypto::ByteView prefix) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  auto keys = write_keys(*state_, id_, author);
  if (!keys) return std::unexpected(keys.error());
  const internal::KeyRange range = internal::prefix_range(prefix);
  return state_->write([&]() -> Result<std::uint64_t> {
    const std::string sql =
        "SELECT key FROM entries WHERE namespace = ?1" + range_sql(range) + " AND author = ?4 AND len > 0 ORDER BY key";
    std::vector<Pending> doomed;
    {
      const auto db = state_->lock_db();
      Statement q(state_->writer, sql);
      if (!q.ok()) return std::unexpected(state_->writer.error("prepare a deletion"));
      q.bind(1, id_.view());
      bind_range(q, range);
      q.bind(4, author.view());
      int rc = 0;
      while ((rc = q.step()) == SQLITE_ROW) doomed.push_back({q.blob(0), empty_content_hash(), 0});
      if (rc != SQLITE_DONE) return std::unexpected(state_->writer.error("find the entries to delete"));
    }
    // Only this thread writes, so the keys found are still the ones to mark.
    auto written = commit_local(*state_, *keys, doomed, false);
    if (!written) return std::unexpected(written.error());
    return written->size();
  });
}

Result<std::vector<Entry>> Doc::query_prefix(crypto::ByteView prefix, const QueryOptions& options) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  const internal::KeyRange range = internal::prefix_range(prefix);
  return state_->read([&](const Connection& c) { return internal::read_prefix(c, id_, range, options); });
}

Result<std::vector<Entry>> Doc::query_latest_prefix(crypto::ByteView prefix, const QueryOptions& options) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  const internal::KeyRange range = internal::prefix_range(prefix);
  return state_->read([&](const Connection& c) { return internal::read_latest_prefix(c, id_, range, options); });
}

Result<std::optional<Entry>> Doc::query_latest_exact(crypto::ByteView key) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  return state_->read([&](const Connection& c) { return internal::read_latest_exact(c, id_, key); });
}

Result<std::optional<SignedEntry>> Doc::signed_entry(const AuthorId& author, crypto::ByteView key) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  return state_->read([&](const Connection& c) -> Result<std::optional<SignedEntry>> {
    Statement q(c,
                "SELECT author, key, hash, len, ts, ns_sig, author_sig FROM entries "
                "WHERE namespace = ?1 AND author = ?2 AND key = ?3");
    if (!q.ok()) return std::unexpected(c.error("prepare a query"));
    q.bind(1, id_.view()).bind(2, author.view()).bind(3, key);
    const int rc = q.step();
    if (rc == SQLITE_DONE) return std::optional<SignedEntry>();
    if (rc != SQLITE_ROW) return std::unexpected(c.error("query an entry"));
    SignedEntry s{internal::entry_from_row(q, id_), {}, {}};
    const auto ns_sig = q.blob_view(5);
    const auto author_sig = q.blob_view(6);
    if (ns_sig.size() != 64 || author_sig.size() != 64) return fail(ErrorCode::io, "A stored entry is damaged.");
    std::copy(ns_sig.begin(), ns_sig.end(), s.namespace_signature.begin());
    std::copy(author_sig.begin(), author_sig.end(), s.author_signature.begin());
    return std::optional<SignedEntry>(std::move(s));
  });
}

Result<std::optional<Entry>> Doc::get_exact(const AuthorId& author, crypto::ByteView key, bool include_empty) {
  auto s = signed_entry(author, key);
  if (!s) return std::unexpected(s.error());
  if (!*s || (!include_empty && (*s)->entry.empty())) return std::optional<Entry>();
  return std::optional<Entry>(std::move((*s)->entry));
}

Result<bool> Doc::entry_exists(const AuthorId& author, crypto::ByteView key) {
  auto e = get_exact(author, key, true);
  if (!e) return std::unexpected(e.error());
  return e->has_value();
}

Result<std::vector<std::optional<crypto::Bytes>>> Doc::read_contents_if_complete(std::span<const ContentHash> hashes) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  std::vector<std::optional<crypto::Bytes>> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) {
    if (h == empty_content_hash()) {
      out.emplace_back(crypto::Bytes());
      continue;
    }
    auto bytes = state_->content->read_if_complete(h);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

Result<ContentStatus> Doc::content_status(const ContentHash& hash) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  if (hash == empty_content_hash()) return ContentStatus::complete;
  return state_->content->status(hash);
}

Result<RemoteOutcome> Doc::insert_remote(const PeerId& from, crypto::ByteView wire) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  auto decoded = decode_signed_entry(wire);
  if (!decoded) return std::unexpected(decoded.error());
  const SignedEntry& s = *decoded;
  const Entry& e = s.entry;
  if (e.namespace_id != id_) return fail(ErrorCode::refused, "The entry belongs to another namespace.");
  if (auto r = verify_entry(s); !r) return std::unexpected(r.error());
  const std::uint64_t wall = SystemClock::wall_micros();
  if (e.timestamp > wall && e.timestamp - wall > state_->clock->max_future_shift()) {
    return fail(ErrorCode::refused, "The entry is stamped too far ahead of the local clock.");
  }
  return state_->write([&]() -> Result<RemoteOutcome> {
    if (!state_->clock->observe(e.timestamp)) {
      return fail(ErrorCode::refused, "The clock refused the entry's timestamp.");
    }
    const auto db = state_->lock_db();
    Statement q(state_->writer, "SELECT ts, hash FROM entries WHERE namespace = ?1 AND author = ?2 AND key = ?3");
    if (!q.ok()) return std::unexpected(state_->writer.error("prepare a query"));
    q.bind(1, id_.view()).bind(2, e.author.view()).bind(3, e.key);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
      // The newer timestamp wins; equal ones are settled by the larger hash,
      // so every replica keeps the same entry.
      const auto held_ts = static_cast<std::uint64_t>(q.int64(0));
      const auto held_hash = q.blob_view(1);
      const bool newer =
          e.timestamp > held_ts ||
          (e.timestamp == held_ts &&
           std::lexicographical_compare(held_hash.begin(), held_hash.end(), e.hash.bytes.begin(), e.hash.bytes.end()));
      if (!newer) return RemoteOutcome::stale;
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(state_->writer.error("query an entry"));
    }
    if (auto r = state_->upsert(s); !r) return std::unexpected(r.error());
    state_->publish(id_, RemoteInsert{from, e.author, e.key, e.hash, e.len, e.timestamp});
    return RemoteOutcome::inserted;
  });
}

Result<runtime::broadcast::Receiver<Event>> Doc::subscribe() {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->keys_mutex);
  return state_->sender_locked(id_).subscribe();
}

Result<void> Doc::report_neighbour(const PeerId& peer, bool up) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  if (up) {
    state_->publish(id_, NeighbourUp{peer});
  } else {
    state_->publish(id_, NeighbourDown{peer});
  }
  return {};
}

Result<void> Doc::report_all_content_ready() {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  state_->publish(id_, AllPendingContentReady{});
  return {};
}

Result<void> Doc::report_sync(SyncFinished finished) {
  if (auto r = check_open(); !r) return std::unexpected(r.error());
  state_->publish(id_, finished);
  return {};
}

}  // namespace platform::docs
