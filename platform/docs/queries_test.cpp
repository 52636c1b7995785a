// The three reads against a model of the writes: three authors writing and
// deleting under keys that are prefixes of one another and end in 0xff bytes,
// with stamps from a narrow range so that authors often tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "platform/docs/store.h"
#include "platform/docs/testing/scripted_clock.h"
#include "tests/support/scratch_dir.h"

namespace platform::docs {
namespace {

using crypto::Bytes;
using testing::ScriptedClock;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length is compared first because std::equal reads prefix.size() bytes from the key and would
// run past a shorter one. An empty prefix matches every key.
bool starts_with(const Bytes& key, const Bytes& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// What the store holds: one entry per key and author.
class Model {
 public:
  // Replaces the row whatever the stamps say: a write stamped 1002 after one stamped 1005 leaves
  // 1002, so the last local write is what the reads are expected to show.
  void put(const Entry& e) { rows_[{e.key, e.author}] = e; }

  // The author's non-empty keys under the prefix, in key order.
  std::vector<Bytes> live_keys(const AuthorId& author, const Bytes& prefix) const {
    std::vector<Bytes> keys;
    for (const auto& [at, e] : rows_) {
      if (at.second == author && starts_with(at.first, prefix) && !e.empty()) keys.push_back(at.first);
    }
    return keys;
  }

  std::vector<Entry> prefix(const Bytes& p, const QueryOptions& o) const {
    std::vector<Entry> out;
    for (const auto& [at, e] : rows_) {
      if (starts_with(at.first, p) && (o.include_empty || !e.empty())) out.push_back(e);
    }
    // rows_ runs by key, then author, while query_prefix answers by author, then key. The sort has
    // to come before the limit, or the limit would keep the wrong rows.
    std::sort(out.begin(), out.end(),
              [](const Entry& x, const Entry& y) { return std::tie(x.author, x.key) < std::tie(y.author, y.key); });
    return limited(std::move(out), o);
  }

  // Per key the newest entry; on equal stamps the smaller author's.
  std::vector<Entry> latest(const Bytes& p, const QueryOptions& o) const {
    std::map<Bytes, Entry> newest;
    for (const auto& [at, e] : rows_) {  // by key, then author
      if (!starts_with(at.first, p)) continue;
      const auto [it, fresh] = newest.try_emplace(at.first, e);
      // The smaller author of a key is met first, so the strict comparison keeps it on a tie. With
      // stamps 1003, 1003, 1004 the second changes nothing and the third wins.
      if (!fresh && e.timestamp > it->second.timestamp) it->second = e;
    }
    std::vector<Entry> out;
    // Empty entries are dropped only after the newest is chosen. A deletion marker at 1005 thus
    // hides another author's value at 1002 instead of letting it show through.
    for (const auto& [key, e] : newest) {
      if (o.include_empty || !e.empty()) out.push_back(e);
    }
    return limited(std::move(out), o);
  }

 private:
  static std::vector<Entry> limited(std::vector<Entry> v, const QueryOptions& o) {
    if (o.limit && v.size() > *o.limit) v.resize(*o.limit);
    return v;
  }
  std::map<std::pair<Bytes, AuthorId>, Entry> rows_;
};

class Queries : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    StoreOptions options{.clock = clock};
    if (GetParam()) options.dir = scratch.path() / "docs";
    auto opened = Store::open(options);
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    authors = {*store->default_author(), store->create_author()->id(), store->create_author()->id()};
    doc.emplace(*store->create_namespace());
  }

  // The store's answers to every read, against the model's.
  void check_reads(const std::vector<Bytes>& keys) {
    // The empty prefix covers all rows and "zz" none. For the 0xff prefixes no upper bound of a
    // key range can be had by raising the last byte.
    const std::vector<Bytes> prefixes{{}, text("m"), text("m/a"), text("n"), {0xff}, {0xff, 0xff}, text("zz")};
    for (const Bytes& p : prefixes) {
      for (const bool empties : {false, true}) {
        for (const std::optional<std::size_t> limit :
             {std::optional<std::size_t>(), std::optional<std::size_t>(1), std::optional<std::size_t>(3)}) {
          const QueryOptions o{.limit = limit, .include_empty = empties};
          const std::string what = "prefix " + std::string(p.begin(), p.end()) + (empties ? ", empties" : "") +
                                   ", limit " + (limit ? std::to_string(*limit) : "none");
          EXPECT_EQ(*doc->query_prefix(p, o), model.prefix(p, o)) << what;
          EXPECT_EQ(*doc->query_latest_prefix(p, o), model.latest(p, o)) << what;
        }
      }
    }
    for (const Bytes& k : keys) {
      // The key serves as a prefix here, so "m" also brings back "m/a"; the search then picks the
      // exact key. Default options leave out deletion markers, which makes a deleted key expect
      // nullopt.
      const auto newest = model.latest(k, {});
      const auto it = std::find_if(newest.begin(), newest.end(), [&](const Entry& e) { return e.key == k; });
      EXPECT_EQ(*doc->query_latest_exact(k), it == newest.end() ? std::nullopt : std::optional<Entry>(*it))
          << std::string(k.begin(), k.end());
    }
  }

  // Members are destroyed in reverse order, so the document and the store go before the clock and
  // the folder they use.
  test_support::ScratchDir scratch{"tavric-docs"};
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  std::unique_ptr<Store> store;
  std::optional<Doc> doc;
  std::vector<AuthorId> authors;
  Model model;
};

TEST_P(Queries, AnswerAsAModelOfTheWrites) {
  const std::vector<Bytes> keys{{},          text("m"), text("m/a"),  text("m/ab"), text("m/b"),
                                text("n/a"), {0xff},    {0xff, 0xff}, {0xff, 0x00}};
  std::mt19937 rng(77);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int op = 0; op < 240; ++op) {
    const AuthorId& author = authors[pick(authors.size())];
    const Bytes& key = keys[pick(keys.size())];
    if (pick(5) == 0) {
      // Deletion marks the author's keys under the prefix, each with a stamp of its own.
      const auto doomed = model.live_keys(author, key);
      // One stamp is scripted per doomed key, in key order, and the same stamp goes into the
      // model. The later reads agree only if del stamps its markers in that order.
      for (const Bytes& k : doomed) {
        const std::uint64_t ts = 1000 + pick(6);
        clock->script(ts);
        model.put(Entry{doc->id(), author, k, empty_content_hash(), 0, ts});
      }
      ASSERT_EQ(*doc->del(author, key), doomed.size());
    } else {
      // Stamps fall in 1000 to 1005, so three authors on nine keys tie often and later writes
      // often carry older stamps.
      const std::uint64_t ts = 1000 + pick(6);
      const Bytes value = text("value " + std::to_string(op));
      clock->script(ts);
      const Entry want{doc->id(), author, key, content_hash_of(value), value.size(), ts};
      ASSERT_EQ(*doc->set(author, key, value), want);
      model.put(want);
    }
    // Checks after operations 39, 79 and so on up to 239, six times in all.
    if (op % 40 == 39) {
      check_reads(keys);
      // The checks only record failures, so the run stops here rather than repeat one mismatch at
      // each later check.
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, Queries, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OnDisk" : "InMemory"; });

}  // namespace
}  // namespace platform::docs
