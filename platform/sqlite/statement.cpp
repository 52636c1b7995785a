/*
 * Lends out prepared statements from the connection's cache for one run each. Construction takes a
 * slot and marks it in use, and destruction resets the statement and frees the slot; a nested run
 * of the same statement prepares a private one.
 */
#include "platform/sqlite/statement.h"

namespace platform::sqlite {

Statement::Statement(const Connection& db, const std::string& sql) {
  // Adding entries to an unordered_map does not move the others, so the slot's address stays good
  // while this statement holds it.
  init(db, db.cache_->by_text[sql], sql.c_str(), sql.size());
}

void Statement::init(const Connection& db, Connection::Cached& slot, const char* sql, std::size_t len) {
  if (slot.in_use) {
    // The same statement is running further up: this run gets one of its own.
    if (sqlite3_prepare_v2(db.get(), sql, static_cast<int>(len), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    return;
  }
  if (!slot.stmt && sqlite3_prepare_v3(db.get(), sql, static_cast<int>(len), SQLITE_PREPARE_PERSISTENT, &slot.stmt,
                                       nullptr) != SQLITE_OK) {
    sqlite3_finalize(slot.stmt);
    // The slot stays empty after a failure, so the next run prepares again, for instance once the
    // table exists.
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
  static const std::uint8_t kNothing = 0;
  // SQLite binds NULL for a null pointer whatever the length, so an empty blob points at a real
  // byte with length 0.
  sqlite3_bind_blob(stmt_, index, blob.empty() ? &kNothing : blob.data(), static_cast<int>(blob.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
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

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after the text, since converting to text can change it. Using it keeps
  // embedded zero bytes.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

crypto::ByteView Statement::blob_view(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return p ? crypto::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : crypto::ByteView();
}

crypto::Bytes Statement::blob(int column) const {
  const auto v = blob_view(column);
  return crypto::Bytes(v.begin(), v.end());
}

}  // namespace platform::sqlite
