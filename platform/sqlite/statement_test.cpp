/*
 * Runs statements against in-memory databases to check nested and repeated runs, values going in
 * and out, and SQL that does not prepare.
 */
#include "platform/sqlite/statement.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sqlite/connection.h"

namespace platform::sqlite {
namespace {

// When opening fails, records it and returns an unopened connection, so the caller's first
// statement fails in turn.
Connection in_memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1 << 20);
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : Connection();
}

TEST(SqliteStatements, ARunningStatementUsedAgainGetsARunOfItsOwn) {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1 << 20);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  int pairs = 0;
  for (int round = 0; round < 2; ++round) {  // the second round reuses the cached statements
    Statement outer(*c, "SELECT v FROM t ORDER BY v");
    while (outer.step() == SQLITE_ROW) {
      // Stepping this must not disturb the outer run. For outer values 1, 2 and 3 the inner rows
      // at least as large number 3, 2 and 1, so each round adds 6.
      Statement inner(*c, "SELECT v FROM t ORDER BY v");
      while (inner.step() == SQLITE_ROW) pairs += inner.int64(0) >= outer.int64(0);
    }
    const std::string built = std::string("SELECT count(*) FROM t WHERE v >= ") + "?1";
    Statement counted(*c, built);
    counted.bind(1, std::int64_t{2});
    ASSERT_EQ(counted.step(), SQLITE_ROW);
    EXPECT_EQ(counted.int64(0), 2);
  }
  EXPECT_EQ(pairs, 2 * 6);
  // Bindings do not outlive a run.
  Statement counted(*c, std::string("SELECT count(*) FROM t WHERE v >= ?1"));
  ASSERT_EQ(counted.step(), SQLITE_ROW);
  // Comparing with NULL is true for no row, hence 0.
  EXPECT_EQ(counted.int64(0), 0);  // ?1 unbound is NULL
}

TEST(SqliteStatements, ValuesComeBackAsBound) {
  Connection c = in_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t (b BLOB, s TEXT, n INTEGER)"));
  const crypto::Bytes bytes = {0, 1, 255};
  // The length is given because a string made from the bare literal would end at the zero byte.
  const std::string text("a\0b", 3);
  {
    Statement put(c, "INSERT INTO t VALUES (?1, ?2, ?3)");
    put.bind(1, crypto::ByteView(bytes)).bind(2, text).bind(3, std::int64_t{-7});
    ASSERT_EQ(put.step(), SQLITE_DONE);
    put.reset();
    put.bind(1, crypto::ByteView()).bind_null(2).bind(3, std::int64_t{0});  // empty is not NULL
    ASSERT_EQ(put.step(), SQLITE_DONE);
  }
  // Ordering by n puts the row with -7 before the one with 0, the reverse of nothing but the order
  // they were inserted in.
  Statement q(c, "SELECT b, s, n, b IS NULL, s IS NULL FROM t ORDER BY n");
  ASSERT_EQ(q.step(), SQLITE_ROW);
  EXPECT_EQ(q.blob(0), bytes);
  EXPECT_EQ(q.text(1), text);
  EXPECT_EQ(q.int64(2), -7);
  ASSERT_EQ(q.step(), SQLITE_ROW);
  EXPECT_TRUE(q.blob(0).empty());
  EXPECT_EQ(q.int64(3), 0);
  EXPECT_TRUE(q.is_null(1));
  EXPECT_EQ(q.step(), SQLITE_DONE);
}

TEST(SqliteStatements, OneThatDoesNotPrepareSaysSoAndDoesNotRun) {
  Connection c = in_memory();
  Statement bad(c, "SELECT FROM nowhere");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.step(), SQLITE_MISUSE);
  // Only the start is compared, leaving SQLite's own wording free.
  EXPECT_EQ(c.error("prepare a query").message.rfind("Could not prepare a query: ", 0), 0u);
}

}  // namespace
}  // namespace platform::sqlite
