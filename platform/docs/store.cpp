/*
 * Opens or creates the document store and manages its authors, namespaces and default author.
 * Opening builds one shared state step by step: the write connection, the schema, the keys read
 * into memory, the default author, the content store's callbacks and, last, the writer thread.
 * From then on a change runs as a job passed to the state's write, which records it in the
 * database or the default-author file before the maps in memory. Listings and lookups of keys are
 * answered from those maps under keys_mutex, without touching the database.
 */
#include "platform/docs/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/docs/internal/state.h"

namespace platform::docs {

namespace fs = std::filesystem;
using internal::Connection;
using internal::Statement;

namespace {

// Entries are kept in key order, so prefix queries and newest-per-key read a
// range of the table itself; the hash index answers garbage collection and
// content arrivals.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS namespaces (id BLOB PRIMARY KEY, secret BLOB) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS authors (id BLOB PRIMARY KEY, secret BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS entries ("
    "  namespace BLOB NOT NULL, author BLOB NOT NULL, key BLOB NOT NULL,"
    "  hash BLOB NOT NULL, len INTEGER NOT NULL, ts INTEGER NOT NULL,"
    "  ns_sig BLOB NOT NULL, author_sig BLOB NOT NULL,"
    "  PRIMARY KEY (namespace, key, author)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS entries_by_hash ON entries (hash);";

template <typename Id>
Id id_from(crypto::ByteView bytes) {
  // Only a blob of exactly 32 bytes is copied; with another length the id stays as constructed.
  Id id;
  if (bytes.size() == 32) std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

// Takes no locks, since it runs during open, before the writer thread starts and before anyone
// else has the state.
Result<void> load_keys(internal::StoreState& s) {
  Statement authors(s.writer, "SELECT id, secret FROM authors");
  if (!authors.ok()) return std::unexpected(s.writer.error("read the authors"));
  while (authors.step() == SQLITE_ROW) {
    auto a = Author::from_seed(authors.blob_view(1));
    if (!a) return fail(ErrorCode::io, "The document database holds a damaged author secret.");
    s.authors.emplace(a->id(), *a);
  }
  Statement namespaces(s.writer, "SELECT id, secret FROM namespaces");
  if (!namespaces.ok()) return std::unexpected(s.writer.error("read the namespaces"));
  while (namespaces.step() == SQLITE_ROW) {
    const auto id = id_from<NamespaceId>(namespaces.blob_view(0));
    // A NULL secret means the namespace is held for reading only, and stays an empty optional in
    // the map.
    std::optional<NamespaceSecret> secret;
    if (!namespaces.is_null(1)) {
      auto sec = NamespaceSecret::from_bytes(namespaces.blob_view(1));
      if (!sec || sec->id() != id)
        return fail(ErrorCode::io, "The document database holds a damaged namespace secret.");
      secret = std::move(*sec);
    }
    s.namespaces.emplace(id, std::move(secret));
  }
  return {};
}

// Importing an author twice is harmless: the insert ignores the existing row and emplace leaves
// the map entry alone. The map is touched only after the row is written, so a failed insert leaves
// memory unchanged.
Result<void> insert_author(internal::StoreState& s, const Author& a) {
  const auto db = s.lock_db();
  Statement put(s.writer, "INSERT OR IGNORE INTO authors (id, secret) VALUES (?1, ?2)");
  const auto seed = a.to_bytes();
  put.bind(1, a.id().view()).bind(2, seed);
  if (put.step() != SQLITE_DONE) return std::unexpected(s.writer.error("record an author"));
  std::lock_guard lock(s.keys_mutex);
  s.authors.emplace(a.id(), a);
  return {};
}

Result<void> record_default_author(internal::StoreState& s, const AuthorId& id) {
  // The file is written first, so when that fails the default in memory stays what it was. An
  // in-memory store has no file to write.
  if (s.persistent()) {
    if (auto r = internal::publish_file(s.default_author_path(), id.to_hex()); !r) return r;
  }
  std::lock_guard lock(s.keys_mutex);
  s.default_author = id;
  return {};
}

// The default author the folder records, or a new one.
Result<void> load_default_author(internal::StoreState& s) {
  if (s.persistent() && fs::exists(s.default_author_path())) {
    std::ifstream in(s.default_author_path());
    std::stringstream text;
    text << in.rdbuf();
    std::string hex = text.str();
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
    auto id = parse_author_id(hex);
    // The author must already be in the map, so load_keys has to run before this.
    if (!id || !s.authors.contains(*id)) {
      return fail(ErrorCode::io, "The file " + s.default_author_path().string() +
                                     " does not name an author this document store holds.");
    }
    s.default_author = *id;
    return {};
  }
  // Reached by an in-memory store at each open, and by a folder without the file.
  auto fresh = Author::generate();
  if (!fresh) return std::unexpected(fresh.error());
  // The author is stored before the file names it. In the other order, a stop between the two
  // would leave a file naming an unknown author, and the next open would fail. Called directly,
  // not through write, as the writer thread is not running yet.
  if (auto r = insert_author(s, *fresh); !r) return r;
  return record_default_author(s, fresh->id());
}

Result<void> create_db_file(const fs::path& dir, const fs::path& db) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set on an existing folder too, not just on a new one.
  if (ec || ::chmod(dir.c_str(), 0700) != 0)
    return fail(ErrorCode::io, "Could not create the folder " + dir.string() + ".");
  // Created owner-only first: SQLite gives its -wal and -shm files the database's mode.
  const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The open does not truncate, so an existing database keeps its contents. A new file is empty,
  // which SQLite takes as a new database.
  if (fd < 0) return fail(ErrorCode::io, "Could not create the document database " + db.string() + ".");
  ::close(fd);
  return {};
}

// Works on the state alone, so the content store's callback can use it without a Store.
Result<bool> protects_hash(internal::StoreState& s, const ContentHash& hash) {
  return s.read([&](const Connection& c) -> Result<bool> {
    Statement q(c, "SELECT 1 FROM entries WHERE hash = ?1 LIMIT 1");
    if (!q.ok()) return std::unexpected(c.error("prepare a query"));
    q.bind(1, hash.view());
    const int rc = q.step();
    // A failed step must not pass for "no row": the caller would take a value still in use for one
    // that nothing names.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(c.error("look up a content hash"));
    return rc == SQLITE_ROW;
  });
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(StoreOptions options) {
  auto state = std::make_shared<internal::StoreState>();
  state->options = options;
  state->clock = options.clock ? options.clock : std::make_shared<SystemClock>();
  state->content = options.content ? options.content : std::make_shared<MemoryContentStore>();
  std::string path = ":memory:";
  if (options.dir) {
    path = state->db_path().string();
    // Has to come before SQLite opens the path, or SQLite would create the file with its own
    // default mode.
    if (auto r = create_db_file(*options.dir, path); !r) return std::unexpected(r.error());
  }
  // NOMUTEX switches off SQLite's own locking of the connection, so two threads must not use the
  // writer at once; the code here takes lock_db around its statements.
  auto writer =
      Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, options.cache_size);
  if (!writer) return std::unexpected(writer.error());
  state->writer = std::move(*writer);
  if (options.dir) {
    // WAL lets readers go on while a write is under way. With NORMAL, a power cut may lose the
    // latest commits but does not damage the database.
    if (auto r = state->writer.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = state->writer.exec(kSchema); !r) return std::unexpected(r.error());
  if (auto r = load_keys(*state); !r) return std::unexpected(r.error());
  if (auto r = load_default_author(*state); !r) return std::unexpected(r.error());

  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Store> store(new Store(state));
  if (auto r = store->harden_permissions(); !r) return std::unexpected(r.error());

  // The state owns the content store, which keeps these callbacks. A shared_ptr in them would form
  // a cycle and the state would never be freed.
  const std::weak_ptr<internal::StoreState> weak = state;
  state->content->set_protect([weak](const ContentHash& h) {
    auto s = weak.lock();
    if (!s) return false;
    // When the answer is unknown, keep the blob.
    auto held = protects_hash(*s, h);
    return !held || *held;
  });
  state->content->set_on_ready([weak](const ContentHash& h) {
    auto s = weak.lock();
    if (!s) return;
    auto namespaces = s->read([&](const Connection& c) -> Result<std::vector<NamespaceId>> {
      // DISTINCT gives one event per document: a value named by five entries in two namespaces is
      // published twice, not five times.
      Statement q(c, "SELECT DISTINCT namespace FROM entries WHERE hash = ?1");
      if (!q.ok()) return std::unexpected(c.error("prepare a query"));
      q.bind(1, h.view());
      std::vector<NamespaceId> out;
      while (q.step() == SQLITE_ROW) out.push_back(id_from<NamespaceId>(q.blob_view(0)));
      return out;
    });
    if (!namespaces) return;
    for (const auto& ns : *namespaces) s->publish(ns, ContentReady{h});
  });
  auto* raw = state.get();
  // Started last, because the steps above use the connection and the maps without going through
  // the writer. The thread gets a raw pointer and so does not keep the state alive; the state must
  // outlast the loop.
  state->thread = runtime::spawn_thread("docs-writer", [raw] { raw->writer_loop(); });
  return store;
}

Store::Store(std::shared_ptr<internal::StoreState> state) : state_(std::move(state)) {}

Store::~Store() { close(); }

// The destructor calls this again after an explicit close, so each step must bear repeating. The
// state itself is kept, as Docs still share it and ask it whether the store is open.
void Store::close() {
  if (!state_) return;
  state_->content->set_protect({});
  state_->content->set_on_ready({});
  state_->stop();
}

Result<Author> Store::create_author() {
  auto a = Author::generate();
  if (!a) return a;
  if (auto r = import_author(*a); !r) return std::unexpected(r.error());
  return a;
}

Result<void> Store::import_author(const Author& author) {
  if (auto r = state_->check_open(); !r) return r;
  // Capturing by reference works because write returns only once the job has run.
  return state_->write([&]() { return insert_author(*state_, author); });
}

Result<void> Store::set_default_author(const AuthorId& author) {
  if (auto r = state_->check_open(); !r) return r;
  return state_->write([&]() -> Result<void> {
    {
      // The check runs inside the job, so it sees authors added by earlier jobs. The lock ends
      // with this block because record_default_author takes the same mutex.
      std::lock_guard lock(state_->keys_mutex);
      if (!state_->authors.contains(author)) {
        return fail(ErrorCode::unknown_author, "The document store does not hold the author " + author.to_hex() + ".");
      }
    }
    return record_default_author(*state_, author);
  });
}

Result<AuthorId> Store::default_author() {
  if (auto r = state_->check_open(); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->keys_mutex);
  // Always set: open fails unless a default author was loaded or made, and later calls only
  // replace it.
  return *state_->default_author;
}

Result<std::vector<AuthorId>> Store::list_authors() {
  if (auto r = state_->check_open(); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->keys_mutex);
  std::vector<AuthorId> out;
  for (const auto& [id, a] : state_->authors) out.push_back(id);
  return out;
}

Result<Doc> Store::create_namespace() {
  auto secret = NamespaceSecret::generate();
  if (!secret) return std::unexpected(secret.error());
  return import_namespace(Capability::write(*secret));
}

Result<Doc> Store::import_namespace(const Capability& capability) {
  if (auto r = state_->check_open(); !r) return std::unexpected(r.error());
  // A mismatched pair would be stored as a row that load_keys rejects, and the store could not be
  // opened again.
  if (capability.secret && capability.secret->id() != capability.id) {
    return fail(ErrorCode::invalid_input, "The namespace secret does not belong to the namespace id.");
  }
  auto done = state_->write([&]() -> Result<void> {
    const auto db = state_->lock_db();
    // COALESCE upgrades but never downgrades: a row without a secret gains the one imported, while
    // importing the bare id over a row with a secret keeps that secret.
    Statement put(state_->writer,
                  "INSERT INTO namespaces (id, secret) VALUES (?1, ?2) ON CONFLICT (id) DO UPDATE SET "
                  "secret = COALESCE(excluded.secret, namespaces.secret)");
    put.bind(1, capability.id.view());
    // Declared outside the branch so that the bytes still exist when the statement runs.
    std::array<std::uint8_t, 32> seed{};
    if (capability.secret) {
      seed = capability.secret->to_bytes();
      put.bind(2, seed);
    } else {
      put.bind_null(2);
    }
    if (put.step() != SQLITE_DONE) return std::unexpected(state_->writer.error("record a namespace"));
    std::lock_guard lock(state_->keys_mutex);
    // Follows the same rule as the SQL: a new id starts without a secret, and a held one is
    // replaced only when the capability brings a secret.
    auto& held = state_->namespaces[capability.id];
    if (capability.secret) held = capability.secret;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // Each opened handle gets a closed flag of its own, shared with its copies, so closing it leaves
  // other handles on the same namespace open.
  return Doc(state_, capability.id, std::make_shared<std::atomic<bool>>(false));
}

Result<std::optional<Doc>> Store::open_namespace(const NamespaceId& id) {
  if (auto r = state_->check_open(); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->keys_mutex);
  // An unknown namespace is a successful, empty answer; errors are kept for a closed store.
  if (!state_->namespaces.contains(id)) return std::optional<Doc>();
  return std::optional<Doc>(Doc(state_, id, std::make_shared<std::atomic<bool>>(false)));
}

Result<std::vector<std::pair<NamespaceId, CapabilityKind>>> Store::list_namespaces() {
  if (auto r = state_->check_open(); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->keys_mutex);
  std::vector<std::pair<NamespaceId, CapabilityKind>> out;
  for (const auto& [id, secret] : state_->namespaces) {
    out.emplace_back(id, secret ? CapabilityKind::write : CapabilityKind::read);
  }
  return out;
}

Result<bool> Store::protects(const ContentHash& hash) { return protects_hash(*state_, hash); }

Result<void> Store::harden_permissions() {
  if (!state_->persistent()) return {};
  const fs::path& dir = *state_->options.dir;
  if (::chmod(dir.c_str(), 0700) != 0) return fail(ErrorCode::io, "Could not make " + dir.string() + " owner-only.");
  const fs::path db = state_->db_path();
  for (const fs::path& p :
       {db, fs::path(db).concat("-wal"), fs::path(db).concat("-shm"), state_->default_author_path()}) {
    // A missing file is accepted, since -wal and -shm exist only at times and an in-use folder may
    // lack them; any other failure is reported.
    if (::chmod(p.c_str(), 0600) != 0 && errno != ENOENT) {
      return fail(ErrorCode::io, "Could not make " + p.string() + " owner-only.");
    }
  }
  return {};
}

}  // namespace platform::docs
