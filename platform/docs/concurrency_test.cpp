// Many writers and readers on one store at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/docs/store.h"
#include "tests/support/scratch_dir.h"

namespace platform::docs {
namespace {

using crypto::as_bytes;
using crypto::Bytes;

// 8 writers over 3 authors and 2 namespaces, sets and durable batches, while
// readers query: the final state is the replay of every write in the order
// of its stamp (the writer thread stamps in commit order), and no reader ever
// sees part of a batch.
TEST(ConcurrentStore, FinalStateIsTheReplayOfTheWritesAndReadersSeeWholeBatches) {
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    test_support::ScratchDir scratch("tavric-docs");
    StoreOptions options;
    if (persistent) options.dir = scratch.path() / "docs";
    auto store = std::move(*Store::open(options));
    const std::vector<Doc> docs{*store->create_namespace(), *store->create_namespace()};
    const std::vector<AuthorId> authors{*store->default_author(), store->create_author()->id(),
                                        store->create_author()->id()};
    constexpr int kWriters = 8, kRounds = 30, kBatch = 10;

    std::mutex log_mutex;
    std::vector<Entry> written;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, failures{0}, reads{0};

    std::vector<std::thread> readers;
    readers.reserve(3);
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        Doc doc = docs[static_cast<std::size_t>(r) % docs.size()];
        while (writing.load() || reads.load() < 6) {
          const auto rows = doc.query_prefix(as_bytes("batch/"));
          if (!rows) {
            ++failures;
            return;
          }
          std::map<std::string, int> per_batch;
          for (const auto& e : *rows) per_batch[std::string(e.key.begin(), e.key.end() - 3)]++;
          for (const auto& [b, n] : per_batch) torn += n != kBatch;
          ++reads;
        }
      });
    }
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        Doc doc = docs[static_cast<std::size_t>(w) % docs.size()];
        const AuthorId author = authors[static_cast<std::size_t>(w) % authors.size()];
        for (int round = 0; round < kRounds; ++round) {
          std::vector<Entry> mine;
          if (round % 3 == 0) {
            std::vector<KeyValue> items;
            for (int i = 0; i < kBatch; ++i) {
              const std::string key = fmt::format("batch/{}-{}/{:02}", w, round, i);
              items.push_back({Bytes(key.begin(), key.end()), Bytes(3, static_cast<std::uint8_t>(i))});
            }
            auto r = doc.set_durable_batch(author, items);
            if (r) mine = std::move(*r);
          } else {
            // Shared keys, so writers overwrite each other.
            const std::string key = fmt::format("shared/{}", round % 4);
            const std::string value = fmt::format("{}-{}", w, round);
            auto r = doc.set(author, as_bytes(key), as_bytes(value));
            if (r) mine.push_back(std::move(*r));
          }
          if (mine.empty()) ++failures;
          std::lock_guard lock(log_mutex);
          written.insert(written.end(), mine.begin(), mine.end());
        }
      });
    }
    for (auto& t : writers) t.join();
    writing = false;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);

    std::sort(written.begin(), written.end(), [](const Entry& x, const Entry& y) { return x.timestamp < y.timestamp; });
    std::map<std::tuple<NamespaceId, AuthorId, Bytes>, Entry> replay;
    for (const auto& e : written) replay[{e.namespace_id, e.author, e.key}] = e;
    std::size_t held = 0;
    for (const auto& doc : docs) {
      auto d = doc;
      const auto rows = d.query_prefix({}, {.include_empty = true});
      ASSERT_TRUE(rows);
      held += rows->size();
      for (const auto& e : *rows) {
        const auto it = replay.find({e.namespace_id, e.author, e.key});
        ASSERT_NE(it, replay.end());
        EXPECT_EQ(it->second, e);
      }
    }
    EXPECT_EQ(held, replay.size());
  }
}

}  // namespace
}  // namespace platform::docs
