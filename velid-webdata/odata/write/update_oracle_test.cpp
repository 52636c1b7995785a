/*
 * Two randomized tests drive the update and delete paths through whole requests. The first repeats
 * each successful request as SQL in an in-memory SQLite database and compares both tables after
 * each step, so SQLite serves as the oracle for the store. The second mixes good and bad targets,
 * bodies and condition headers, and requires that a response of 400 or above leaves the tables as
 * they were. Both use fixed seeds, so a failing step can be reached again with the same standard
 * library.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <barrier>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/testing/update_rig.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

using testing::UpdateTest;
using velid_webdata_catalog::refusal::Method;

// Random updates and deletes against SQLite running the same statements.

// SQLite's rows of a table as the store's are printed, one row per ";", sorted.
std::vector<std::string> sqlite_rows(sqlite3* db, const char* sql) {
  // A row prints as its values, each followed by a comma, with text in quotes:
  // `1,'n7',null,null,`. This must match the store's own printing exactly, because the comparison
  // is on text. Sorting removes the row order, which neither side promises.
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row += "null,"; break;
        case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)) + ","; break;
        default: row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "',"; break;
      }
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> split_rows(const std::string& table) {
  std::vector<std::string> out;
  // Each row must end with `;`, the last one included, since the scan moves on from the position
  // it finds: `a;b;` gives `a` and `b`. An empty table gives no rows.
  for (std::size_t start = 0; start < table.size();) {
    const std::size_t end = table.find(';', start);
    out.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// Statements are mirrored only when the response reports success, so a refused request must leave
// the store equal to an SQLite database that never saw it.
TEST_F(UpdateTest, RandomUpdatesAndDeletesMatchSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << (err ? err : "");
    sqlite3_free(err);
  };
  exec("CREATE TABLE Orders(Id INTEGER PRIMARY KEY, Note TEXT, Qty INTEGER, Made TEXT)");
  // An order owns its lines: deleting it deletes them.
  exec("PRAGMA foreign_keys = ON");
  // The two-column primary key is also what the `ON CONFLICT` upserts below depend on to find an
  // existing line.
  exec(
      "CREATE TABLE Lines(OrderId INTEGER REFERENCES Orders(Id) ON DELETE CASCADE, No INTEGER, Qty INTEGER, "
      "PRIMARY KEY(OrderId, No))");
  std::mt19937 rng(20261230);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < 300; ++step) {
    // Five ids over 300 steps make requests meet both existing and missing orders, and posts often
    // repeat an id that is taken.
    const std::string id = std::to_string(pick(1, 5));
    const std::string q = std::to_string(pick(0, 99));
    const std::string at = "/Orders(" + id + ")";
    Response r;
    switch (pick(0, 7)) {
      case 0: {
        r = send(Method::Post, "/Orders",
                 text({R"j({"Id":)j", id, R"j(,"Note":"n)j", q, R"j(","Lines":[{"No":1,"Qty":)j", q, "}]}"}));
        if (r.status == 201) {
          // The posted order has no Qty, so it starts as NULL. It is out of reach of the `Qty lt`
          // filter below until a patch gives it a number.
          exec(text({"INSERT INTO Orders VALUES(", id, ",'n", q, "',NULL,NULL)"}));
          exec(text({"INSERT INTO Lines VALUES(", id, ",1,", q, ")"}));
        }
        break;
      }
      case 1:
        r = send(Method::Patch, at, text({R"j({"Qty":)j", q, "}"}));
        if (r.status == 204) exec(text({"UPDATE Orders SET Qty=", q, " WHERE Id=", id}));
        break;
      case 2:
        r = send(Method::Put, at, text({R"j({"Note":"p)j", q, R"j("})j"}));
        // A PUT resets what it leaves out, hence Qty=NULL beside the new Note; the patch above
        // changes Qty alone.
        if (r.status == 204) exec(text({"UPDATE Orders SET Note='p", q, "',Qty=NULL WHERE Id=", id}));
        break;
      case 3: {
        // The ranges 1 to 3 and 4 to 5 do not overlap, so a payload never names the same line
        // twice. With 2 and 4 drawn, other lines of the order go, and 2 and 4 are updated or
        // inserted.
        const std::string a = std::to_string(pick(1, 3));
        const std::string b = std::to_string(pick(4, 5));
        r = send(Method::Patch, at,
                 text({R"j({"Lines":[{"No":)j", a, R"j(,"Qty":)j", q, R"j(},{"No":)j", b, R"j(,"Qty":1}]})j"}));
        if (r.status == 204) {
          exec(text({"DELETE FROM Lines WHERE OrderId=", id, " AND No NOT IN (", a, ",", b, ")"}));
          exec(text({"INSERT INTO Lines VALUES(", id, ",", a, ",", q, ") ON CONFLICT DO UPDATE SET Qty=excluded.Qty"}));
          exec(text({"INSERT INTO Lines VALUES(", id, ",", b, ",1) ON CONFLICT DO UPDATE SET Qty=excluded.Qty"}));
        }
        break;
      }
      case 4:
        // A refused value changes nothing.
        r = send(Method::Patch, at, R"j({"Qty":"many","Lines":[]})j");
        EXPECT_NE(r.status, 204);
        break;
      case 5:
        r = send(Method::Patch, "/Orders/$filter(Qty%20lt%20" + q + ")/$each", text({R"j({"Note":"e)j", q, "\"}"}));
        ASSERT_EQ(r.status, 200) << r.body;
        exec(text({"UPDATE Orders SET Note='e", q, "' WHERE Qty < ", q}));
        break;
      case 6:
        // Deleting orders by a filter would leave their lines: refused.
        r = send(Method::Delete, "/Orders/$filter(Qty%20lt%20" + q + ")/$each");
        ASSERT_EQ(r.status, 501) << r.body;
        r.status = 400;  // refused as asked: no fault of the server
        break;
      default:
        r = send(Method::Delete, at);
        // The lines need no statement of their own: the cascade removes them in SQLite, and the
        // comparison of Lines shows whether the store did the same.
        if (r.status == 204) exec("DELETE FROM Orders WHERE Id=" + id);
        break;
    }
    // Ends the test at the first difference, because later steps would only build on tables that
    // no longer agree.
    ASSERT_LT(r.status, 500) << step << " " << r.body;
    ASSERT_EQ(split_rows(table("Orders")), sqlite_rows(db, "SELECT * FROM Orders")) << "step " << step;
    ASSERT_EQ(split_rows(table("Lines")), sqlite_rows(db, "SELECT * FROM Lines")) << "step " << step;
  }
  sqlite3_close(db);
}

TEST_F(UpdateTest, RandomRequestsThatFailChangeNothing) {
  seed("Orders", R"j({"Id":1,"Note":"a","Lines":[{"No":1,"Qty":1}]})j");
  seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  const char* const targets[] = {"/Orders(1)", "/Orders(2)", "/Tagged(1)", "/Orders(x)", "/Tagged(1)?$select=Rev",
                                 "/Owned(1)",  "/Drops(1)"};
  const char* const bodies[] = {R"j({"Qty":2})j",
                                R"j({"Qty":"2"})j",
                                R"j({"Id":9})j",
                                R"j({"Rev":2,"Count":1})j",
                                R"j({"Lines":[{"No":1,"Qty":"x"},{"No":2,"Qty":2}]})j",
                                R"j({"Lines@delta":[{"@removed":{"reason":"deleted"}}]})j",
                                R"j({"Nope":1})j",
                                R"j({"Qty":)j",
                                R"j([1,2])j",
                                R"j({"Made":"now","Qty":3})j",
                                ""};
  // The null entry stands for a request without the header; the others mix well-formed tags with
  // broken ones such as an unclosed quote and a lone comma.
  const char* const tags[] = {nullptr, "*", "W/\"1\"", "W/\"2\"", "\"1", "W/\"1\", W/\"2\"", ","};
  const Method methods[] = {Method::Patch, Method::Put, Method::Delete};
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1, so n must be at least 1.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 400; ++i) {
    Request r =
        request(methods[pick(3)], targets[pick(std::size(targets))], std::string(bodies[pick(std::size(bodies))]));
    if (const char* t = tags[pick(std::size(tags))]) r.if_match = t;
    // One request in four also carries If-None-Match. The index starts at 1 to pass over the null
    // entry, which cannot be made into a string: with seven tags it runs from 1 to 6.
    if (pick(4) == 0) r.if_none_match = tags[1 + pick(std::size(tags) - 1)];
    const std::string before = table("Orders") + table("Lines") + table("Tagged") + table("Owned") + table("Drops");
    const Response out = handle(r);
    // Only a plain 500 is barred; a 501 for something not supported is a proper answer and falls
    // under the check below.
    ASSERT_NE(out.status, 500) << r.target << " " << out.body;
    if (out.status >= 400) {
      EXPECT_EQ(table("Orders") + table("Lines") + table("Tagged") + table("Owned") + table("Drops"), before)
          << r.target << " " << out.status << " " << out.body;
    }
    // Successful deletes would soon leave the requests nothing to act on, so an emptied table is
    // seeded again. The order comes back without its line, so later rounds also meet an order with
    // no children.
    if (table("Orders").empty()) seed("Orders", R"j({"Id":1,"Note":"a"})j");
    if (table("Tagged").empty()) seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  }
}

}  // namespace
}  // namespace velid_webdata_odata::write
