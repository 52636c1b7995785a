// The document store beside plain SQLite through its C API, on the same rows,
// indexes and PRAGMAs (the plain side reads a copy of the store's own
// database file):
//   prefix          every author's entries under a prefix of 100 keys (200 rows)
//   newest-per-key  the newest entry per key under such a prefix (100 rows)
//   exact           the newest entry under one key
//   durable batch   100 sets made durable in one transaction; the plain side
//                   hashes each value with BLAKE3, signs each entry with the
//                   namespace key and the author key (one after the other, on
//                   one thread) and inserts the same rows with synchronous=FULL
// The plain side asks SQLite for each answer as it stands: ORDER BY author,
// key; GROUP BY key with MAX(ts); MAX(ts) under one key. Each side reads every
// row into an owned copy (author, key, hash, length, stamp), statements
// prepared once, and both are checked to give the same answers first.
// The two sides alternate in chunks within each round; each figure is the
// median over the rounds. Run from a release build, on the build disk:
//   build/release/bench/docs_bench [scratch folder] [rounds]
// (default: a fresh folder under the current one, removed afterwards; 7 rounds)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/crypto/blake3.h"
#include "platform/crypto/bytes.h"
#include "platform/docs/clock.h"
#include "platform/docs/entry.h"
#include "platform/docs/keys.h"
#include "platform/docs/store.h"

namespace {

namespace fs = std::filesystem;
namespace docs = platform::docs;
using platform::crypto::Bytes;
using platform::crypto::ByteView;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 10'000;  // per author; two authors write every key
constexpr int kPrefixes = kKeys / 100;
constexpr std::size_t kValueLen = 64;
constexpr std::size_t kBatch = 100;
constexpr std::uint64_t kCacheSize = 16ull << 20;  // the store's default

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "docs_bench: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the bench runs its sides on this one thread
}

template <typename T, typename E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string key_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k/%04d", i);
  return buf;
}

std::string prefix_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k/%02d", i);
  return buf;
}

Bytes random_value(std::mt19937_64& rng) {
  Bytes v(kValueLen);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A row as a plain SQLite user would read it.
struct Row {
  std::array<std::uint8_t, 32> author{};
  Bytes key;
  std::array<std::uint8_t, 32> hash{};
  std::int64_t len = 0;
  std::int64_t ts = 0;
};

void copy32(std::array<std::uint8_t, 32>& to, sqlite3_stmt* q, int col) {
  if (sqlite3_column_bytes(q, col) == 32) std::memcpy(to.data(), sqlite3_column_blob(q, col), 32);
}

Row read_row(sqlite3_stmt* q) {
  Row r;
  copy32(r.author, q, 0);
  const auto* k = static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 1));
  r.key.assign(k, k + sqlite3_column_bytes(q, 1));
  copy32(r.hash, q, 2);
  r.len = sqlite3_column_int64(q, 3);
  r.ts = sqlite3_column_int64(q, 4);
  return r;
}

// Plain SQLite: one connection for reads, one for writes, statements prepared
// once, the store's PRAGMAs.
class Plain {
 public:
  Plain(const fs::path& db, const docs::NamespaceId& ns) : ns_(ns) {
    reader_ = open(db, SQLITE_OPEN_READONLY);
    writer_ = open(db, SQLITE_OPEN_READWRITE);
    exec(writer_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    prefix_ = prepare(reader_,
                      "SELECT author, key, hash, len, ts FROM entries WHERE namespace = ?1 AND key >= ?2 AND key < ?3"
                      " AND len > 0 ORDER BY author, key");
    latest_ = prepare(reader_,
                      "SELECT author, key, hash, len, MAX(ts) FROM entries WHERE namespace = ?1 AND key >= ?2 AND "
                      "key < ?3 GROUP BY key ORDER BY key");
    exact_ = prepare(reader_, "SELECT author, key, hash, len, MAX(ts) FROM entries WHERE namespace = ?1 AND key = ?2");
    insert_ = prepare(writer_,
                      "INSERT INTO entries (namespace, author, key, hash, len, ts, ns_sig, author_sig) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (namespace, key, author) DO UPDATE SET "
                      "hash = excluded.hash, len = excluded.len, ts = excluded.ts, ns_sig = excluded.ns_sig, "
                      "author_sig = excluded.author_sig");
  }
  ~Plain() {
    for (auto* q : {prefix_, latest_, exact_, insert_}) sqlite3_finalize(q);
    sqlite3_close(reader_);
    sqlite3_close(writer_);
  }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  std::vector<Row> prefix(ByteView lo, ByteView hi) { return range(prefix_, lo, hi); }
  std::vector<Row> latest(ByteView lo, ByteView hi) {
    std::vector<Row> rows = range(latest_, lo, hi);
    std::erase_if(rows, [](const Row& r) { return r.len == 0; });
    return rows;
  }
  std::optional<Row> exact(ByteView key) {
    bind(exact_, 1, ns_.view());
    bind(exact_, 2, key);
    if (sqlite3_step(exact_) != SQLITE_ROW) die("plain exact query failed");
    std::optional<Row> out;
    if (sqlite3_column_type(exact_, 4) != SQLITE_NULL) out = read_row(exact_);
    sqlite3_reset(exact_);
    if (out && out->len == 0) out.reset();
    return out;
  }

  // Hashes, signs and inserts one durable batch, serially.
  void durable_batch(const docs::NamespaceSecret& ns, const docs::Author& author,
                     const std::vector<docs::KeyValue>& items) {
    exec(writer_, "BEGIN IMMEDIATE");
    for (const auto& item : items) {
      const docs::Entry e{ns.id(),           author.id(),
                          item.key,          docs::ContentHash{platform::crypto::blake3(item.value)},
                          item.value.size(), docs::SystemClock::wall_micros()};
      const Bytes signing = docs::entry_signing_bytes(e);
      const auto ns_sig = must(ns.sign(signing), "sign");
      const auto author_sig = must(author.sign(signing), "sign");
      bind(insert_, 1, e.namespace_id.view());
      bind(insert_, 2, e.author.view());
      bind(insert_, 3, e.key);
      bind(insert_, 4, e.hash.view());
      sqlite3_bind_int64(insert_, 5, static_cast<std::int64_t>(e.len));
      sqlite3_bind_int64(insert_, 6, static_cast<std::int64_t>(e.timestamp));
      bind(insert_, 7, ns_sig);
      bind(insert_, 8, author_sig);
      if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("plain insert: ") + sqlite3_errmsg(writer_));
      sqlite3_reset(insert_);
    }
    exec(writer_, "COMMIT");
  }

 private:
  static sqlite3* open(const fs::path& db, int flags) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("cannot open " + db.string());
    sqlite3_busy_timeout(c, 10'000);
    exec(c, ("PRAGMA cache_size = -" + std::to_string(kCacheSize / 1024)).c_str());
    return c;
  }
  static void exec(sqlite3* c, const char* sql) {
    if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(std::string(sql) + ": " + sqlite3_errmsg(c));
  }
  static sqlite3_stmt* prepare(sqlite3* c, const char* sql) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v3(c, sql, -1, SQLITE_PREPARE_PERSISTENT, &q, nullptr) != SQLITE_OK) {
      die(std::string("prepare: ") + sqlite3_errmsg(c));
    }
    return q;
  }
  static void bind(sqlite3_stmt* q, int at, ByteView b) {
    sqlite3_bind_blob(q, at, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  std::vector<Row> range(sqlite3_stmt* q, ByteView lo, ByteView hi) {
    bind(q, 1, ns_.view());
    bind(q, 2, lo);
    bind(q, 3, hi);
    std::vector<Row> rows;
    int rc = 0;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) rows.push_back(read_row(q));
    if (rc != SQLITE_DONE) die("plain range query failed");
    sqlite3_reset(q);
    return rows;
  }

  docs::NamespaceId ns_;
  sqlite3* reader_ = nullptr;
  sqlite3* writer_ = nullptr;
  sqlite3_stmt* prefix_ = nullptr;
  sqlite3_stmt* latest_ = nullptr;
  sqlite3_stmt* exact_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One round of a measure: `chunks` alternations of `ours` and `theirs` (the
// side that goes first alternating too), each run `per_chunk` times. Answers
// the operations per second of each side.
std::pair<double, double> race(int chunks, int per_chunk, const std::function<void(int)>& ours,
                               const std::function<void(int)>& theirs) {
  double t_ours = 0;
  double t_theirs = 0;
  int op = 0;
  for (int c = 0; c < chunks; ++c) {
    const auto run = [&](const std::function<void(int)>& f, double& total) {
      const auto t = Clock::now();
      for (int i = 0; i < per_chunk; ++i) f(op + i);
      total += seconds(t);
    };
    if (c % 2 == 0) {
      run(ours, t_ours);
      run(theirs, t_theirs);
    } else {
      run(theirs, t_theirs);
      run(ours, t_ours);
    }
    op += per_chunk;
  }
  const double n = static_cast<double>(chunks) * per_chunk;
  return {n / t_ours, n / t_theirs};
}

struct Figures {
  std::vector<double> ours, theirs;
  void add(std::pair<double, double> r) {
    ours.push_back(r.first);
    theirs.push_back(r.second);
  }
};

void report(const char* what, const char* unit, const Figures& f) {
  const double o = median(f.ours);
  const double t = median(f.theirs);
  std::printf("%-16s store %10.1f %s   plain SQLite %10.1f %s   ratio %5.2f (goal >= 1.0; median of %zu)\n", what, o,
              unit, t, unit, o / t, f.ours.size());
}

// The machine's one-minute load average (figures taken under load say so).
double load_now() {
  double load = -1;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

int run(const fs::path& scratch, int rounds) {
  std::mt19937_64 rng(77);
  const fs::path store_dir = scratch / "store";
  const fs::path plain_db = scratch / "plain.db";
  auto ns = must(docs::NamespaceSecret::generate(), "namespace");
  auto a1 = must(docs::Author::generate(), "author");
  auto a2 = must(docs::Author::generate(), "author");
  {
    auto store = must(docs::Store::open({.dir = store_dir, .cache_size = kCacheSize}), "open the store");
    must(store->import_author(a1), "import an author");
    must(store->import_author(a2), "import an author");
    auto doc = must(store->import_namespace(docs::Capability::write(ns)), "import the namespace");
    for (const auto* author : {&a1, &a2}) {
      std::vector<docs::KeyValue> items;
      items.reserve(kKeys);
      for (int i = 0; i < kKeys; ++i) items.push_back({text(key_name(i)), random_value(rng)});
      must(doc.set_durable_batch(author->id(), items), "fill the store");
    }
  }
  // Closed: the database is checkpointed into one file, which the plain side copies.
  fs::copy_file(store_dir / "docs.db", plain_db);
  auto store = must(docs::Store::open({.dir = store_dir, .cache_size = kCacheSize}), "reopen the store");
  auto held = must(store->open_namespace(ns.id()), "open the namespace");
  if (!held) die("the reopened store lost the namespace");
  auto doc = std::move(*held);
  Plain plain(plain_db, ns.id());

  std::vector<std::pair<Bytes, Bytes>> ranges;
  std::vector<Bytes> keys;
  for (int i = 0; i < 4096; ++i) {
    const int p = static_cast<int>(rng() % kPrefixes);
    Bytes hi = text(prefix_name(p));
    ++hi.back();
    ranges.emplace_back(text(prefix_name(p)), std::move(hi));
    keys.push_back(text(key_name(static_cast<int>(rng() % kKeys))));
  }
  const auto at = [](auto& v, int i) -> auto& { return v[static_cast<std::size_t>(i) % v.size()]; };

  // Both sides answer alike, row for row.
  const auto same = [](const docs::Entry& e, const Row& r) {
    return e.author.bytes == r.author && e.key == r.key && e.hash.bytes == r.hash &&
           e.len == static_cast<std::uint64_t>(r.len) && e.timestamp == static_cast<std::uint64_t>(r.ts);
  };
  const auto all_same = [&](const std::vector<docs::Entry>& ours, const std::vector<Row>& theirs) {
    return std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end(), same);
  };
  for (int i = 0; i < 64; ++i) {
    const auto& [lo, hi] = at(ranges, i);
    const auto ours = must(doc.query_prefix(lo), "prefix");
    const auto ours_latest = must(doc.query_latest_prefix(lo), "latest");
    const auto ours_exact = must(doc.query_latest_exact(at(keys, i)), "exact");
    const auto theirs_exact = plain.exact(at(keys, i));
    if (ours.size() != 200 || !all_same(ours, plain.prefix(lo, hi)) || ours_latest.size() != 100 ||
        !all_same(ours_latest, plain.latest(lo, hi)) || !ours_exact || !theirs_exact ||
        !same(*ours_exact, *theirs_exact)) {
      die("the two sides answer differently");
    }
  }

  const double load_before = load_now();
  Figures prefix;
  Figures latest;
  Figures exact;
  Figures batch;
  int written = 0;
  for (int r = 0; r < rounds; ++r) {
    prefix.add(race(
        40, 50, [&](int i) { (void)must(doc.query_prefix(at(ranges, i).first), "prefix"); },
        [&](int i) { (void)plain.prefix(at(ranges, i).first, at(ranges, i).second); }));
    latest.add(race(
        40, 50, [&](int i) { (void)must(doc.query_latest_prefix(at(ranges, i).first), "latest"); },
        [&](int i) { (void)plain.latest(at(ranges, i).first, at(ranges, i).second); }));
    exact.add(race(
        40, 1000, [&](int i) { (void)must(doc.query_latest_exact(at(keys, i)), "exact"); },
        [&](int i) { (void)plain.exact(at(keys, i)); }));
    // Fresh keys for every batch, the same on both sides.
    const auto batch_items = [&](int b) {
      std::vector<docs::KeyValue> items;
      for (std::size_t i = 0; i < kBatch; ++i) {
        items.push_back({text("w/" + std::to_string(b) + "/" + std::to_string(i)), random_value(rng)});
      }
      return items;
    };
    std::vector<std::vector<docs::KeyValue>> batches;
    batches.reserve(20);
    for (int b = 0; b < 20; ++b) batches.push_back(batch_items(written + b));
    written += 20;
    batch.add(race(
        10, 2,
        [&](int i) { (void)must(doc.set_durable_batch(a1.id(), batches[static_cast<std::size_t>(i)]), "batch"); },
        [&](int i) { plain.durable_batch(ns, a1, batches[static_cast<std::size_t>(i)]); }));
  }
  std::printf("load average (1 min) %.1f before, %.1f after\n", load_before, load_now());
  report("prefix", "q/s", prefix);
  report("newest-per-key", "q/s", latest);
  report("exact", "q/s", exact);
  report("durable batch", "b/s", batch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 7;
  if (argc > 3 || rounds <= 0) {
    std::fprintf(stderr, "usage: docs_bench [scratch folder] [rounds]\n");
    return 2;
  }
  fs::path scratch;
  bool remove = false;
  if (argc >= 2) {
    scratch = argv[1];
    std::error_code ec;
    fs::create_directories(scratch, ec);
    if (!fs::is_empty(scratch, ec) || ec) die("the scratch folder must be empty: " + scratch.string());
  } else {
    std::string templ = (fs::current_path() / "docs-bench.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) die("cannot make a scratch folder");
    scratch = templ;
    remove = true;
  }
  const int rc = run(scratch, rounds);
  if (remove) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  return rc;
}
