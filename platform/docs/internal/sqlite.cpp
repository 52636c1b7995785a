/*
 * Keeps one SQLite handle per connection together with a cache of its prepared statements, which a
 * Statement borrows for a single run. Construction prepares the SQL or reuses its slot, bind and
 * step drive it, and destruction resets it and gives the slot back. A failed prepare leaves the
 * handle null, so the caller must ask the connection for the message. A borrowed Statement points
 * into the cache and must be gone before its connection closes.
 */
#include "platform/docs/internal/sqlite.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace platform::docs::internal {

Result<Connection> Connection::open(const std::string& path, int flags, std::uint64_t cache_size) {
  Connection c;
  // A failed open usually still yields a handle carrying the message, so the error is built before
  // `c` is destroyed and closes it.
  if (sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr) != SQLITE_OK) {
    Error e = c.error("open the document database");
    return std::unexpected(std::move(e));
  }
  sqlite3_busy_timeout(c.db_, 10'000);
  // A negative cache_size counts KiB, so the byte count is divided: 1 << 20 becomes -1024, and
  // anything under 64 KiB is raised to -64.
  const std::string pragma = fmt::format("PRAGMA cache_size = -{};", std::max<std::uint64_t>(cache_size / 1024, 64));
  if (auto r = c.exec(pragma.c_str()); !r) return std::unexpected(r.error());
  return c;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::exchange(o.cache_, std::make_unique<Cache>())) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    // close() has just emptied our cache, so the swap leaves the other connection an empty one,
    // not a null pointer.
    std::swap(cache_, o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements go first: sqlite3_close_v2 keeps the database open while one is still unfinalized.
  if (cache_) {
    for (auto& [sql, c] : cache_->by_text) sqlite3_finalize(c.stmt);
    for (auto& [sql, c] : cache_->by_literal) sqlite3_finalize(c.stmt);
    cache_->by_text.clear();
    cache_->by_literal.clear();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error("run a statement"));
  return {};
}

Error Connection::error(std::string_view what) const {
  return Error{ErrorCode::io, fmt::format("Could not {}: {}.", what, db_ ? sqlite3_errmsg(db_) : "out of memory")};
}

Statement::Statement(const Connection& db, const std::string& sql) {
  init(db, db.cache_->by_text[sql], sql.c_str(), sql.size());
}

void Statement::init(const Connection& db, Connection::Cached& slot, const char* sql, std::size_t len) {
  if (slot.in_use) {
    // The same statement is running further up: this run gets one of its own.
    if (sqlite3_prepare_v2(db.get(), sql, static_cast<int>(len), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    // cached_ stays null here, which tells the destructor to finalize this statement instead of
    // returning a slot.
    return;
  }
  if (!slot.stmt && sqlite3_prepare_v3(db.get(), sql, static_cast<int>(len), SQLITE_PREPARE_PERSISTENT, &slot.stmt,
                                       nullptr) != SQLITE_OK) {
    sqlite3_finalize(slot.stmt);
    slot.stmt = nullptr;
    return;
  }
  slot.in_use = true;
  cached_ = &slot;
  stmt_ = slot.stmt;
}

Statement::~Statement() {
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, crypto::ByteView blob) {
  // A zero-length blob, not NULL, for empty keys.
  static const std::uint8_t kNothing = 0;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive this
  // call.
  sqlite3_bind_blob(stmt_, index, blob.empty() ? &kNothing : blob.data(), static_cast<int>(blob.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The view points into SQLite's row and ends with the next step or reset. NULL and a zero-length
// blob both read as empty.
crypto::ByteView Statement::blob_view(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return p ? crypto::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : crypto::ByteView();
}

crypto::Bytes Statement::blob(int column) const {
  const auto v = blob_view(column);
  return crypto::Bytes(v.begin(), v.end());
}

}  // namespace platform::docs::internal
