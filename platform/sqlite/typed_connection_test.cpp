/*
 * Checks that a typed connection reports failures with the module's own code while keeping the
 * sentence that the plain connection builds.
 */
#include "platform/sqlite/typed_connection.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::sqlite {
namespace {

enum class Code { other, io };

struct TestDatabase {
  static constexpr Code code = Code::io;
  static constexpr std::string_view opening = "open the test database";
};

using Typed = TypedConnection<TestDatabase>;

TEST(SqliteTypedConnection, FailuresComeBackAsTheModulesErrors) {
  // The create flag makes a missing file but not a missing directory, so this open has to fail.
  const auto missing = Typed::open("/nonexistent-dir/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (Typed::Error{Code::io, "Could not open the test database: unable to open database file."}));

  auto c = Typed::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1 << 20);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->exec("CREATE TABLE t (v INTEGER)"));
  const auto r = c->exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Typed::Error{Code::io, "Could not run a statement: no such table: nowhere."}));
  // Nothing has run since the failed insert, so SQLite still holds its message, and only the
  // opening words change.
  EXPECT_EQ(c->error("record a row").message, "Could not record a row: no such table: nowhere.");
}

}  // namespace
}  // namespace platform::sqlite
