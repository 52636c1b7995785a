/*
 * Opens, moves and closes a SQLite handle together with its cache of prepared statements, and
 * turns SQLite's failures into sentences.
 */
#include "platform/sqlite/connection.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace platform::sqlite {

Result<Connection> Connection::open(const std::string& path, int flags, std::uint64_t cache_size,
                                    std::string_view what) {
  Connection c;
  if (sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message. It is read before `c`
    // goes out of scope and closes it.
    Error e = c.error(what);
    return std::unexpected(std::move(e));
  }
  sqlite3_busy_timeout(c.db_, 10'000);
  // A negative cache_size counts KiB, not pages: 8 MiB gives -8192, and anything under 64 KiB
  // gives -64.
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
    // close() has just emptied this cache, so the moved-from connection gets an empty one.
    std::swap(cache_, o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    // Finalized first, as sqlite3_close_v2 keeps the database open while statements remain.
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
  return Error{db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM,
               fmt::format("Could not {}: {}.", what, db_ ? sqlite3_errmsg(db_) : "out of memory")};
}

}  // namespace platform::sqlite
