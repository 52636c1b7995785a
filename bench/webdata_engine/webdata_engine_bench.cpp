// Filter, sort and top reads over a large generated set, from the target text
// to the last body byte through `Engine::handle`, side by side with SQLite's
// in-memory engine preparing and stepping the equivalent SELECT over the same
// rows (every column of every row read). Each read runs plain, with
// `$count=true` (SQLite adds a `count(*)` statement) and under an owner policy
// (SQLite adds `AND Owner = 'u1'`). Rounds alternate between the two engines;
// the figures are medians. A staged run of the engine's read pipeline times
// each stage on its own: target parse, lower, secure, validate, plan, program
// (opening the graph), run to the first row, run to the last row, body.
//
// Before timing, every read's ids (in order) and `@odata.count` are compared
// with SQLite's, and again after every timed round (outside the timed laps);
// a difference ends the run with status 1.
//
// `--dump DIR` writes each read's body (`<read>-<form>.json`) and SQLite's
// answer (`<read>-<form>.sqlite.json`: "ids" and "count") there, for
// check_bodies.py to read with another JSON reader.
//
//   build/release/bench/webdata_engine_bench [--rows N] [--rounds R] [--check] [--only arith/plain]
//                                            [--dump DIR]
#include <sqlite3.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace odata = velid_webdata_odata;
namespace engine = velid_webdata_odata::engine;
namespace policy = velid_webdata_rewrite::policy;
namespace store = velid_webdata_residual::store;
using Clock = std::chrono::steady_clock;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

// Names the one backend everywhere it has to agree: the set in `set_t`, the `SourceRef` the table
// is stored under, and the key in the `BackendMap`.
constexpr const char* kBackend = "mem";

// One generated row, held once and loaded into both engines.
struct Gen {
  // Runs from 1 without gaps or repeats, so it serves as the key in both engines and as the last
  // sort term that breaks ties in every read.
  std::int64_t id = 0;
  // This and the other optional fields are empty in about one row in ten; they become nulls in
  // both engines, so each filter and sort also meets null operands.
  std::optional<std::int32_t> a;
  std::optional<double> b;
  std::optional<std::string> s;
  std::optional<std::array<int, 3>> d;  // year, month, day
  std::string owner;
  std::optional<std::string> secret;
};

// Mixed case, an apostrophe and non-ASCII text; some words stand alone so
// that `tolower(S) eq 'alpha'` finds rows.
constexpr const char* kWords[] = {"alpha", "Alpha", "ALPHA", "bravo",   "Charlie", "d'Artagnan",
                                  "Ärger", "naïve", "Zoë",   "échelle", "Banana",  "apple pie"};

// The seed is fixed and values come from plain remainders rather than the library's distributions,
// whose results differ between implementations, so a given n gives the same rows everywhere. Draws
// are taken field by field, and a null skips its field's draws, so adding, removing or reordering
// one changes the data after it.
std::vector<Gen> generate(std::size_t n) {
  std::mt19937_64 rng(149);
  std::vector<Gen> out;
  out.reserve(n);
  const auto null10 = [&] { return rng() % 10 == 0; };
  for (std::size_t i = 0; i < n; ++i) {
    Gen g;
    g.id = static_cast<std::int64_t>(i) + 1;
    // Remainders 0 to 2000 shift to -1000 to 1000. The cast comes before the subtraction because
    // the generator's result is unsigned and would wrap below zero.
    if (!null10()) g.a = static_cast<std::int32_t>(rng() % 2001) - 1000;
    // Hundredths from -1000.00 to 999.99: a remainder of 110000 gives 100.00, the first value that
    // `B lt 100` rejects.
    if (!null10()) g.b = static_cast<double>(rng() % 200000) / 100.0 - 1000.0;
    if (!null10()) {
      std::string w = kWords[rng() % std::size(kWords)];
      // About half the words stay bare, which the equality with 'alpha' relies on; the rest get a
      // number from 0 to 996.
      if (rng() % 2 == 0) w += " " + std::to_string(rng() % 997);
      g.s = std::move(w);
    }
    // Days stop at 28 so that every year and month drawn forms a real date, which `rows_of` counts
    // on when it dereferences `from_ymd`. The braced list also fixes the order of the three draws:
    // year, month, day.
    if (!null10())
      g.d = std::array<int, 3>{2000 + static_cast<int>(rng() % 25), 1 + static_cast<int>(rng() % 12),
                               1 + static_cast<int>(rng() % 28)};
    // Seven owners, u1 to u7, so the owner form of a read leaves about a seventh of the rows
    // before its own filter.
    g.owner = "u" + std::to_string(1 + rng() % 7);
    if (!null10()) g.secret = "s" + std::to_string(i);
    out.push_back(std::move(g));
  }
  return out;
}

// The order of the properties is the column order: `rows_of` fills rows by position, with no
// names, so a property added or moved here must be added or moved there too. Only Id and Owner are
// required, and the generator never leaves those two empty.
cat::EntitySet set_t() {
  auto s = cat::EntitySet::make("T", {kBackend});
  s.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                  cat::Property::make("A", cat::EdmType::int32()),
                  cat::Property::make("B", cat::EdmType::of(cat::EdmType::Kind::Double)),
                  cat::Property::make("S", cat::EdmType::string()),
                  cat::Property::make("D", cat::EdmType::of(cat::EdmType::Kind::Date)),
                  cat::Property::required("Owner", cat::EdmType::string()),
                  cat::Property::make("Secret", cat::EdmType::string())};
  s.key = {"Id"};
  return s;
}

// Values go in the order that `set_t` lists its properties. An empty optional becomes an explicit
// null, so each row has all seven values.
store::Rows rows_of(const std::vector<Gen>& gen) {
  store::Rows rows;
  rows.reserve(gen.size());
  for (const Gen& g : gen) {
    rows.push_back({Value::int64(g.id), g.a ? Value::int64(*g.a) : Value::null(),
                    g.b ? Value::dbl(*g.b) : Value::null(), g.s ? Value::string(*g.s) : Value::null(),
                    g.d ? Value::date(*ir::value::Date::from_ymd((*g.d)[0], static_cast<std::uint32_t>((*g.d)[1]),
                                                                 static_cast<std::uint32_t>((*g.d)[2])))
                        : Value::null(),
                    Value::string(g.owner), g.secret ? Value::string(*g.secret) : Value::null()});
  }
  return rows;
}

// Builds a complete engine with its own copy of the rows; main makes one with the policy and one
// without, so plain reads don't run against a catalog that carries it. Returns null after printing
// the error when the engine can't be built.
std::shared_ptr<const engine::Engine> make_engine(const std::vector<Gen>& gen, bool owned) {
  auto catalog = engine::ServiceCatalog{}.with(set_t());
  if (owned) {
    policy::EntityPolicy p;
    // The column named here, together with the subject that `request_of` sets, has to select the
    // same rows as the SQL text `Owner = 'u1'` in `cases`.
    p.owners = {policy::Ownership{policy::SharedStr("Owner"), std::nullopt, {}, false, false}};
    catalog = std::move(catalog).with_policy("T", std::move(p));
  }
  const ir::source::SourceRef ref{"T", {kBackend}};
  // The table takes its source description from the catalog, so it must be built before the
  // catalog is moved into the engine below.
  auto table = store::Table::make(*catalog.source(ref)).with_rows(rows_of(gen));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend},
                       std::make_shared<store::MemStore>(
                           store::MemStore::from_snapshot(store::Snapshot().with_table(ref, std::move(table)))));
  auto config = engine::ServiceConfig::make("tavric");
  config.refuse_unbounded = false;
  auto e = engine::Engine::try_new(std::move(config), std::move(catalog), std::move(backends));
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().to_string().c_str());
    return nullptr;
  }
  return *e;
}

// Loads the same rows in the same column order. Id is the rowid and no other index exists, so a
// filter on the other columns scans the table. SQLite sorts NULL below every value, first when
// ascending and last when descending, and compares text by bytes; the engine has to order rows the
// same way to pass the comparison.
sqlite3* make_sqlite(const std::vector<Gen>& gen) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B REAL, S TEXT, D TEXT, Owner TEXT NOT NULL, "
               "Secret TEXT)",
               nullptr, nullptr, nullptr);
  // One transaction around all the inserts; without it each insert would be a transaction of its
  // own and loading would be slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
  for (const Gen& g : gen) {
    sqlite3_bind_int64(ins, 1, g.id);
    g.a ? sqlite3_bind_int64(ins, 2, *g.a) : sqlite3_bind_null(ins, 2);
    g.b ? sqlite3_bind_double(ins, 3, *g.b) : sqlite3_bind_null(ins, 3);
    g.s ? sqlite3_bind_text(ins, 4, g.s->c_str(), -1, SQLITE_TRANSIENT) : sqlite3_bind_null(ins, 4);
    if (g.d) {
      char day[16];
      // Zero-padded year, month and day make text order equal date order, so `ORDER BY D` on a
      // TEXT column sorts as dates do.
      std::snprintf(day, sizeof day, "%04d-%02d-%02d", (*g.d)[0], (*g.d)[1], (*g.d)[2]);
      // SQLite must copy the text here: `day` goes out of scope before the statement is stepped.
      sqlite3_bind_text(ins, 5, day, -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins, 5);
    }
    sqlite3_bind_text(ins, 6, g.owner.c_str(), -1, SQLITE_TRANSIENT);
    g.secret ? sqlite3_bind_text(ins, 7, g.secret->c_str(), -1, SQLITE_TRANSIENT) : sqlite3_bind_null(ins, 7);
    sqlite3_step(ins);
    // A reset keeps the old bindings. Nothing leaks from one row into the next because every pass
    // binds all seven parameters, nulls included.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// One read: the OData options and the equivalent SQL (ordering comparisons
// wrapped in IS TRUE, as the engine's filter keeps only true rows).
struct Read {
  // Becomes part of the `--only` label and of the dump's file names, so it should hold no slash.
  const char* name;
  const char* options;
  const char* where;
  const char* order;
  // Repeats the `$top` written in `options`, since the SQL's LIMIT is built from this number; the
  // two must be changed together.
  int top;
};

// Each order ends in Id, which makes it total: without that, rows with equal keys could come back
// in different orders and fail the comparison. In "arith", A = 46 gives 102 and passes while A =
// 45 gives exactly 100 and doesn't; a null A still passes when S is 'ALPHA', because NULL OR true
// is true.
constexpr Read kReads[] = {
    {"contains", "$filter=A gt 0 and contains(S,'a')&$orderby=B desc,Id&$top=32",
     "(A > 0 AND instr(S, 'a') > 0) IS TRUE", "B DESC, Id", 32},
    {"lt", "$filter=B lt 100&$orderby=S,Id&$top=32", "(B < 100) IS TRUE", "S, Id", 32},
    {"arith", "$filter=(A add 5) mul 2 gt 100 or tolower(S) eq 'alpha'&$orderby=D desc,Id&$top=100",
     "((A + 5) * 2 > 100 OR lower(S) = 'alpha') IS TRUE", "D DESC, Id", 100},
    {"true", "$filter=true&$orderby=A,B,Id&$top=32", "1", "A, B, Id", 32},
};

enum class Variant { Plain, Count, Owner };
const char* variant_name(Variant v) { return v == Variant::Plain ? "plain" : v == Variant::Count ? "count" : "owner"; }

// `read` points into the static `kReads`. `count` is set only for the count form; its absence
// tells `run_sqlite` to skip the second statement and `same_answer` to expect no count in the
// body.
struct Case {
  const Read* read;
  Variant variant;
  std::string target;
  std::string select;
  std::optional<std::string> count;
};

// Crosses the four reads with the three forms, giving twelve cases, and writes each target and its
// SQL together so that they stay equivalent.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Read& r : kReads) {
    for (const Variant v : {Variant::Plain, Variant::Count, Variant::Owner}) {
      Case c{&r, v, std::string("/T?") + r.options, {}, std::nullopt};
      std::string where = r.where;
      // The parentheses keep the owner test applied to the whole filter, whatever operators the
      // read's own condition uses.
      if (v == Variant::Owner) where = std::string("(").append(where).append(") AND Owner = 'u1'");
      if (v == Variant::Count) {
        c.target += "&$count=true";
        // Has no LIMIT, because `$count=true` reports every matching row and not just those that
        // `$top` lets through.
        c.count = "SELECT count(*) FROM T WHERE " + where;
      }
      c.select = "SELECT Id, A, B, S, D, Owner, Secret FROM T WHERE " + where + " ORDER BY " + r.order + " LIMIT " +
                 std::to_string(r.top);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Only the owner form carries a principal; the other forms go to the engine built without a
// policy.
engine::Request request_of(const Case& c) {
  engine::Request r = engine::Request::get(c.target);
  if (c.variant == Variant::Owner) {
    ir::exec::Principal p;
    p.subject = ir::shared_str::SharedStr("u1");
    r.principal = p;
  }
  return r;
}

struct SqlResult {
  std::vector<std::int64_t> ids;
  std::optional<std::int64_t> count;
};

// Prepares and steps the case's statements, reading every column of every row.
SqlResult run_sqlite(sqlite3* db, const Case& c) {
  SqlResult out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, c.select.c_str(), -1, &st, nullptr);
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.ids.push_back(sqlite3_column_int64(st, 0));
    bytes += static_cast<std::size_t>(sqlite3_column_int64(st, 1));
    bytes += static_cast<std::size_t>(sqlite3_column_double(st, 2));
    for (int col = 3; col < 7; ++col) {
      // The text is fetched before its length, since asking for text may convert the value and
      // change its size. Columns 3 to 6 are S, D, Owner and Secret, and a null pointer means SQL
      // NULL.
      const unsigned char* t = sqlite3_column_text(st, col);
      bytes += t != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(st, col)) : 0;
    }
  }
  sqlite3_finalize(st);
  if (c.count) {
    sqlite3_prepare_v2(db, c.count->c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out.count = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  if (bytes == 1) std::fputc(' ', stderr);  // keeps the column reads
  return out;
}

// The coroutine reaches its captures through the lambda object, a temporary that lives until the
// end of this statement. Creating the task in one statement and blocking on it in a later one
// would leave it with dangling captures.
engine::Response run_engine(Runtime& rt, const engine::Engine& e, const engine::Request& r) {
  engine::Response out;
  rt.block_on([&]() -> Task<void> {
    out = e.handle(r);
    co_return;
  }());
  return out;
}

// The stages of the engine's read of a collection, each timed on its own.
enum Stage { kParse, kLower, kSecure, kValidate, kPlan, kProgram, kFirst, kLast, kBody, kStages };
// Indexed by `Stage`, so the names must follow the enum's order; `kStages` comes last there and
// serves as the count that sizes the arrays.
constexpr const char* kStageNames[kStages] = {"target parse", "lower",     "secure",   "validate", "plan",
                                              "program",      "first row", "last row", "body"};

// A lap returns the microseconds since the previous lap, or since construction, and restarts from
// the same clock reading, so consecutive laps leave no gap between them.
struct Stopwatch {
  Clock::time_point at = Clock::now();
  double lap() {
    const Clock::time_point now = Clock::now();
    const double us = std::chrono::duration<double, std::micro>(now - at).count();
    at = now;
    return us;
  }
};

// As `Engine::serve` reads a streamed collection, stage by stage; the body is
// written whole from the collected rows.
bool staged(Runtime& rt, const engine::Engine& e, const engine::Request& request, std::array<double, kStages>& t) {
  // Turns true only after the last stage. Any early `co_return` leaves it false with the later
  // entries of `t` unset, and main then stops instead of using them.
  bool ok = false;
  rt.block_on([&]() -> Task<void> {
    Stopwatch w;
    auto prepared = e.prepare(request);
    if (!prepared) co_return;
    const auto context = engine::context_of(request);
    // The set lookup and the check of the selected properties are charged to the parse stage, as
    // the lap is taken after them.
    const auto* set = e.catalog().set(prepared->target.set());
    if (set == nullptr || !e.check_selected(*set, prepared->query.query, context)) co_return;
    t[kParse] = w.lap();
    const odata::lower::Request lowering{prepared->target, prepared->query.query, prepared->query.aliases, true, false};
    auto read = odata::lower::lower_with(e.config(), e.catalog(), lowering, prepared->negotiated.max_page_size);
    if (!read) co_return;
    t[kLower] = w.lap();
    // Works on the plan and root in `read`, and comes before validation and planning so that both
    // see the plan as it stands after this step.
    if (!e.secure(read->plan, read->root, context)) co_return;
    t[kSecure] = w.lap();
    auto validated = velid_webdata_validate::validate::validate(read->plan, read->root, e.catalog(), e.config().limits);
    if (!validated) co_return;
    t[kValidate] = w.lap();
    const velid_webdata_planner::Planner planner{e, e.catalog(), {}, std::max<std::uint32_t>(e.config().emit_limit, 1),
                                                 1, false,       {}};
    auto planned = planner.plan(read->plan, read->root, *validated);
    if (!planned) co_return;
    // Declared before the stream, so it is destroyed after it and the graph stays alive for as
    // long as the stream is read.
    auto graph = std::make_shared<const velid_webdata_planner::Planned>(std::move(*planned));
    t[kPlan] = w.lap();
    ir::exec::ExecContext ctx;
    if (request.principal) ctx.principal = *request.principal;
    ctx.limits = e.limits_until(std::nullopt);
    auto stream = velid_webdata_exec::run_graph_stream(graph->graph, e.backends(), ctx);
    if (!stream) co_return;
    t[kProgram] = w.lap();
    std::vector<odata::json::Row> rows;
    std::optional<std::uint64_t> count;
    bool first = true;
    while (true) {
      auto item = (*stream)->next();
      if (!item || !*item) break;
      if (auto* row = std::get_if<ir::fragment::Row>(&**item)) {
        rows.push_back(std::move(*row));
      } else if (auto* trailer = std::get_if<ir::fragment::Trailer>(&**item)) {
        count = trailer->count;
      }
      // The first item of either kind ends this lap: a read that matches no rows but sends a
      // trailer records the trailer's arrival here.
      if (first) {
        t[kFirst] = w.lap();
        first = false;
      }
    }
    t[kLast] = w.lap();
    const odata::json::Writer writer{e.config().root, prepared->negotiated.metadata, false};
    const odata::lower::Collection& c = *read->collection();
    // The trailer's count is written only if the read asked for one.
    auto body = writer.collection(c.shape, rows, c.count ? count : std::nullopt, std::nullopt);
    if (!body) co_return;
    t[kBody] = w.lap();
    ok = true;
  }());
  return ok;
}

// Takes its own copy because it sorts. An even number of values gives the upper of the middle two,
// so 1, 2, 3, 4 yields 3; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The body's ids and count against SQLite's.
bool same_answer(const engine::Response& r, const SqlResult& sql, std::string& why) {
  if (r.status != 200) {
    why = "status " + std::to_string(r.status) + ": " + r.body;
    return false;
  }
  // Parsing with exceptions off yields a discarded value for malformed text, which the next test
  // turns into an ordinary mismatch.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.contains("value")) {
    why = "body is not a collection";
    return false;
  }
  std::vector<std::int64_t> ids;
  for (const auto& row : body["value"]) ids.push_back(row["Id"].get<std::int64_t>());
  // Compares order as well as content, so the right rows in the wrong order count as a difference.
  if (ids != sql.ids) {
    // `mismatch` stops at the end of the shorter list, so 1, 2, 3 against 1, 2 reports position 2,
    // counted from zero.
    why = std::to_string(ids.size()) + " ids, SQLite " + std::to_string(sql.ids.size()) + "; first differs at " +
          std::to_string(std::mismatch(ids.begin(), ids.end(), sql.ids.begin(), sql.ids.end()).first - ids.begin());
    return false;
  }
  const std::optional<std::int64_t> count =
      body.contains("@odata.count") ? std::optional(body["@odata.count"].get<std::int64_t>()) : std::nullopt;
  // Two absent counts are equal, but one absent and one present are not, so a count that nobody
  // asked for also fails.
  if (count != sql.count) {
    why = "count " + (count ? std::to_string(*count) : "none") + ", SQLite " +
          (sql.count ? std::to_string(*sql.count) : "none");
    return false;
  }
  return true;
}

// The body and SQLite's answer under `dir`, named after the read.
bool dump(const std::string& dir, const std::string& label, const engine::Response& r, const SqlResult& sql) {
  std::ofstream body(dir + "/" + label + ".json", std::ios::binary);
  body << r.body;
  // "count" stays in the file as null when the read has none, so a reader finds both keys in every
  // answer.
  nlohmann::json answer{{"ids", sql.ids}, {"count", nullptr}};
  if (sql.count) answer["count"] = *sql.count;
  std::ofstream theirs(dir + "/" + label + ".sqlite.json", std::ios::binary);
  theirs << answer.dump();
  // The directory isn't created here; if it doesn't exist, the streams fail to open and this
  // returns false.
  return body.good() && theirs.good();
}

}  // namespace

// Exits with 2 when an engine can't be built or a dump can't be written, and with 1 when answers
// differ or a timed round fails.
int main(int argc, char** argv) {
  std::size_t n = 100000;
  int rounds = 7;
  bool check_only = false;
  std::string only;  // a read's label ("arith/plain") or a prefix of it
  std::string dump_dir;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value is ignored when it comes last, and unknown arguments are
    // skipped without a message.
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) n = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--check") == 0) check_only = true;
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump_dir = argv[++i];
  }
  const std::vector<Gen> gen = generate(n);
  const auto plain = make_engine(gen, false);
  const auto owned = make_engine(gen, true);
  if (!plain || !owned) return 2;
  sqlite3* db = make_sqlite(gen);
  // Closed on every way out, so a leak checker sees nothing left.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closes_db(db, &sqlite3_close);
  Runtime rt = Runtime::virtual_time();
  const std::vector<Case> all = cases();

  // Every case is checked before the run gives up, so one run lists all the differences. `--only`
  // doesn't narrow this pass, just the timing.
  bool agree = true;
  for (const Case& c : all) {
    const engine::Engine& e = c.variant == Variant::Owner ? *owned : *plain;
    std::string why;
    const engine::Response response = run_engine(rt, e, request_of(c));
    const SqlResult sql = run_sqlite(db, c);
    // Joined with a dash rather than the slash of the printed label, because it becomes a file
    // name.
    const std::string label = std::string(c.read->name) + "-" + variant_name(c.variant);
    if (!dump_dir.empty() && !dump(dump_dir, label, response, sql)) {
      std::printf("cannot write %s under %s\n", label.c_str(), dump_dir.c_str());
      return 2;
    }
    if (!same_answer(response, sql, why)) {
      std::printf("DIFFERS %s/%s: %s\n", c.read->name, variant_name(c.variant), why.c_str());
      agree = false;
    }
  }
  std::printf("answers: %s (%zu reads over %zu rows)\n", agree ? "same as SQLite" : "DIFFER", all.size(), n);
  if (!agree) return 1;
  if (check_only) return 0;

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load %.1f %.1f %.1f; medians of %d alternating rounds, microseconds\n\n", load[0], load[1], load[2],
              rounds);
  std::printf("%-14s %10s %10s %7s |", "read", "engine", "sqlite", "ratio");
  for (const char* s : kStageNames) std::printf(" %9.9s", s);
  std::printf(" %7s\n", "sum/all");
  for (const Case& c : all) {
    const std::string label = std::string(c.read->name) + "/" + variant_name(c.variant);
    // An empty `only` is a prefix of everything and so selects all cases; "arith" selects its
    // three forms and "arith/plain" just one.
    if (!label.starts_with(only)) continue;
    const engine::Engine& e = c.variant == Variant::Owner ? *owned : *plain;
    const engine::Request r = request_of(c);
    std::vector<double> ours;
    std::vector<double> theirs;
    std::array<std::vector<double>, kStages> stages;
    for (int round = 0; round < rounds; ++round) {
      Stopwatch w;
      const engine::Response resp = run_engine(rt, e, r);
      ours.push_back(w.lap());
      // Discards the time spent storing the engine's figure, so SQLite's lap starts clean.
      w.lap();
      const SqlResult s = run_sqlite(db, c);
      theirs.push_back(w.lap());
      // Two empty answers would compare as equal while timing next to nothing, so an empty result
      // over more than 1000 rows ends the run; with fewer rows it may be genuine.
      if (s.ids.empty() && c.read->top > 0 && n > 1000) return 1;
      // Compared after both laps, so the comparison is in neither figure.
      if (std::string why; !same_answer(resp, s, why)) {
        std::printf("DIFFERS %s in round %d: %s\n", label.c_str(), round + 1, why.c_str());
        return 1;
      }
      // A separate third run of the read, after both laps, so the stage timing adds nothing to
      // either engine's figure.
      std::array<double, kStages> t{};
      if (!staged(rt, e, r, t)) {
        std::printf("staged read of %s failed\n", c.target.c_str());
        return 1;
      }
      for (int i = 0; i < kStages; ++i) stages[i].push_back(t[i]);
    }
    const double mine = median(ours);
    const double sql = median(theirs);
    // Engine over SQLite, so 300 against 200 prints 1.50x and a figure below 1 means the engine is
    // faster.
    std::printf("%-14s %10.0f %10.0f %6.2fx |", label.c_str(), mine, sql, mine / sql);
    double sum = 0;
    for (int i = 0; i < kStages; ++i) {
      const double m = median(stages[i]);
      sum += m;
      std::printf(" %9.1f", m);
    }
    // Sum of the stage medians over the median of the whole read. Near 1, the stages account for
    // the full time; they come from separate runs, so it can land on either side.
    std::printf(" %6.2f\n", sum / mine);
  }
  return 0;
}
