#include "platform/docs/internal/sqlite.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace platform::docs::internal {

Result<Connection> Connection::open(const std::string& path, int flags, std::uint64_t cache_size) {
  Connection c;
  if (sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr) != SQLITE_OK) {
    Error e = c.error("open the document database");
    return std::unexpected(std::move(e));
  }
  sqlite3_busy_timeout(c.db_, 10'000);
  const std::string pragma = fmt::format("PRAGMA cache_size = -{};", std::max<std::uint64_t>(cache_size / 1024, 64));
  if (auto r = c.exec(pragma.c_str()); !r) return std::unexpected(r.error());
  return c;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error("run a statement"));
  return {};
}

Error Connection::error(std::string_view what) const {
  return Error{ErrorCode::io, fmt::format("Could not {}: {}.", what, db_ ? sqlite3_errmsg(db_) : "out of memory")};
}

Statement::Statement(const Connection& db, const char* sql) {
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, crypto::ByteView blob) {
  // A zero-length blob, not NULL, for empty keys.
  static const std::uint8_t kNothing = 0;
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

crypto::ByteView Statement::blob_view(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return p ? crypto::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : crypto::ByteView();
}

crypto::Bytes Statement::blob(int column) const {
  const auto v = blob_view(column);
  return crypto::Bytes(v.begin(), v.end());
}

}  // namespace platform::docs::internal
