// The viewer's capture-source page, target text to last body byte, through
// `WebDataService::query`, side by side with SQLite's in-memory engine
// preparing and stepping
//   SELECT json_group_array(json_object(...)) FROM (SELECT ... FROM CaptureSources
//     ORDER BY kind, id LIMIT 32 OFFSET ?)
// over the same rows; and a warm `WebData::read_catalog` (service started,
// cache fresh) beside `query` alone on the same service.
//
// Each round reads every page of the set once (offsets 0, 32, ...). Rounds
// alternate between the two sides; the figures are medians of the per-page
// time. Before timing, every page's ids (in order) and labels are compared
// with SQLite's; a difference ends the run with status 1.
//
//   build/release/bench/webdata_bench [--rounds R] [--check]
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_control/webdata/reader.h"
#include "host/viewer_control/webdata/service.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::runtime;
namespace wd = tavric_host::webdata;
using Clock = std::chrono::steady_clock;

constexpr int kPage = 32;
constexpr const char* kTarget = "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=";

constexpr const char* kSelect =
    "SELECT json_group_array(json_object('kind', kind, 'id', id, 'label', label, 'source_kind', source_kind, "
    "'can_resize', json(CASE WHEN can_resize THEN 'true' ELSE 'false' END))) "
    "FROM (SELECT kind, id, label, source_kind, can_resize FROM CaptureSources ORDER BY kind, id LIMIT 32 OFFSET ?)";

// One display and n - 1 windows, stored out of order; labels mix ASCII,
// an apostrophe and non-ASCII text.
std::vector<wd::CatalogRow> make_rows(int n) {
  static constexpr const char* kNames[] = {"Terminal", "Zoë's notes", "Mail — Inbox", "Éditeur", "build log"};
  std::vector<wd::CatalogRow> rows;
  for (int i = n - 1; i > 0; --i) {
    rows.push_back({"window", static_cast<std::uint64_t>(i * 7 + 3), wd::SourceKind::Window, true,
                    std::string(kNames[i % 5]) + " " + std::to_string(i), "App " + std::to_string(i % 9),
                    static_cast<std::uint32_t>(640 + i % 300), 480});
  }
  rows.push_back({"display", 1, wd::SourceKind::Display, false, "Built-in Display", "2560 × 1600", 2560, 1600});
  return rows;
}

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::vector<wd::CatalogRow>& rows) {
    sqlite3_open(":memory:", &db);
    // Keyed like the entity set.
    sqlite3_exec(db,
                 "CREATE TABLE CaptureSources(kind TEXT NOT NULL, id INTEGER NOT NULL, source_kind TEXT NOT NULL, "
                 "can_resize INTEGER NOT NULL, label TEXT NOT NULL, subtitle TEXT NOT NULL, width INTEGER NOT NULL, "
                 "height INTEGER NOT NULL, PRIMARY KEY (kind, id))",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO CaptureSources VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (const wd::CatalogRow& r : rows) {
      sqlite3_bind_text(ins, 1, r.kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(r.id));
      sqlite3_bind_text(ins, 3, std::string(wd::name(r.source_kind)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 4, r.can_resize ? 1 : 0);
      sqlite3_bind_text(ins, 5, r.label.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, r.subtitle.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 7, r.width);
      sqlite3_bind_int64(ins, 8, r.height);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
  ~Sqlite() { sqlite3_close(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Prepared every time, as the service parses every target.
  std::string page(int offset) const {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    sqlite3_bind_int(st, 1, offset);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<int> offsets(int n) {
  std::vector<int> out;
  for (int o = 0; o < n; o += kPage) out.push_back(o);
  return out;
}

std::string target(int offset) { return kTarget + std::to_string(offset) + "&$top=32"; }

// Each page's (id, label) list from both sides.
bool same_pages(const wd::WebDataService& svc, const Sqlite& sql, int n) {
  for (int o : offsets(n)) {
    const wd::QueryAnswer a = svc.query(target(o));
    const auto ours = nlohmann::json::parse(a.body, nullptr, false);
    const auto theirs = nlohmann::json::parse(sql.page(o), nullptr, false);
    if (a.status != 200 || ours.is_discarded() || theirs.is_discarded() || !ours.contains("value")) {
      std::printf("page at %d: status %u, body %s\n", o, a.status, a.body.c_str());
      return false;
    }
    const auto& rows = ours["value"];
    if (rows.size() != theirs.size()) {
      std::printf("page at %d: %zu rows, SQLite %zu\n", o, rows.size(), theirs.size());
      return false;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]["kind"] != theirs[i]["kind"] || rows[i]["id"] != theirs[i]["id"] ||
          rows[i]["label"] != theirs[i]["label"] || rows[i]["can_resize"] != theirs[i]["can_resize"]) {
        std::printf("page at %d, row %zu: %s, SQLite %s\n", o, i, rows[i].dump().c_str(), theirs[i].dump().c_str());
        return false;
      }
    }
  }
  return true;
}

struct Side {
  std::shared_ptr<wd::WebData> data;
  std::shared_ptr<wd::WebDataService> service;
};

Side start(rt::Runtime& runtime, const std::vector<wd::CatalogRow>& rows) {
  Side s;
  s.data = std::make_shared<wd::WebData>([rows] { return rows; },
                                         [](wd::CacheHandle c) { return wd::WebDataService::start(std::move(c)); });
  runtime.block_on([](std::shared_ptr<wd::WebData> d) -> rt::Task<void> {
    auto first = co_await d->read_catalog(target(0));  // starts the service and fills the cache
    if (!first || first->status != 200) std::printf("first read failed\n");
  }(s.data));
  auto svc = s.data->service();
  if (svc) s.service = *svc;
  return s;
}

// Microseconds per page over one pass of every page.
template <typename F>
double per_page(int n, F&& read) {
  const std::vector<int> os = offsets(n);
  const auto t0 = Clock::now();
  std::size_t bytes = 0;
  for (int o : os) bytes += read(o);
  const auto t1 = Clock::now();
  if (bytes == 0) std::printf("no bytes read\n");
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(os.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 41;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--check") == 0) check_only = true;
  }
  rt::Runtime runtime = rt::Runtime::current_thread();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load %.1f %.1f %.1f; medians of %d alternating rounds, microseconds per page\n\n", load[0], load[1],
              load[2], rounds);
  std::printf("%-28s %10s %10s %7s %s\n", "read", "ours", "theirs", "ratio", "goal");
  bool agree = true;
  for (int n : {100, 1000}) {
    const std::vector<wd::CatalogRow> rows = make_rows(n);
    const Sqlite sql(rows);
    const Side side = start(runtime, rows);
    if (!side.service) return 2;
    runtime.block_on([&]() -> rt::Task<void> {
      agree = agree && same_pages(*side.service, sql, n);
      co_return;
    }());
    if (!agree) return 1;
    if (check_only) continue;

    std::vector<double> query_t, sqlite_t, read_t, alone_t;
    for (int r = 0; r < rounds; ++r) {
      runtime.block_on([&]() -> rt::Task<void> {
        query_t.push_back(per_page(n, [&](int o) { return side.service->query(target(o)).body.size(); }));
        sqlite_t.push_back(per_page(n, [&](int o) { return sql.page(o).size(); }));
        co_return;
      }());
      // The whole read path: the once-started service, the fresh cache and
      // two trips through the blocking pool, beside the query alone.
      runtime.block_on([&]() -> rt::Task<void> {
        const std::vector<int> os = offsets(n);
        const auto t0 = Clock::now();
        for (int o : os) {
          auto a = co_await side.data->read_catalog(target(o));
          if (!a || a->status != 200) std::printf("read failed\n");
        }
        const auto t1 = Clock::now();
        read_t.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(os.size()));
        alone_t.push_back(per_page(n, [&](int o) { return side.service->query(target(o)).body.size(); }));
      }());
    }
    const double q = median(query_t);
    const double s = median(sqlite_t);
    const double rd = median(read_t);
    const double al = median(alone_t);
    std::printf("%-28s %10.1f %10.1f %6.2fx %s\n", ("query / sqlite, " + std::to_string(n) + " rows").c_str(), q, s,
                q / s, q / s <= 1.0 ? "<= 1.0x met" : "<= 1.0x missed");
    std::printf("%-28s %10.1f %10.1f %6.2fx %s\n", ("read_catalog / query, " + std::to_string(n)).c_str(), rd, al,
                rd / al, rd / al <= 1.2 ? "<= 1.2x met" : "<= 1.2x missed");
  }
  std::printf("\nanswers: %s\n", agree ? "same as SQLite" : "DIFFER");
  return agree ? 0 : 1;
}
