/*
 * Checks the statement cache on an in-memory table holding 1, 2 and 3: nested use of one SQL text,
 * reuse over two rounds, and cleared bindings.
 */
#include "platform/docs/internal/sqlite.h"

#include <gtest/gtest.h>

namespace platform::docs::internal {
namespace {

TEST(SqliteStatements, ARunningStatementUsedAgainGetsARunOfItsOwn) {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1 << 20);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  int pairs = 0;
  for (int round = 0; round < 2; ++round) {  // the second round reuses the cached statements
    Statement outer(*c, "SELECT v FROM t ORDER BY v");
    while (outer.step() == SQLITE_ROW) {
      Statement inner(*c, "SELECT v FROM t ORDER BY v");
      while (inner.step() == SQLITE_ROW) pairs += inner.int64(0) >= outer.int64(0);
    }
    const std::string built = std::string("SELECT count(*) FROM t WHERE v >= ") + "?1";
    Statement counted(*c, built);
    counted.bind(1, std::int64_t{2});
    ASSERT_EQ(counted.step(), SQLITE_ROW);
    EXPECT_EQ(counted.int64(0), 2);
  }
  // Outer value 1 is matched by three inner rows, 2 by two and 3 by one: 6 pairs a round.
  EXPECT_EQ(pairs, 2 * 6);
  // Bindings do not outlive a run.
  Statement counted(*c, std::string("SELECT count(*) FROM t WHERE v >= ?1"));
  ASSERT_EQ(counted.step(), SQLITE_ROW);
  // A comparison with NULL holds for no row; a leftover binding of 2 would count two.
  EXPECT_EQ(counted.int64(0), 0);  // ?1 unbound is NULL
}

}  // namespace
}  // namespace platform::docs::internal
