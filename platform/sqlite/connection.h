// One SQLite database connection, closed when it goes. It keeps the
// statements it has prepared, by their text, so a query that runs again skips
// SQLite's parser and planner (see Statement). Used by one thread at a time.
//
//   auto db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 8 << 20);
//   if (!db) return std::unexpected(db.error());
//   if (auto r = db->exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)"); !r) ...
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sqlite/error.h"

namespace platform::sqlite {

class Connection {
 public:
  // `flags` as sqlite3_open_v2 takes them; a page cache of `cache_size`
  // bytes (64 KiB at least) and a 10 s busy timeout. A failure says "Could
  // not {what}: ...".
  static Result<Connection> open(const std::string& path, int flags, std::uint64_t cache_size,
                                 std::string_view what = "open the database");
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  sqlite3* get() const { return db_; }
  Result<void> exec(const char* sql);
  // The last failure on this connection: "Could not {what}: {SQLite's message}."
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

}  // namespace platform::sqlite
