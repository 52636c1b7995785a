// The in-memory evaluator's text work beside the engines a user would
// otherwise reach for: `Coll::like` and the ASCII case-insensitive
// `Coll::compare` over 100,000 strings beside SQLite's `WHERE s LIKE ?` (with
// case_sensitive_like) and `ORDER BY s COLLATE NOCASE` on the same rows, and
// `is_match` beside PCRE2 without JIT on the same patterns and subjects. Run by
// hand: build/release/bench/webdata_residual_bench. Each line is the median of
// rounds that alternate the two sides; ours/theirs below 1 means ours is faster.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/regex_tr.h"

namespace {

namespace ir = velid_webdata_ir;
using velid_webdata_residual::collate::Coll;

// Builds rows such as "camera Editor 4821": two words and a number from 0 to 99999. The fixed seed
// and the plain modulo draws, with no library distribution, give the same rows on each run and
// platform. The words mix capital and small first letters, so an order that ignores case differs
// from byte order.
std::vector<std::string> strings(std::size_t n) {
  std::mt19937_64 rng(53);
  constexpr std::string_view kWords[] = {"window",  "Display", "camera", "Terminal",
                                         "browser", "Editor",  "mail",   "Chat"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string s(kWords[rng() % 8]);
    s += ' ';
    s += kWords[rng() % 8];
    s += ' ';
    s += std::to_string(rng() % 100000);
    out.push_back(std::move(s));
  }
  return out;
}

// Times a single call, so a figure covers one whole pass over the rows, not one row.
double ms(const auto& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void side_by_side(const char* what, const auto& ours, const char* other, const auto& theirs) {
  std::vector<double> a;
  std::vector<double> b;
  for (int round = 0; round < 7; ++round) {
    a.push_back(ms(ours));
    b.push_back(ms(theirs));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Index 3 is the middle of the 7 sorted rounds; a different round count needs a different index
  // here.
  std::printf("%-44s %9.2f ms   %-40s %9.2f ms   ours/theirs %5.2f\n", what, a[3], other, b[3], a[3] / b[3]);
}

sqlite3* table_of(const std::vector<std::string>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  // The transaction stays open until the COMMIT below, so the 100,000 inserts don't each commit on
  // their own.
  sqlite3_exec(db, "CREATE TABLE t (s TEXT); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &ins, nullptr);
  for (const auto& r : rows) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the row's bytes must stay
    // put until the step is done. The reset then lets the statement take the next binding.
    sqlite3_bind_text(ins, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT; PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
  return db;
}

// Runs the query to its end and returns the row count. A null `arg` means the statement has no
// parameter to bind. Preparing the statement is part of the time measured.
std::size_t sqlite_count(sqlite3* db, const char* sql, const char* arg) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  if (arg != nullptr) sqlite3_bind_text(st, 1, arg, -1, SQLITE_STATIC);
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++n;
    // Fetching the text makes SQLite hand over each string, not merely step past it.
    if (sqlite3_column_count(st) > 0) (void)sqlite3_column_text(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

// A volatile write can't be dropped, which keeps the compiler from discarding the counting loops
// as unused work.
volatile std::size_t sink = 0;

}  // namespace

int main() {
  const std::vector<std::string> rows = strings(100000);
  sqlite3* db = table_of(rows);
  const Coll exact(ir::collation::CaseMode::Sensitive);
  const Coll ascii_ci(ir::collation::CaseMode::AsciiInsensitive);
  // A substring, a prefix with a one-character wildcard, and a suffix: "cam_ra%" takes rows that
  // start with "camera", "%9" those whose number ends in 9.
  for (const char* pattern : {"%Editor%", "cam_ra%", "%9"}) {
    const std::string label = std::string("Coll::like '") + pattern + "'";
    side_by_side(
        label.c_str(),
        [&] {
          std::size_t n = 0;
          for (const auto& r : rows) n += exact.like(r, pattern) ? 1 : 0;
          sink = n;
        },
        "SQLite WHERE s LIKE ? (case-sensitive)",
        [&] { sink = sqlite_count(db, "SELECT s FROM t WHERE s LIKE ?", pattern); });
  }
  side_by_side(
      "sort by ascii-ci Coll::compare",
      [&] {
        // Sorts pointers, so swaps leave the strings in place and `rows` unchanged for later
        // rounds. Filling the list is timed too.
        std::vector<const std::string*> order;
        order.reserve(rows.size());
        for (const auto& r : rows) order.push_back(&r);
        std::sort(order.begin(), order.end(),
                  [&](const auto* x, const auto* y) { return std::is_lt(ascii_ci.compare(*x, *y)); });
        sink = order.size();
      },
      "SQLite ORDER BY s COLLATE NOCASE",
      [&] { sink = sqlite_count(db, "SELECT s FROM t ORDER BY s COLLATE NOCASE", nullptr); });
  // The same sort over views of the rows: without the hop through each
  // string object, what is left is the comparison and the text's own loads.
  side_by_side(
      "sort views by ascii-ci Coll::compare",
      [&] {
        std::vector<std::string_view> order(rows.begin(), rows.end());
        std::sort(order.begin(), order.end(),
                  [&](std::string_view x, std::string_view y) { return std::is_lt(ascii_ci.compare(x, y)); });
        sink = order.size();
      },
      "SQLite ORDER BY s COLLATE NOCASE",
      [&] { sink = sqlite_count(db, "SELECT s FROM t ORDER BY s COLLATE NOCASE", nullptr); });
  sqlite3_close(db);

  // The last pattern matches few rows: no word has an "x", and "a.c" fits only "camera camera",
  // across the space.
  for (const char* pattern : {"Editor [0-9]+$", "^(window|camera) \\w+ 1", "a.c|x\\d{3}"}) {
    const auto ours = velid_webdata_residual::regex_tr::compile(pattern, ir::expr::RegexSyntax::Pcre,
                                                                ir::collation::CaseMode::Sensitive);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* theirs =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &code, &offset, nullptr);
    if (!ours || theirs == nullptr) std::abort();
    // Made once per pattern and reused for each row, so its allocation stays outside the timing.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(theirs, nullptr);
    const std::string label = std::string("is_match '") + pattern + "'";
    side_by_side(
        label.c_str(),
        [&] {
          std::size_t n = 0;
          for (const auto& r : rows) n += ours->is_match(r) ? 1 : 0;
          sink = n;
        },
        "pcre2_match, no JIT",
        [&] {
          std::size_t n = 0;
          for (const auto& r : rows) {
            // A match returns zero or more, for example 2 for the pattern with one group; no match
            // and errors are negative.
            n += pcre2_match(theirs, reinterpret_cast<PCRE2_SPTR>(r.data()), r.size(), 0, 0, md, nullptr) >= 0 ? 1 : 0;
          }
          sink = n;
        });
    pcre2_match_data_free(md);
    pcre2_code_free(theirs);
  }
  return 0;
}
