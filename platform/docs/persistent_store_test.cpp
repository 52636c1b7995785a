// The store on disk: what survives a restart, the files' modes, and writers
// killed mid-batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include <condition_variable>
#include <thread>

#include "platform/docs/store.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::docs {
namespace {

namespace fs = std::filesystem;
using crypto::as_bytes;
using crypto::Bytes;
using test_support::ScratchDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::unique_ptr<Store> open_at(const fs::path& dir) {
  auto s = Store::open({.dir = dir});
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

TEST(PersistentStore, AnImportedSecretOpensTheSameNamespaceAfterARestart) {
  ScratchDir scratch("tavric-docs");
  const fs::path dir = scratch.path() / "docs";
  const Bytes secret_bytes(32, 9);
  const auto secret = *NamespaceSecret::from_bytes(secret_bytes);
  const Bytes node_secret(32, 77);
  const AuthorId node_author = Author::from_seed(node_secret)->id();
  {
    auto store = open_at(dir);
    ASSERT_TRUE(store->import_author(*Author::from_seed(node_secret)));
    ASSERT_TRUE(store->set_default_author(node_author));
    auto doc = *store->import_namespace(Capability::write(*NamespaceSecret::from_bytes(secret_bytes)));
    ASSERT_TRUE(doc.set(node_author, as_bytes("grants/1"), as_bytes("record")));
    ASSERT_TRUE(doc.set(node_author, as_bytes("grants/2"), as_bytes("revoked")));
    ASSERT_EQ(*doc.del(node_author, as_bytes("grants/2")), 1u);
  }
  auto store = open_at(dir);
  EXPECT_EQ(*store->default_author(), node_author);
  const auto listed = *store->list_namespaces();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], std::pair(secret.id(), CapabilityKind::write));
  auto doc = (*store->open_namespace(secret.id())).value();
  EXPECT_EQ(doc.capability(), CapabilityKind::write);
  const auto rows = *doc.query_prefix(as_bytes("grants/"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ((*doc.read_contents_if_complete(std::vector{rows[0].hash}))[0], std::nullopt)
      << "values live in the content store, which is in memory here";
  EXPECT_TRUE(*doc.entry_exists(node_author, as_bytes("grants/2")));
  EXPECT_TRUE(doc.set(node_author, as_bytes("grants/3"), as_bytes("new")));
  // Importing the secret again opens what is there.
  auto again = *store->import_namespace(Capability::write(secret));
  EXPECT_EQ(again.query_prefix({})->size(), 2u);
}

TEST(PersistentStore, TheDefaultAuthorAndTheDatabaseAreOwnerOnly) {
  ScratchDir scratch("tavric-docs");
  const fs::path dir = scratch.path() / "docs";
  AuthorId first;
  {
    auto store = open_at(dir);
    first = *store->default_author();
    ASSERT_TRUE(store->create_namespace());
  }
  for (const char* f : {"docs.db", "default-author"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  EXPECT_EQ(mode_of(dir), 0700u);
  // Loosened by someone else: opening hardens them again.
  ::chmod((dir / "default-author").c_str(), 0644);
  ::chmod((dir / "docs.db").c_str(), 0664);
  ::chmod(dir.c_str(), 0755);
  auto store = open_at(dir);
  EXPECT_EQ(*store->default_author(), first);  // a fresh default author is made once only
  for (const char* f : {"docs.db", "docs.db-wal", "default-author"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(test_support::read_file(dir / "default-author"), first.to_hex());

  // A default author the database does not hold is refused, and changes nothing.
  EXPECT_EQ(store->set_default_author(Author::generate()->id()).error().code, ErrorCode::unknown_author);
  EXPECT_EQ(*store->default_author(), first);
}

TEST(PersistentStore, ARecordNamingAnUnknownAuthorFailsTheOpen) {
  ScratchDir scratch("tavric-docs");
  const fs::path dir = scratch.path() / "docs";
  { ASSERT_TRUE(open_at(dir)); }
  scratch.write("docs/default-author", Author::generate()->id().to_hex());
  const auto s = Store::open({.dir = dir});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ErrorCode::io);
}

// A clock whose `now` blocks until the test lets it go.
class GatedClock : public Clock {
 public:
  std::expected<std::uint64_t, std::string> now() override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return ++last_;
  }
  bool observe(std::uint64_t) override { return true; }
  std::uint64_t max_future_shift() const override { return 1'000'000; }

  void wait_until_waiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, open_ = false;
  std::uint64_t last_ = 1'000'000;
};

// The clock's `now` may block (a hybrid logical clock waiting out its drift);
// it does so on the writer thread alone, and readers go on meanwhile.
TEST(PersistentStore, ABlockingClockHoldsUpWritesNotReads) {
  for (const bool persistent : {true, false}) {
    SCOPED_TRACE(persistent);
    ScratchDir scratch("tavric-docs");
    auto clock = std::make_shared<GatedClock>();
    StoreOptions options{.clock = clock};
    if (persistent) options.dir = scratch.path() / "docs";
    auto store = std::move(*Store::open(options));
    auto doc = *store->create_namespace();
    const AuthorId me = *store->default_author();
    std::thread writer([&] { EXPECT_TRUE(doc.set(me, as_bytes("k"), as_bytes("v"))); });
    clock->wait_until_waiting();
    EXPECT_TRUE(doc.query_prefix({})->empty());
    EXPECT_EQ(*doc.query_latest_exact(as_bytes("k")), std::nullopt);
    clock->open();
    writer.join();
    EXPECT_EQ(doc.query_prefix({})->size(), 1u);
  }
}

// Every batch under `prefix` is there whole, and every confirmed batch in
// [from, to) is there.
void check_whole_batches(Doc& doc, const std::string& prefix, const std::set<std::uint32_t>& confirmed,
                         std::uint32_t from, std::uint32_t to, int batch_size) {
  std::map<std::string, int> per_batch;
  const auto rows = doc.query_prefix(as_bytes(prefix));
  ASSERT_TRUE(rows);
  for (const auto& e : *rows) {
    per_batch[std::string(e.key.begin(), e.key.begin() + 9)]++;
  }
  for (const auto& [batch, count] : per_batch) EXPECT_EQ(count, batch_size) << batch;
  for (auto b = confirmed.lower_bound(from); b != confirmed.end() && *b < to; ++b) {
    EXPECT_TRUE(per_batch.contains(fmt::format("b{:08}", *b))) << *b;
  }
}

// A child writing durable batches of 100 entries is killed at random points;
// after reopening every batch whose write returned is there whole, and no
// batch is there in part.
TEST(PersistentStore, KilledWritersLeaveWholeBatchesOnly) {
  ScratchDir scratch("tavric-docs");
  const fs::path dir = scratch.path() / "docs";
  const Bytes secret_bytes(32, 3);
  const NamespaceId ns = NamespaceSecret::from_bytes(secret_bytes)->id();
  constexpr int kRuns = 200, kBatch = 100;
  std::mt19937 rng(21);
  std::set<std::uint32_t> confirmed;  // batches whose durable write returned, over all runs
  std::uint32_t next_batch = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const std::uint32_t first = next_batch;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      auto store = Store::open({.dir = dir});
      if (!store) ::_exit(2);
      auto doc = (*store)->import_namespace(Capability::write(*NamespaceSecret::from_bytes(secret_bytes)));
      const auto author = (*store)->default_author();
      if (!doc || !author) ::_exit(3);
      for (std::uint32_t batch = first;; ++batch) {
        std::vector<KeyValue> items;
        for (int i = 0; i < kBatch; ++i) {
          const std::string key = fmt::format("b{:08}/{:03}", batch, i);
          items.push_back({Bytes(key.begin(), key.end()), Bytes(40 + i, static_cast<std::uint8_t>(batch))});
        }
        if (!doc->set_durable_batch(*author, items)) ::_exit(4);
        (void)!::write(progress[1], &batch, sizeof batch);
      }
    }
    ::close(progress[1]);
    // Kill after some batches (none, in some runs), at a random point of the next.
    const int rounds = static_cast<int>(rng() % 3);
    std::uint32_t done = 0;
    for (int i = 0; i < rounds && ::read(progress[0], &done, sizeof done) == sizeof done; ++i) confirmed.insert(done);
    ::usleep(static_cast<useconds_t>(rng() % 20'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    while (::read(progress[0], &done, sizeof done) == sizeof done) confirmed.insert(done);
    ::close(progress[0]);

    auto store = open_at(dir);
    ASSERT_TRUE(store);
    auto doc = (*store->open_namespace(ns));
    if (!doc) {
      ASSERT_TRUE(confirmed.empty());
      continue;
    }
    // This run's batches (its range of 1,000 numbers) each run; the whole
    // store, every run's batches, every 25 runs and at the end: reading all
    // of it after every kill made the test quadratic in the rows written.
    const bool whole = run % 25 == 0 || run == kRuns - 1;
    ASSERT_NO_FATAL_FAILURE(check_whole_batches(*doc, whole ? "b" : fmt::format("b{:05}", first / 1000), confirmed,
                                                whole ? 0 : first, whole ? UINT32_MAX : first + 1000, kBatch));
    next_batch = first + 1000;
    if (run % 25 == 0 && test_support::tool_available("sqlite3")) {
      const auto r = test_support::run_command({"sqlite3", (dir / "docs.db").string(), "PRAGMA integrity_check"});
      EXPECT_EQ(r.out, "ok\n") << r.err;
    }
  }
  EXPECT_GT(confirmed.size(), 50u) << "the runs hardly got anywhere";
  if (test_support::tool_available("sqlite3")) {
    const auto r = test_support::run_command({"sqlite3", (dir / "docs.db").string(), "PRAGMA integrity_check"});
    EXPECT_EQ(r.out, "ok\n") << r.err;
  }
}

}  // namespace
}  // namespace platform::docs
