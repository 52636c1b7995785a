// Writes through the engine, request text to response, side by side with
// SQLite's in-memory engine preparing and stepping the same INSERT text over
// the same tables: one entity with return=minimal, and an order with three
// lines (SQLite: four INSERTs in one transaction). Each may take at most
// twice SQLite's time. Beside them a PATCH with If-Match of one of 1,000
// versioned rows against SQLite's `UPDATE ... WHERE Id=? AND Version=?`
// (at most three times its time), a `$each` DELETE of 1,000 of 10,000 rows
// against `DELETE ... WHERE` (at most twice), and the DELETE of an order
// with 100 owned lines against SQLite's `ON DELETE CASCADE` (at most
// twice). The rows a delete removes are put back with the timer paused.
// An atomicity group of three requests (an order, a PATCH of it by `$1`, a
// line) runs against SQLite's three statements in one transaction that
// address the order by `last_insert_rowid()` (at most twice), and a 64 KiB
// saveFile of a file already holding its 8 versions against SQLite's
// INSERT of the new version and DELETE of the oldest (at most twice).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
using odata::engine::Request;
using velid_webdata_catalog::refusal::Method;

// Both sets live on the backend named "mem" and are joined by the pair Id to OrderId. That pair
// lets a nested line leave out its required OrderId: run_posts and hundred_lines send only No and
// Qty, and the key (OrderId, No) still comes out whole.
odata::engine::ServiceCatalog catalog() {
  auto orders = cat::EntitySet::make("Orders", {"mem"});
  orders.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                       cat::Property::make("Note", cat::EdmType::string())};
  orders.key = {"Id"};
  cat::Navigation lines;
  lines.name = "Lines";
  lines.target = "Lines";
  lines.pairs = {{"Id", "OrderId"}};
  orders.navigations = {lines};
  // Owned lines go with their order, which BM_EngineCascadeDelete needs: it sends one DELETE for
  // the order and none for its lines.
  orders.writes.owned = {"Lines"};
  auto line = cat::EntitySet::make("Lines", {"mem"});
  line.properties = {cat::Property::required("OrderId", cat::EdmType::int64()),
                     cat::Property::required("No", cat::EdmType::int64()),
                     cat::Property::make("Qty", cat::EdmType::int64())};
  line.key = {"OrderId", "No"};
  return odata::engine::ServiceCatalog{}.with(std::move(orders)).with(std::move(line));
}

// Each call builds a new engine over its own empty store, so every benchmark may number its orders
// from 1 without meeting another's rows.
std::shared_ptr<const odata::engine::Engine> engine() {
  const auto c = catalog();
  store::Snapshot snap;
  for (const char* name : {"Orders", "Lines"}) {
    // The name and backend here must match those given in catalog(), because the table is made
    // from what c.source(ref) finds.
    const ir::source::SourceRef ref{name, {"mem"}};
    snap = std::move(snap).with_table(ref, store::Table::make(*c.source(ref)));
  }
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
  return *odata::engine::Engine::try_new(odata::engine::ServiceConfig::make("tavric"), c, std::move(backends));
}

// 1,000 rows of Tagged (Id, Version, Note), its ETag over Version.
std::shared_ptr<const odata::engine::Engine> tagged_engine() {
  // The column order declared here is also the order of the values in each row pushed below: Id,
  // Version, Note.
  auto tagged = cat::EntitySet::make("Tagged", {"mem"});
  tagged.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                       cat::Property::make("Version", cat::EdmType::int64()),
                       cat::Property::make("Note", cat::EdmType::string())};
  tagged.key = {"Id"};
  // With the tag taken from Version alone, BM_EngineTaggedPatch can work out a row's If-Match from
  // the number it last wrote, without a GET first.
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version"}, {}};
  const auto c = odata::engine::ServiceCatalog{}.with(std::move(tagged));
  const ir::source::SourceRef ref{"Tagged", {"mem"}};
  store::Rows rows;
  // Version starts at 0 in every row, in step with the zero-filled versions vector that the PATCH
  // benchmark keeps.
  for (std::int64_t id = 1; id <= 1000; ++id) {
    rows.push_back({ir::value::Value::int64(id), ir::value::Value::int64(0), ir::value::Value::string("n")});
  }
  auto snap = store::Snapshot().with_table(ref, store::Table::make(*c.source(ref)).with_rows(std::move(rows)));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
  return *odata::engine::Engine::try_new(odata::engine::ServiceConfig::make("tavric"), c, std::move(backends));
}

// The caller owns the handle and closes it with sqlite3_close. Id as INTEGER PRIMARY KEY is an
// alias of the rowid, which BM_SqliteChainedStatements relies on when it uses last_insert_rowid()
// as the order's Id. Lines has no foreign key here; the cascade benchmark makes its own tables for
// that.
sqlite3* sqlite_tables() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE Orders (Id INTEGER PRIMARY KEY NOT NULL, Note TEXT);"
               "CREATE TABLE Lines (OrderId INTEGER NOT NULL, No INTEGER NOT NULL, Qty INTEGER, "
               "PRIMARY KEY (OrderId, No))",
               nullptr, nullptr, nullptr);
  return db;
}

// The engine is made once, ahead of the loop, so the tables grow by one order per iteration, as
// they do in BM_SqliteInsert and BM_SqliteDeepInsert. Building the request text is part of the
// timed work, just as building the SQL text is there.
void run_posts(benchmark::State& state, bool deep) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  std::int64_t id = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    Request r = Request::get("/Orders");
    r.method = Method::Post;
    // The 204 tested below depends on this preference, since the answer then carries no entity.
    r.prefer = "return=minimal";
    r.content_type = "application/json";
    // A new Id each time keeps the POST from meeting an existing key. The first iteration sends 1.
    const std::string k = std::to_string(++id);
    r.body = deep ? R"j({"Id":)j" + k + R"j(,"Note":"n","Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2},{"No":3,"Qty":3}]})j"
                  : R"j({"Id":)j" + k + R"j(,"Note":"n"})j";
    odata::engine::Response out;
    // The lambda is a coroutine that captures by reference. Its closure is a temporary that lives
    // until the end of this full expression, so it outlasts the task as long as block_on is called
    // in the same statement. Storing the task and running it later would leave the captures
    // dangling.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      out = e->handle(r);
      co_return;
    }());
    // The response body becomes the benchmark's error text, so a refused request shows its reason.
    if (out.status != 204) state.SkipWithError(out.body.c_str());
  }
}

void BM_EnginePost(benchmark::State& state) { run_posts(state, false); }
BENCHMARK(BM_EnginePost);

void BM_EngineDeepPost(benchmark::State& state) { run_posts(state, true); }
BENCHMARK(BM_EngineDeepPost);

// Prepares, steps and finalizes on every call, so that SQLite parses its text each time as the
// engine parses its request. Pass one statement only: prepare compiles just the first in the text.
// It must return no rows, because a SELECT would yield SQLITE_ROW and count as an error. If
// prepare fails, st stays null, the step does not report SQLITE_DONE, and finalizing null does
// nothing.
void step(sqlite3* db, const std::string& sql, benchmark::State& state) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
  sqlite3_finalize(st);
}

void BM_EngineTaggedPatch(benchmark::State& state) {
  const auto e = tagged_engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  // Mirrors the Version stored in each row. Index at stands for the row with Id at + 1, so index 0
  // is Id 1.
  std::vector<std::int64_t> versions(1000, 0);
  std::size_t next = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // Walks the rows in a circle: iteration 1,001 comes back to Id 1, whose Version is 1 by then.
    const std::size_t at = next++ % versions.size();
    Request r = Request::get("/Tagged(" + std::to_string(at + 1) + ")");
    r.method = Method::Patch;
    r.content_type = "application/json";
    // Must be built before the body below raises the counter. On the first visit to a row this
    // sends W/"0" with Version 1 in the body, on the second W/"1" with Version 2. Swapping the two
    // lines would send a tag the row does not have yet.
    r.if_match = "W/\"" + std::to_string(versions[at]) + "\"";
    r.body = R"j({"Version":)j" + std::to_string(++versions[at]) + R"j(,"Note":"m"})j";
    odata::engine::Response out;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      out = e->handle(r);
      co_return;
    }());
    if (out.status != 204) state.SkipWithError(out.body.c_str());
  }
}
BENCHMARK(BM_EngineTaggedPatch);

void BM_SqliteTaggedUpdate(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE Tagged (Id INTEGER PRIMARY KEY NOT NULL, Version INTEGER, Note TEXT)", nullptr,
               nullptr, nullptr);
  // Seeds the same rows as tagged_engine, before the loop and so outside the timing.
  for (int id = 1; id <= 1000; ++id) step(db, "INSERT INTO Tagged VALUES (" + std::to_string(id) + ", 0, 'n')", state);
  std::vector<std::int64_t> versions(1000, 0);
  std::size_t next = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::size_t at = next++ % versions.size();
    // Copied out first because the SQL below increments the same counter. Reading both in one
    // expression would make the result hang on the order of evaluation.
    const std::string was = std::to_string(versions[at]);
    step(db,
         "UPDATE Tagged SET Version = " + std::to_string(++versions[at]) +
             ", Note = 'm' WHERE Id = " + std::to_string(at + 1) + " AND Version = " + was,
         state);
    // An UPDATE that matches no row still ends in SQLITE_DONE, so step cannot see a version
    // mismatch. The count of changed rows can.
    if (sqlite3_changes(db) != 1) state.SkipWithError("no row updated");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteTaggedUpdate);

// 10,000 rows of Swept (Id, Grp), Grp = Id mod 10.
std::shared_ptr<const odata::engine::Engine> swept_engine() {
  auto swept = cat::EntitySet::make("Swept", {"mem"});
  swept.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                      cat::Property::make("Grp", cat::EdmType::int64())};
  swept.key = {"Id"};
  // BM_EngineEachDelete sends its `$each` DELETE to this set, the only one here with this switch
  // on.
  swept.writes.multi_delete = true;
  const auto c = odata::engine::ServiceCatalog{}.with(std::move(swept));
  const ir::source::SourceRef ref{"Swept", {"mem"}};
  store::Rows rows;
  // Ids 3, 13, 23 up to 9993 get Grp 3, which makes exactly 1,000 rows for the delete to find.
  for (std::int64_t id = 1; id <= 10000; ++id) {
    rows.push_back({ir::value::Value::int64(id), ir::value::Value::int64(id % 10)});
  }
  auto snap = store::Snapshot().with_table(ref, store::Table::make(*c.source(ref)).with_rows(std::move(rows)));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
  return *odata::engine::Engine::try_new(odata::engine::ServiceConfig::make("tavric"), c, std::move(backends));
}

// One runtime for every request of a benchmark, as a server has, so that
// making one is not timed with each request.
odata::engine::Response handled(platform::runtime::Runtime& rt, const odata::engine::Engine& e, const Request& r) {
  odata::engine::Response out;
  rt.block_on([&]() -> platform::runtime::Task<void> {
    out = e.handle(r);
    co_return;
  }());
  return out;
}

void BM_EngineEachDelete(benchmark::State& state) {
  // The engine of the round before is dropped with the timer paused, as
  // SQLite's rows are put back.
  std::shared_ptr<const odata::engine::Engine> e;
  auto rt = platform::runtime::Runtime::virtual_time();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    // Released before the next engine is built, so two stores of 10,000 rows are never held at
    // once.
    e.reset();
    e = swept_engine();
    // The spaces of the filter `Grp eq 3` are written as %20 because this is a request target.
    Request r = Request::get("/Swept/$filter(Grp%20eq%203)/$each");
    r.method = Method::Delete;
    state.ResumeTiming();
    const odata::engine::Response out = handled(rt, *e, r);
    // Success here is 200 with a count in the body, not the 204 of the single-entity writes. The
    // count shows that the filter picked the intended rows.
    if (out.status != 200 || out.body.find("\"@VelidData.AffectedRows\":1000") == std::string::npos) {
      state.SkipWithError(out.body.c_str());
    }
  }
}
BENCHMARK(BM_EngineEachDelete);

void BM_SqliteDeleteWhere(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE Swept (Id INTEGER PRIMARY KEY NOT NULL, Grp INTEGER)", nullptr, nullptr, nullptr);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    // Clears the 9,000 rows left by the round before, so that the refill does not collide with
    // their Ids. In the first round the table is empty and this removes nothing.
    step(db, "DELETE FROM Swept", state);
    // One recursive statement counts i from 1 to 10,000 and gives the same Id and Grp values as
    // swept_engine.
    step(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
         "INSERT INTO Swept SELECT i, i % 10 FROM n",
         state);
    state.ResumeTiming();
    step(db, "DELETE FROM Swept WHERE Grp = 3", state);
    // sqlite3_changes reports the latest INSERT, UPDATE or DELETE, so it has to be read before
    // another such statement runs.
    if (sqlite3_changes(db) != 1000) state.SkipWithError("not 1000 rows deleted");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteDeleteWhere);

// Builds {"Id":1,"Lines":[{"No":1,"Qty":1}, ... {"No":100,"Qty":1}]}, with a comma before every
// line but the first. Note is left out, as it is in the SQLite counterpart.
std::string hundred_lines(std::int64_t id) {
  std::string body = R"j({"Id":)j" + std::to_string(id) + R"j(,"Lines":[)j";
  for (int no = 1; no <= 100; ++no) {
    if (no > 1) body += ',';
    body += R"j({"No":)j" + std::to_string(no) + R"j(,"Qty":1})j";
  }
  return body + "]}";
}

// Each round makes one order and deletes it again, so the store does not grow and every timed
// DELETE meets the same amount of data.
void BM_EngineCascadeDelete(benchmark::State& state) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  std::int64_t id = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    Request post = Request::get("/Orders");
    post.method = Method::Post;
    post.prefer = "return=minimal";
    post.content_type = "application/json";
    post.body = hundred_lines(++id);
    // Checked while the timer is paused. Without the order in place, the DELETE would measure
    // something else.
    if (handled(rt, *e, post).status != 204) state.SkipWithError("the order was not made");
    Request del = Request::get("/Orders(" + std::to_string(id) + ")");
    del.method = Method::Delete;
    state.ResumeTiming();
    const odata::engine::Response out = handled(rt, *e, del);
    if (out.status != 204) state.SkipWithError(out.body.c_str());
  }
}
BENCHMARK(BM_EngineCascadeDelete);

void BM_SqliteCascadeDelete(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "PRAGMA foreign_keys = ON;"
               "CREATE TABLE Orders (Id INTEGER PRIMARY KEY NOT NULL, Note TEXT);"
               "CREATE TABLE Lines (OrderId INTEGER NOT NULL REFERENCES Orders (Id) ON DELETE CASCADE, "
               "No INTEGER NOT NULL, Qty INTEGER, PRIMARY KEY (OrderId, No));"
               "CREATE INDEX LinesOfOrder ON Lines (OrderId)",
               nullptr, nullptr, nullptr);
  std::int64_t id = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    const std::string k = std::to_string(++id);
    step(db, "INSERT INTO Orders (Id) VALUES (" + k + ")", state);
    step(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
         "INSERT INTO Lines SELECT " +
             k + ", i, 1 FROM n",
         state);
    state.ResumeTiming();
    step(db, "DELETE FROM Orders WHERE Id = " + k, state);
    // The expected count is 1, not 101: sqlite3_changes leaves out rows removed by a foreign key
    // action.
    if (sqlite3_changes(db) != 1) state.SkipWithError("no order deleted");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteCascadeDelete);

void BM_EngineChainedGroup(benchmark::State& state) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  std::int64_t id = 0;
  const auto write = [](Method m, const std::string& target, std::string body) {
    Request r = Request::get(target);
    r.method = m;
    r.prefer = "return=minimal";
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
  };
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::string k = std::to_string(++id);
    // The order must stay first, because `$1` in the second request refers to it. The third
    // request names the order by its key k instead, and has to give OrderId itself since it posts
    // to /Lines directly. Building the group is timed, including the copies the vector makes from
    // its initializer list.
    const std::vector<Request> group = {
        write(Method::Post, "/Orders", R"j({"Id":)j" + k + R"j(,"Note":"n"})j"),
        write(Method::Patch, "$1", R"j({"Note":"m"})j"),
        write(Method::Post, "/Lines", R"j({"OrderId":)j" + k + R"j(,"No":1,"Qty":1})j")};
    odata::engine::AtomicAnswer out;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      out = e->handle_atomic(group);
      co_return;
    }());
    // One flag answers for the whole group, so the single responses are not looked at.
    if (!out.committed) state.SkipWithError("the group did not commit");
  }
}
BENCHMARK(BM_EngineChainedGroup);

void BM_SqliteChainedStatements(benchmark::State& state) {
  sqlite3* db = sqlite_tables();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    step(db, "BEGIN", state);
    // Id is left out so that SQLite assigns it; the next two statements then fetch it through
    // last_insert_rowid().
    step(db, "INSERT INTO Orders (Note) VALUES ('n')", state);
    step(db, "UPDATE Orders SET Note = 'm' WHERE Id = last_insert_rowid()", state);
    // An UPDATE does not touch last_insert_rowid(), so it still gives the order's Id here. This
    // INSERT then replaces it with the rowid of the line, so a further statement about the order
    // could not use it.
    step(db, "INSERT INTO Lines (OrderId, No, Qty) VALUES (last_insert_rowid(), 1, 1)", state);
    step(db, "COMMIT", state);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteChainedStatements);

// Version is part of the key, so saves under one Name are separate rows, and max_versions bounds
// how many of them are kept.
std::shared_ptr<const odata::engine::Engine> file_engine() {
  auto docs = cat::EntitySet::make("Docs", {"mem"});
  docs.properties = {cat::Property::required("Name", cat::EdmType::string()),
                     cat::Property::required("Version", cat::EdmType::of(cat::EdmType::Kind::DateTimeOffset)),
                     cat::Property::make("Contents", cat::EdmType::string())};
  docs.key = {"Name", "Version"};
  velid_webdata_catalog::facts::FileSourceSpec files;
  files.version_property = "Version";
  files.max_versions = 8;
  files.rewrite = {"Contents"};
  docs.file_source = files;
  const auto c = odata::engine::ServiceCatalog{}.with(std::move(docs));
  const ir::source::SourceRef ref{"Docs", {"mem"}};
  store::Snapshot snap = store::Snapshot{}.with_table(ref, store::Table::make(*c.source(ref)));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
  return *odata::engine::Engine::try_new(odata::engine::ServiceConfig::make("tavric"), c, std::move(backends));
}

void BM_EngineSaveFile(benchmark::State& state) {
  const auto e = file_engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  const std::string contents(std::size_t{64} * 1024, 'x');
  // The contents are plain letters and need no JSON escaping. The closing piece ends the string,
  // the File object and the outer object.
  const std::string body = R"j({"File":{"Name":"a.bin","Contents":")j" + contents + "\"}}";
  std::int64_t at = 1'767'225'600;
  const auto save = [&] {
    Request r = Request::get("/Docs/saveFile");
    r.method = Method::Post;
    r.content_type = "application/json";
    r.body = body;
    // Every save is dated one second after the last. The body carries no Version, and two versions
    // of one file must differ in it, so the time has to keep moving.
    r.now = std::chrono::system_clock::time_point(std::chrono::seconds(++at));
    odata::engine::Response out;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      out = e->handle(r);
      co_return;
    }());
    return out;
  };
  // Fills the file up to its limit before the timing starts, so that the first measured save
  // already has an old version to drop.
  for (int i = 0; i < 8; ++i) save();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const auto out = save();
    if (out.status != 200) state.SkipWithError(out.body.c_str());
  }
}
BENCHMARK(BM_EngineSaveFile);

// A plain counter serves as Version here, which is enough to give the versions an order.
void BM_SqliteSaveVersion(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE Docs (Name TEXT NOT NULL, Version INTEGER NOT NULL, Contents TEXT, "
               "PRIMARY KEY (Name, Version))",
               nullptr, nullptr, nullptr);
  const std::string contents(std::size_t{64} * 1024, 'x');
  sqlite3_stmt* insert = nullptr;
  std::int64_t at = 0;
  const auto add = [&] {
    sqlite3_prepare_v2(db, "INSERT INTO Docs (Name, Version, Contents) VALUES ('a.bin', ?, ?)", -1, &insert, nullptr);
    sqlite3_bind_int64(insert, 1, ++at);
    // SQLITE_STATIC tells SQLite not to copy the text, so contents must stay alive and unchanged
    // until the statement is finalized. It does: it is const, declared outside the lambda, and the
    // statement ends within the same call.
    sqlite3_bind_text(insert, 2, contents.data(), static_cast<int>(contents.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_finalize(insert);
  };
  for (int i = 0; i < 8; ++i) add();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    step(db, "BEGIN", state);
    add();
    // Runs after the insert, so there are nine versions to choose from. The first timed round adds
    // 9 and removes 1, which leaves 2 to 9, and the table holds eight again at each COMMIT.
    step(db, "DELETE FROM Docs WHERE Name = 'a.bin' AND Version = (SELECT MIN(Version) FROM Docs WHERE Name = 'a.bin')",
         state);
    step(db, "COMMIT", state);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteSaveVersion);

void BM_SqliteInsert(benchmark::State& state) {
  sqlite3* db = sqlite_tables();
  std::int64_t id = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // With no BEGIN around it, each INSERT is a transaction of its own, the counterpart of one
    // POST in BM_EnginePost.
    step(db, "INSERT INTO Orders (Id, Note) VALUES (" + std::to_string(++id) + ", 'n')", state);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteInsert);

void BM_SqliteDeepInsert(benchmark::State& state) {
  sqlite3* db = sqlite_tables();
  std::int64_t id = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::string k = std::to_string(++id);
    // The transaction makes the order and its lines one unit, as the nested body is one request
    // for the engine, and spares SQLite a commit per statement.
    step(db, "BEGIN", state);
    step(db, "INSERT INTO Orders (Id, Note) VALUES (" + k + ", 'n')", state);
    for (int no = 1; no <= 3; ++no) {
      step(db,
           "INSERT INTO Lines (OrderId, No, Qty) VALUES (" + k + ", " + std::to_string(no) + ", " + std::to_string(no) +
               ")",
           state);
    }
    step(db, "COMMIT", state);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteDeepInsert);

}  // namespace
// Runs the benchmarks registered above. SkipWithError is called for wrong outcomes only, not for
// slow ones, so the ratios have to be read from the reported times.
BENCHMARK_MAIN();
