#include "platform/docs/internal/queries.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <type_traits>

namespace platform::docs::internal {

namespace {

// Rows are selected as author, hash, len, ts (the version), then key: a read
// under one key leaves the key out, and newest-per-key reads only the version
// of a row newer than the one it holds.
void read_version(const Statement& row, Entry& e) {
  const auto author = row.blob_view(0);
  if (author.size() == 32) std::copy(author.begin(), author.end(), e.author.bytes.begin());
  const auto hash = row.blob_view(1);
  if (hash.size() == 32) std::copy(hash.begin(), hash.end(), e.hash.bytes.begin());
  e.len = static_cast<std::uint64_t>(row.int64(2));
  e.timestamp = static_cast<std::uint64_t>(row.int64(3));
}

void read_row(const Statement& row, const NamespaceId& ns, Entry& e) {
  e.namespace_id = ns;
  read_version(row, e);
  const auto key = row.blob_view(4);
  e.key.assign(key.begin(), key.end());
}

// Runs `body` on the range's rows in the table's order, by key then author:
// bounded above or not, deletion markers left out or not. The texts are
// literals, so each shape is prepared once per connection.
template <typename F>
auto with_range(const Connection& c, const NamespaceId& ns, const KeyRange& r, bool skip_empty, F&& body)
    -> std::invoke_result_t<F&, Statement&> {
  const auto run = [&](Statement& q) {
    if (!q.ok()) return decltype(body(q))(std::unexpected(c.error("prepare a query")));
    q.bind(1, ns.view()).bind(2, r.lo);
    if (r.hi) q.bind(3, *r.hi);
    return body(q);
  };
  if (r.hi && skip_empty) {
    Statement q(c,
                "SELECT author, hash, len, ts, key FROM entries WHERE namespace = ?1 AND key >= ?2 AND key < ?3 "
                "AND len > 0 ORDER BY key, author");
    return run(q);
  }
  if (r.hi) {
    Statement q(c,
                "SELECT author, hash, len, ts, key FROM entries WHERE namespace = ?1 AND key >= ?2 AND key < ?3 "
                "ORDER BY key, author");
    return run(q);
  }
  if (skip_empty) {
    Statement q(c,
                "SELECT author, hash, len, ts, key FROM entries WHERE namespace = ?1 AND key >= ?2 AND len > 0 "
                "ORDER BY key, author");
    return run(q);
  }
  Statement q(c,
              "SELECT author, hash, len, ts, key FROM entries WHERE namespace = ?1 AND key >= ?2 ORDER BY key, author");
  return run(q);
}

// Rows read by key then author, put in author order: a stable sort by author
// keeps each author's rows in key order. One author (or none): already so.
void order_by_author(std::vector<Entry>& rows) {
  const auto other_author = [&](const Entry& e) { return e.author != rows.front().author; };
  if (rows.empty() || std::none_of(rows.begin(), rows.end(), other_author)) return;
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return rows[x].author < rows[y].author; });
  std::vector<Entry> sorted;
  sorted.reserve(rows.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// With a limit, SQLite's own sort keeps only the first rows (reading every
// row of a large range into memory to keep one would not do).
Result<std::vector<Entry>> read_prefix_limited(const Connection& c, const NamespaceId& ns, const KeyRange& range,
                                               const QueryOptions& options, std::size_t limit) {
  std::string sql = "SELECT author, hash, len, ts, key FROM entries WHERE namespace = ?1 AND key >= ?2";
  if (range.hi) sql += " AND key < ?3";
  if (!options.include_empty) sql += " AND len > 0";
  sql += " ORDER BY author, key LIMIT ?4";
  Statement q(c, sql);
  if (!q.ok()) return std::unexpected(c.error("prepare a query"));
  q.bind(1, ns.view()).bind(2, range.lo);
  if (range.hi) q.bind(3, *range.hi);
  q.bind(4, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<Entry> out;
  int rc = 0;
  while ((rc = q.step()) == SQLITE_ROW) read_row(q, ns, out.emplace_back());
  if (rc != SQLITE_DONE) return std::unexpected(c.error("query the entries"));
  return out;
}

}  // namespace

Result<std::vector<Entry>> read_prefix(const Connection& c, const NamespaceId& ns, const KeyRange& range,
                                       const QueryOptions& options) {
  if (options.limit) return read_prefix_limited(c, ns, range, options, *options.limit);
  return with_range(c, ns, range, !options.include_empty, [&](Statement& q) -> Result<std::vector<Entry>> {
    std::vector<Entry> rows;
    int rc = 0;
    while ((rc = q.step()) == SQLITE_ROW) read_row(q, ns, rows.emplace_back());
    if (rc != SQLITE_DONE) return std::unexpected(c.error("query the entries"));
    order_by_author(rows);
    return rows;
  });
}

Result<std::vector<Entry>> read_latest_prefix(const Connection& c, const NamespaceId& ns, const KeyRange& range,
                                              const QueryOptions& options) {
  if (options.limit == 0u) return std::vector<Entry>();
  const auto keeps = [&](const Entry& e) { return options.include_empty || !e.empty(); };
  return with_range(c, ns, range, false, [&](Statement& q) -> Result<std::vector<Entry>> {
    // While `reading`, out.back() is the newest entry so far of the key the
    // rows are under; when the key ends it stays, or the next key takes its
    // place.
    std::vector<Entry> out;
    bool reading = false;
    int rc = 0;
    while ((rc = q.step()) == SQLITE_ROW) {
      if (reading) {
        const auto key = q.blob_view(4);
        if (std::equal(key.begin(), key.end(), out.back().key.begin(), out.back().key.end())) {
          // On equal stamps the first row, the smaller author's, stays.
          if (static_cast<std::uint64_t>(q.int64(3)) > out.back().timestamp) read_version(q, out.back());
          continue;
        }
        if (keeps(out.back())) {
          if (options.limit && out.size() >= *options.limit) {
            reading = false;
            rc = SQLITE_DONE;
            break;
          }
          out.emplace_back();
        }
      } else {
        out.emplace_back();
      }
      read_row(q, ns, out.back());
      reading = true;
    }
    if (rc != SQLITE_DONE) return std::unexpected(c.error("query the entries"));
    if (reading && !keeps(out.back())) out.pop_back();
    return out;
  });
}

Result<std::optional<Entry>> read_latest_exact(const Connection& c, const NamespaceId& ns, crypto::ByteView key) {
  Statement q(c, "SELECT author, hash, len, ts FROM entries WHERE namespace = ?1 AND key = ?2 ORDER BY author");
  if (!q.ok()) return std::unexpected(c.error("prepare a query"));
  q.bind(1, ns.view()).bind(2, key);
  std::optional<Entry> newest;
  int rc = 0;
  while ((rc = q.step()) == SQLITE_ROW) {
    if (!newest) {
      newest.emplace();
    } else if (static_cast<std::uint64_t>(q.int64(3)) <= newest->timestamp) {
      continue;  // on equal stamps the first, smaller author stays
    }
    read_version(q, *newest);
  }
  if (rc != SQLITE_DONE) return std::unexpected(c.error("query an entry"));
  if (!newest || newest->empty()) return std::optional<Entry>();
  newest->namespace_id = ns;
  newest->key.assign(key.begin(), key.end());
  return newest;
}

}  // namespace platform::docs::internal
