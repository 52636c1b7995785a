// A thin RAII layer over the SQLite C API for the document store. Internal to
// platform::docs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/crypto/bytes.h"
#include "platform/docs/error.h"

namespace platform::docs::internal {

// A connection keeps the statements it has prepared, by their text, so a
// query that runs again skips SQLite's parser and planner.
class Connection {
 public:
  static Result<Connection> open(const std::string& path, int flags, std::uint64_t cache_size);
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  sqlite3* get() const { return db_; }
  Result<void> exec(const char* sql);
  Error error(std::string_view what) const;

 private:
  friend class Statement;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  void close();

  sqlite3* db_ = nullptr;
  struct Cache {
    std::unordered_map<std::string, Cached> by_text;     // statements built at run time
    std::unordered_map<const char*, Cached> by_literal;  // string literals: their address names them
  };
  // Used by one thread at a time, as the connection is.
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

// One run of a statement: taken from the connection's cache (or prepared
// afresh when the cached one is busy), reset and handed back when done.
class Statement {
 public:
  Statement(const Connection& db, const std::string& sql);
  // A string literal only: it is cached by its address.
  template <std::size_t N>
  Statement(const Connection& db, const char (&sql)[N]) {
    init(db, db.cache_->by_literal[sql], sql, N - 1);
  }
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
  void init(const Connection& db, Connection::Cached& slot, const char* sql, std::size_t len);

  sqlite3_stmt* stmt_ = nullptr;
  Connection::Cached* cached_ = nullptr;  // none: finalized when done
};

}  // namespace platform::docs::internal
