// One run of a statement on a Connection: taken from the connection's cache
// (or prepared afresh when the cached one is running further up), reset and
// handed back when done, so its bindings do not outlive the run.
//
//   Statement q(db, "SELECT v FROM t WHERE k = ?1");  // a literal: cached by its address
//   q.bind(1, key);
//   while (q.step() == SQLITE_ROW) use(q.int64(0));
//
// Text built at run time (a std::string) is cached by its contents.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/sqlite/connection.h"

namespace platform::sqlite {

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

  // False when the statement did not prepare; step() then answers SQLITE_MISUSE.
  bool ok() const { return stmt_ != nullptr; }
  // An empty blob binds as a zero-length blob, not NULL.
  Statement& bind(int index, crypto::ByteView blob);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::string& text);
  Statement& bind_null(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Back to the start, bindings cleared, for another run.
  void reset();

  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const;
  // Valid until the next step or reset.
  crypto::ByteView blob_view(int column) const;
  crypto::Bytes blob(int column) const;

 private:
  void init(const Connection& db, Connection::Cached& slot, const char* sql, std::size_t len);

  sqlite3_stmt* stmt_ = nullptr;
  Connection::Cached* cached_ = nullptr;  // none: finalized when done
};

}  // namespace platform::sqlite
