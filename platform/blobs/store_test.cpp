#include "platform/blobs/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/blobs/outboard.h"
#include "platform/blobs/testing/random_bytes.h"
#include "platform/blobs/testing/scale.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::blobs {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::ByteView;
using test_support::ScratchDir;

using test_content::random_bytes;

std::unique_ptr<Store> open_store(const std::optional<fs::path>& dir) {
  auto store = Store::open({.dir = dir});
  EXPECT_TRUE(store) << store.error().message;
  return std::move(*store);
}

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each store semantic holds for both kinds of store.
class StoreKinds : public testing::TestWithParam<bool> {
 protected:
  ScratchDir scratch{"tavric-blobs"};
  std::optional<fs::path> dir = GetParam() ? std::optional(scratch.path() / "store") : std::nullopt;
  std::unique_ptr<Store> store = open_store(dir);
};

INSTANTIATE_TEST_SUITE_P(, StoreKinds, testing::Bool(),
                         [](const auto& info) { return info.param ? "persistent" : "in_memory"; });

TEST_P(StoreKinds, BatchAnswersEachHashInOrderAndStartsNoDownload) {
  const Bytes small = random_bytes(100, 1), big = random_bytes(3 * kGroupLen + 9, 2);
  const Hash h_small = *store->add_bytes(small);
  const Hash h_big = *store->add_bytes(big);
  EXPECT_EQ(h_big, crypto::blake3(big));
  const Hash missing = crypto::blake3(crypto::as_bytes("not here"));
  const Bytes partial_content = random_bytes(2 * kGroupLen, 3);
  const Hash partial = crypto::blake3(partial_content);
  ASSERT_TRUE(store->write_verified(partial, partial_content.size(), 0, ByteView(partial_content).first(kGroupLen)));

  const std::vector<Hash> asked{h_big, missing, partial, empty_hash(), h_small, h_big};
  auto answers = store->get_complete(asked);
  ASSERT_TRUE(answers) << answers.error().message;
  ASSERT_EQ(answers->size(), asked.size());
  EXPECT_EQ((*answers)[0], big);
  EXPECT_EQ((*answers)[1], std::nullopt);
  EXPECT_EQ((*answers)[2], std::nullopt);
  EXPECT_EQ((*answers)[3], Bytes{});
  EXPECT_EQ((*answers)[4], small);
  EXPECT_EQ((*answers)[5], big);

  // Nothing was queued for the missing blob, and the partial one is as it was.
  EXPECT_EQ(store->status(missing).error().code, ErrorCode::not_found);
  const auto st = store->status(partial);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DownloadStatus::downloading);
  EXPECT_EQ(st->local_bytes, kGroupLen);
  EXPECT_EQ(store->status(empty_hash())->status, DownloadStatus::complete);
}

TEST_P(StoreKinds, CollectionKeepsTaggedProtectedAndCollectedBlobsOnly) {
  const Bytes tagged = random_bytes(10, 1), protected_ = random_bytes(20, 2), loose = random_bytes(30, 3),
              member = random_bytes(kGroupLen + 1, 4);
  const Hash h_tagged = *store->add_bytes(tagged, "mine");
  const Hash h_protected = *store->add_bytes(protected_);
  const Hash h_loose = *store->add_bytes(loose);
  const std::vector<std::pair<std::string, ByteView>> files{{"a", member}, {"empty", {}}};
  const auto collection = store->add_collection(files);
  ASSERT_TRUE(collection) << collection.error().message;
  const Hash h_member = crypto::blake3(member);
  ASSERT_TRUE(store->set_download_status(crypto::blake3(crypto::as_bytes("queued")), DownloadStatus::queued));

  const auto tag = store->get_tag(collection_tag(*collection));
  ASSERT_TRUE(tag && *tag);
  EXPECT_EQ((*tag)->hash, *collection);
  EXPECT_TRUE((*tag)->collection);
  EXPECT_EQ(collection_tag(*collection).size(), 17u + 16u);

  const auto report = store->collect_garbage([&](const Hash& h) { return h == h_protected; });
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->removed, 2u);  // the loose blob and the queued download
  const std::vector<Hash> asked{h_tagged, h_protected, h_loose, h_member, *collection};
  const auto answers = *store->get_complete(asked);
  EXPECT_EQ(answers[0], tagged);
  EXPECT_EQ(answers[1], protected_);
  EXPECT_EQ(answers[2], std::nullopt);
  EXPECT_EQ(answers[3], member);
  const auto entries = decode_collection(*answers[4]);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<CollectionEntry>{{"a", h_member}, {"empty", empty_hash()}}));

  // Without its tag the collection and what it named go in the next pass.
  ASSERT_TRUE(store->delete_tag(collection_tag(*collection)));
  EXPECT_EQ(store->delete_tag(collection_tag(*collection)).error().code, ErrorCode::not_found);
  EXPECT_EQ(store->collect_garbage()->removed, 3u);  // the protected one too, now unprotected
  EXPECT_EQ((*store->get_complete(asked))[0], tagged);
  if (dir) EXPECT_EQ(files_in(*dir / "data"), 1u);
}

TEST_P(StoreKinds, ReAddingStoresOnce) {
  const Bytes content = random_bytes(5 * kGroupLen, 5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->add_bytes(content));
  ASSERT_TRUE(store->add_bytes({}));
  if (dir) {
    EXPECT_EQ(files_in(*dir / "data"), 2u);  // the content and its outboard; the empty blob needs neither
    EXPECT_EQ(files_in(*dir / "temp"), 0u);
  }
  EXPECT_EQ(store->collect_garbage()->removed, 1u);
}

TEST_P(StoreKinds, ProvenPrefixesBecomeCompleteOnlyWhenTheWholeHashesRight) {
  const Bytes content = random_bytes(3 * kGroupLen + 17, 6);
  const Hash hash = crypto::blake3(content);
  const ByteView all(content);
  ASSERT_TRUE(store->set_download_status(hash, DownloadStatus::queued));
  EXPECT_EQ(store->status(hash)->status, DownloadStatus::queued);
  ASSERT_TRUE(store->write_verified(hash, content.size(), 0, all.first(kGroupLen)));
  // A gap or an overlap is refused and loses nothing.
  EXPECT_EQ(store->write_verified(hash, content.size(), 2 * kGroupLen, all.subspan(2 * kGroupLen)).error().code,
            ErrorCode::invalid_input);
  EXPECT_EQ(store->status(hash)->local_bytes, kGroupLen);
  const auto done = store->write_verified(hash, content.size(), kGroupLen, all.subspan(kGroupLen));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->status, DownloadStatus::complete);
  EXPECT_EQ((*store->get_complete({&hash, 1}))[0], content);
  EXPECT_EQ(store->set_download_status(hash, DownloadStatus::no_provider), Result<void>{});
  EXPECT_EQ(store->status(hash)->status, DownloadStatus::complete);

  // Bytes that were never proven (a caller's fault) do not become a blob.
  const Hash other = crypto::blake3(crypto::as_bytes("other"));
  ASSERT_TRUE(store->write_verified(other, 2 * kGroupLen, 0, all.first(kGroupLen)));
  const auto wrong = store->write_verified(other, 2 * kGroupLen, kGroupLen, all.subspan(kGroupLen, kGroupLen));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::corrupt);
  EXPECT_EQ((*store->get_complete({&other, 1}))[0], std::nullopt);
  ASSERT_TRUE(store->status(other));
  EXPECT_EQ(store->status(other)->local_bytes, 0u);
}

// Many blobs' states in one call agree with asking one by one: complete,
// partly here, queued, unknown and the empty blob, repeats included.
TEST_P(StoreKinds, StatusesOfManyBlobsAnswerEachInOrder) {
  const Bytes whole = random_bytes(2 * kGroupLen + 3, 30), partial = random_bytes(3 * kGroupLen, 31);
  const Hash h_whole = *store->add_bytes(whole);
  const Hash h_partial = crypto::blake3(partial);
  ASSERT_TRUE(store->write_verified(h_partial, partial.size(), 0, ByteView(partial).first(kGroupLen)));
  const Hash h_queued = crypto::blake3(crypto::as_bytes("queued"));
  ASSERT_TRUE(store->set_download_status(h_queued, DownloadStatus::queued));
  const Hash h_unknown = crypto::blake3(crypto::as_bytes("never heard of"));
  const std::vector<Hash> asked{h_unknown, h_partial, empty_hash(), h_whole, h_queued, h_partial};
  const std::vector<std::optional<BlobStatus>> want{
      std::nullopt,
      BlobStatus{DownloadStatus::downloading, kGroupLen, partial.size()},
      BlobStatus{DownloadStatus::complete, 0, 0},
      BlobStatus{DownloadStatus::complete, whole.size(), whole.size()},
      BlobStatus{DownloadStatus::queued, 0, std::nullopt},
      BlobStatus{DownloadStatus::downloading, kGroupLen, partial.size()},
  };
  const auto got = store->statuses(asked);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, want);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto one = store->status(asked[i]);
    EXPECT_EQ(one ? std::optional(*one) : std::nullopt, want[i]) << i;
  }
  EXPECT_EQ(store->statuses({})->size(), 0u);
}

// Groups handed in with the values a receiver proved them against complete
// the blob from those values; values that do not make the hash leave the
// content to decide, so only right content becomes complete.
TEST_P(StoreKinds, ProvenGroupValuesCompleteABlobOnlyWhenTheyMakeItsHash) {
  const Bytes content = random_bytes(5 * kGroupLen + 11, 40);
  const Outboard ob = make_outboard(content);
  const ByteView all(content);
  const std::vector<ChainingValue> values = ob.groups;
  std::vector<ChainingValue> wrong = values;
  wrong[2][0] ^= 1;
  const Bytes other = random_bytes(content.size(), 41);
  const struct {
    const char* name;
    ByteView bytes;
    const std::vector<ChainingValue>* values;
    bool complete;
  } cases[] = {
      {"right values", all, &values, true},
      {"a wrong value, right content", all, &wrong, true},
      {"a wrong value, wrong content", ByteView(other), &wrong, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const ChainingValue> v(*c.values);
    ASSERT_TRUE(store->write_proven(ob.hash, content.size(), 0, c.bytes.first(3 * kGroupLen), v.first(3)));
    const auto done =
        store->write_proven(ob.hash, content.size(), 3 * kGroupLen, c.bytes.subspan(3 * kGroupLen), v.subspan(3));
    EXPECT_EQ(done.has_value(), c.complete);
    EXPECT_EQ((*store->get_complete({&ob.hash, 1}))[0].has_value(), c.complete);
    if (!c.complete) continue;
    EXPECT_EQ((*store->get_complete({&ob.hash, 1}))[0], content);
    const auto source = store->open_blob(ob.hash);
    ASSERT_TRUE(source && *source);
    EXPECT_EQ((**source).outboard.groups, ob.groups);
    EXPECT_EQ(store->collect_garbage()->removed, 1u);  // gone again for the next case
  }
  // A blob of one group is proven by its hash.
  const Bytes small = random_bytes(700, 42);
  const Hash h = crypto::blake3(small);
  const std::vector<ChainingValue> root{h};
  EXPECT_TRUE(store->write_proven(h, small.size(), 0, small, root));
  EXPECT_EQ((*store->get_complete({&h, 1}))[0], small);
}

TEST(PersistentStore, ReopensWithItsBlobsTagsAndPrefixesOwnerOnly) {
  ScratchDir scratch("tavric-blobs");
  const fs::path dir = scratch.path() / "store";
  const Bytes content = random_bytes(2 * kGroupLen + 1, 7), prefix_of = random_bytes(4 * kGroupLen, 8);
  const Hash partial = crypto::blake3(prefix_of);
  Hash hash{};
  {
    auto store = open_store(dir);
    hash = *store->add_bytes(content, "keep");
    ASSERT_TRUE(store->write_verified(partial, prefix_of.size(), 0, ByteView(prefix_of).first(kGroupLen)));
  }
  auto store = open_store(dir);
  EXPECT_EQ((*store->get_complete({&hash, 1}))[0], content);
  EXPECT_EQ(store->get_tag("keep")->value().hash, hash);
  EXPECT_EQ(store->status(partial)->local_bytes, kGroupLen);
  ASSERT_TRUE(store->write_verified(partial, prefix_of.size(), kGroupLen, ByteView(prefix_of).subspan(kGroupLen)));
  EXPECT_EQ((*store->get_complete({&partial, 1}))[0], prefix_of);

  for (const char* d : {"", "data", "temp"}) EXPECT_EQ(mode_of(dir / d), 0700u) << d;
  for (const char* f : {"blobs.db", "blobs.db-wal", "blobs.db-shm"}) {
    if (fs::exists(dir / f)) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
  for (const auto& e : fs::directory_iterator(dir / "data")) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
}

// What a crash leaves half done is cleared on opening, and nothing else.
TEST(PersistentStore, OpeningClearsWhatACrashLeft) {
  ScratchDir scratch("tavric-blobs");
  const fs::path dir = scratch.path() / "store";
  const Bytes content = random_bytes(100, 9), prefix_of = random_bytes(3 * kGroupLen, 10);
  const Hash partial = crypto::blake3(prefix_of);
  Hash kept{};
  {
    auto store = open_store(dir);
    kept = *store->add_bytes(content);
    ASSERT_TRUE(store->write_verified(partial, prefix_of.size(), 0, ByteView(prefix_of).first(kGroupLen)));
  }
  const Hash renamed_only = crypto::blake3(crypto::as_bytes("renamed, row never written"));
  const auto write = [](const fs::path& p, std::string_view text) {
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write(dir / "temp" / (to_hex(kept) + ".1.2.new"), "half written");
  write(dir / "data" / to_hex(renamed_only), "renamed, row never written");
  // A prefix longer than its row says: the tail was written but never counted.
  std::filesystem::resize_file(dir / "temp" / (to_hex(partial) + ".partial"), kGroupLen + 500);

  auto store = open_store(dir);
  EXPECT_EQ(files_in(dir / "temp"), 1u);
  EXPECT_EQ(fs::file_size(dir / "temp" / (to_hex(partial) + ".partial")), kGroupLen);
  EXPECT_FALSE(fs::exists(dir / "data" / to_hex(renamed_only)));
  EXPECT_EQ((*store->get_complete({&kept, 1}))[0], content);
  EXPECT_EQ(store->status(renamed_only).error().code, ErrorCode::not_found);
}

// A large blob is written and hashed a piece at a time: its hash is the
// same as when it is added whole in memory (and b3sum's), its outboard serves
// any range, and it is all there after reopening with nothing left in temp/.
TEST(PersistentStore, ALargeBlobHashedAsItIsWrittenIsTheSameBlob) {
  ScratchDir scratch("tavric-blobs");
  const fs::path dir = scratch.path() / "store";
  const Bytes content = random_bytes((std::size_t{8} << 20) * 2 + 12345, 41);
  const Hash expected = *(*Store::open({}))->add_bytes(content);
  {
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->add_bytes(content), expected);
    EXPECT_EQ(files_in(dir / "temp"), 0u);
  }
  if (test_support::tool_available("b3sum")) {
    const auto r = test_support::run_command({"b3sum", "--no-names", (dir / "data" / to_hex(expected)).string()});
    EXPECT_EQ(r.out, to_hex(expected) + "\n");
  }
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store->get_complete({&expected, 1}))[0], content);
  auto source = *store->open_blob(expected);
  ASSERT_TRUE(source);
  const ByteRange range{(std::size_t{8} << 20) - 100, 3 * kGroupLen};
  const Bytes answer = encode_range(source->outboard, range, content);
  RangeDecoder decoder(expected, range, content.size());
  Bytes got;
  ASSERT_TRUE(
      decoder.feed(answer, [&](std::uint64_t, ByteView group) { got.insert(got.end(), group.begin(), group.end()); }));
  EXPECT_TRUE(decoder.finish());
  EXPECT_FALSE(got.empty());
}

// A child adding a 256 MiB blob and a collection, over and over, is killed
// at random points; after reopening every blob is complete and right or not
// there at all, and temp/ holds nothing.
TEST(PersistentStore, KilledWritersLeaveOnlyCompleteBlobs) {
  ScratchDir scratch("tavric-blobs");
  const fs::path dir = scratch.path() / "store";
  std::mt19937 rng(11);
  // Twenty children each hashing and fsyncing it: under the sanitizers a
  // little over a thirty-second of it, still many groups and many writes,
  // and large enough to be written and hashed in pieces as the full size is.
  const Bytes big_base = random_bytes(256 * test_scale::kMiB / (test_scale::kCut == 1 ? 1 : 32) + 4097, 12);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const auto forked = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      auto opened = Store::open({.dir = dir});
      if (!opened) ::_exit(2);
      Bytes big = big_base;
      for (std::uint64_t i = 0;; ++i) {
        // A new blob each round: its first bytes name the run and round.
        const std::uint64_t mark = (static_cast<std::uint64_t>(run) << 32) | i;
        std::memcpy(big.data(), &mark, sizeof mark);
        const std::vector<std::pair<std::string, ByteView>> files{{"head", ByteView(big).first(1000 + i)},
                                                                  {"one", ByteView(big).first(1)}};
        (void)(*opened)->add_bytes(big);
        (void)(*opened)->add_collection(files);
        const char tick = 1;
        (void)!::write(progress[1], &tick, 1);
      }
    }
    ::close(progress[1]);
    // Kill once the child has done a round or two, then somewhere in the
    // next: the pause, up to one round's time, only picks the point.
    char tick = 0;
    const bool first = ::read(progress[0], &tick, 1) == 1;
    const auto round_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - forked);
    const int rounds = first ? static_cast<int>(rng() % 2) : 0;
    for (int i = 0; i < rounds && ::read(progress[0], &tick, 1) == 1;) ++i;
    ::usleep(static_cast<useconds_t>(rng() % static_cast<std::uint64_t>(std::max<std::int64_t>(round_us.count(), 1))));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    EXPECT_TRUE(first) << "the child ended before its first round";

    auto store = open_store(dir);
    ASSERT_TRUE(store);
    // temp/ keeps nothing; data/ only what complete rows name, each right.
    EXPECT_EQ(files_in(dir / "temp"), 0u);
    std::vector<Hash> hashes;
    for (const auto& e : fs::directory_iterator(dir / "data")) {
      const std::string name = e.path().filename().string();
      if (name.size() == 64) hashes.push_back(*hash_from_hex(name));
    }
    const auto answers = *store->get_complete(hashes);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      ASSERT_TRUE(answers[i]) << to_hex(hashes[i]);
      EXPECT_EQ(crypto::blake3(*answers[i]), hashes[i]);
    }
    const auto tags = store->list_tags();
    ASSERT_TRUE(tags);
    for (const auto& t : *tags) {
      EXPECT_TRUE((*store->get_complete({&t.hash, 1}))[0]) << t.name;
    }
    // The big blobs are untagged: a pass keeps the folder small for the next run.
    EXPECT_TRUE(store->collect_garbage());
    store.reset();
    if (test_support::tool_available("sqlite3")) {
      const auto r = test_support::run_command({"sqlite3", (dir / "blobs.db").string(), "PRAGMA integrity_check"});
      EXPECT_EQ(r.out, "ok\n") << r.err;
    }
  }
}

TEST(Store, ManyThreadsAddTagReadAndCollectAtOnce) {
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    ScratchDir scratch("tavric-blobs");
    auto store = open_store(persistent ? std::optional(scratch.path() / "s") : std::nullopt);
    // 10,000 rounds in all (an eighth under the sanitizers).
    constexpr int kThreads = 8, kRounds = static_cast<int>(10'000 / kThreads / test_scale::kCut);
    const Bytes shared = random_bytes(kGroupLen + 3, 99);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    std::atomic<int> bad{0};
    std::vector<std::vector<Hash>> added(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const Bytes own = random_bytes(50 + static_cast<std::size_t>(r),
                                         (static_cast<std::uint64_t>(t) * 1000) + static_cast<std::uint64_t>(r));
          const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(r % 5);
          const auto tagged = store->add_bytes(own, tag);
          const auto loose = store->add_bytes(shared);
          if (!tagged || !loose) ++bad;
          if (tagged) added[static_cast<std::size_t>(t)].push_back(*tagged);
          const std::vector<Hash> asked{*tagged, *loose};
          const auto answers = store->get_complete(asked);
          // The tagged blob is there; the shared one may have been collected,
          // but what is answered is whole.
          if (!answers || (*answers)[0] != own) ++bad;
          if (answers && (*answers)[1] && *(*answers)[1] != shared) ++bad;
          if (r % 10 == t % 10 && !store->collect_garbage()) ++bad;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // Every tag's blob survived every collection.
    const auto tags = *store->list_tags();
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(kThreads * 5));
    for (const auto& t : tags) EXPECT_TRUE((*store->get_complete({&t.hash, 1}))[0]) << t.name;
    if (!persistent) continue;
    // Each blob still here is stored once: its content and, past one group,
    // its outboard; nothing else in data/, nothing left in temp/.
    std::vector<Hash> all{crypto::blake3(shared)};
    for (const auto& own : added) all.insert(all.end(), own.begin(), own.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const auto here = *store->get_complete(all);
    std::size_t files = 0;
    for (const auto& content : here) {
      if (content) files += content->size() > kGroupLen ? 2 : 1;
    }
    EXPECT_EQ(files_in(scratch.path() / "s" / "data"), files);
    EXPECT_EQ(files_in(scratch.path() / "s" / "temp"), 0u);
  }
}

TEST(Store, CollectsAtItsIntervalUntilStopped) {
  auto store = open_store(std::nullopt);
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([&]() -> runtime::Task<void> {
    using namespace std::chrono_literals;
    runtime::CancellationToken stop;
    const Hash kept = *store->add_bytes(crypto::as_bytes("kept"));
    auto task = runtime::spawn(store->run_collection(
        60s, [&](const Hash& h) { return h == kept; }, stop));
    const Hash first = *store->add_bytes(crypto::as_bytes("first"));
    co_await runtime::sleep(59s);
    EXPECT_TRUE((*store->get_complete({&first, 1}))[0]);
    co_await runtime::sleep(2s);
    EXPECT_FALSE((*store->get_complete({&first, 1}))[0]);
    EXPECT_TRUE((*store->get_complete({&kept, 1}))[0]);
    stop.cancel();
    (void)co_await task;
    const Hash later = *store->add_bytes(crypto::as_bytes("later"));
    co_await runtime::sleep(600s);
    EXPECT_TRUE((*store->get_complete({&later, 1}))[0]);
  }());
}

}  // namespace
}  // namespace platform::blobs
