// A thin RAII layer over the SQLite C API for the document store. Internal to
// platform::docs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/crypto/bytes.h"
#include "platform/docs/error.h"

namespace platform::docs::internal {

class Connection {
 public:
  static Result<Connection> open(const std::string& path, int flags, std::uint64_t cache_size);
  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  sqlite3* get() const { return db_; }
  Result<void> exec(const char* sql);
  Error error(std::string_view what) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const Connection& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int index, crypto::ByteView blob);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  crypto::ByteView blob_view(int column) const;
  crypto::Bytes blob(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace platform::docs::internal
