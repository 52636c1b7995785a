/*
 * Drives the per-shape read statistics in two ways: directly, with instants the tests make up, and
 * through a whole engine. The direct tests claim a slot for a shape, make a probe for that slot,
 * finish it with an end time and row counts, and read the slot's atomics. The engine tests hand a
 * shared table in through `Installed`, run GETs inside the virtual-time runtime, and then scan the
 * slots whose key is not 0.
 */
#include "velid-webdata/odata/shape_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/testing/engine_catalog.h"
#include "velid-webdata/odata/testing/in_runtime.h"

namespace velid_webdata_odata::shape_stats {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The callback counts its calls in `asked`, so the second claim of 42 shows that a known shape is
// found without building its text again. Later claims pass `{}` for the text, the winning claim of
// shape 0 among them, so a slot can be won with no text to ask for.
TEST(ShapeStatsTest, AShapeKeepsItsSlotAndAFullTableGivesNone) {
  ShapeStats stats(2);
  int asked = 0;
  const auto text = [&] {
    ++asked;
    return std::string("(scan Items@virtual)");
  };
  const std::uint32_t a = stats.claim(42, "Items", text);
  ASSERT_NE(a, kNoSlot);
  EXPECT_EQ(stats.claim(42, "Items", text), a);
  EXPECT_EQ(asked, 1) << "the shape text is asked once, by the claim that wins the slot";
  ASSERT_NE(stats.slot(a).record(), nullptr);
  EXPECT_EQ(stats.slot(a).record()->set, "Items");
  EXPECT_EQ(stats.slot(a).record()->text, "(scan Items@virtual)");
  // 0 marks an empty slot, so shapes 0 and 1 share one.
  const std::uint32_t zero = stats.claim(0, "Lines", {});
  ASSERT_NE(zero, kNoSlot);
  EXPECT_EQ(stats.claim(1, "Lines", {}), zero);
  EXPECT_EQ(stats.used(), 2U);
  // The capacity is taken: a new shape gets no slot, the known ones still do.
  EXPECT_EQ(stats.claim(7, "Items", {}), kNoSlot);
  EXPECT_EQ(stats.claim(42, "Items", {}), a);
  EXPECT_EQ(stats.used(), 2U);
}

TEST(ShapeStatsTest, ConcurrentClaimsOfANewShapeAgreeOnOneSlot) {
  ShapeStats stats(64);
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their claims of the same sixteen
  // shapes overlap.
  std::latch go(kThreads);
  // One cell per thread and shape: thread 2 writes shape 3 to cell 2 * 16 + 3 = 35. No two threads
  // share a cell, so the vector needs no lock, and the joins come before the checks read it.
  std::vector<std::uint32_t> got(std::size_t{kThreads} * 16, kNoSlot);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int s = 0; s < 16; ++s)
        got[t * 16 + s] = stats.claim(1000 + s * 64, "Items", {});  // colliding start indices
    });
  }
  for (auto& th : threads) th.join();
  for (int s = 0; s < 16; ++s) {
    std::set<std::uint32_t> slots;
    for (int t = 0; t < kThreads; ++t) slots.insert(got[t * 16 + s]);
    EXPECT_EQ(slots.size(), 1U) << "shape " << s;
    // Eight threads agreeing on kNoSlot would also leave a set of one, so the slot itself is
    // checked too.
    EXPECT_NE(*slots.begin(), kNoSlot);
  }
  // The table has room for 64, so a race that took two slots for one shape would show here as more
  // than 16.
  EXPECT_EQ(stats.used(), 16U);
}

TEST(ShapeStatsTest, AProbeAddsItsTimesToTheirBucketsAndItsRows) {
  const auto stats = std::make_shared<ShapeStats>(4);
  const std::uint32_t slot = stats->claim(9, "Items", {});
  const Instant t0{};
  EXPECT_FALSE(read_probe_at(t0, stats, t0, t0, false, slot)) << "a shape not looked up is not probed";
  EXPECT_FALSE(read_probe_at(t0, nullptr, t0, t0, true, slot));
  EXPECT_FALSE(read_probe_at(t0, stats, std::nullopt, t0, true, slot));

  // 2 ms to plan (the bound is inclusive), 0.5 ms waiting, 7 s streaming.
  const Instant planned = t0 + milliseconds(2);
  const Instant probed = planned + microseconds(500);
  // The first argument is the moment the probe is made: t0 to `planned` is preparation, `planned`
  // to `probed` is waiting, and `probed` to the finish is streaming.
  auto probe = read_probe_at(probed, stats, t0, planned, true, slot);
  ASSERT_TRUE(probe);
  probe->finish_at(probed + std::chrono::seconds(7), 3, 2);
  const Slot& s = stats->slot(slot);
  EXPECT_EQ(s.reads.load(), 1U);
  EXPECT_EQ(s.rows_seen.load(), 3U);
  EXPECT_EQ(s.rows_written.load(), 2U);
  EXPECT_EQ(s.preparation.buckets[1].load(), 1U);
  EXPECT_EQ(s.waiting.buckets[0].load(), 1U);
  EXPECT_EQ(s.streaming.buckets[9].load(), 1U);
  EXPECT_EQ(s.streaming.sum_ns.load(), 7'000'000'000U);
  EXPECT_EQ(s.preparation.sum_ns.load(), 2'000'000U);

  // A body that ends before its probe was made (a clock that went back) streamed for 0.
  auto skewed = read_probe_at(probed, stats, t0, planned, true, slot);
  // `planned` lies 500 us before `probed`; the negative span counts as 0, so it lands in bucket 0
  // and leaves the sum at 7 s.
  skewed->finish_at(planned, 1, 1);
  EXPECT_EQ(s.streaming.buckets[0].load(), 1U);
  EXPECT_EQ(s.streaming.sum_ns.load(), 7'000'000'000U);

  // A read whose shape got no slot counts in the extra slot.
  read_probe_at(probed, stats, t0, planned, true, kNoSlot)->finish_at(probed, 4, 4);
  EXPECT_EQ(stats->extra().reads.load(), 1U);
  EXPECT_EQ(stats->extra().rows_seen.load(), 4U);
  EXPECT_EQ(s.reads.load(), 2U);
}

// Through the engine: each read of a shape counts in its slot, a paged body
// having seen the row past its page but written only the page.
TEST(ShapeStatsTest, AnEngineCountsTheReadsOfEachShape) {
  const auto stats = std::make_shared<ShapeStats>(16);
  engine::Installed installed;
  // The test keeps its own share of the table, so it can still read the counts after `installed`
  // has been moved into the engine.
  installed.shape_stats = stats;
  engine::ServiceConfig config = engine::ServiceConfig::make("tavric");
  config.page_size = 2;
  const auto catalog = engine::engine_test::test_catalog();
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(velid_webdata_ir::source::BackendId{engine::engine_test::kBackend},
                       engine::engine_test::test_source(catalog));
  auto engine = engine::Engine::try_new(std::move(config), catalog, std::move(backends), std::move(installed));
  ASSERT_TRUE(engine) << engine.error().to_string();
  testing::in_runtime([&] {
    for (int i = 0; i < 2; ++i) ASSERT_EQ((*engine)->get("/Items?$select=Code").status, 200);
    ASSERT_EQ((*engine)->get("/Items?$select=Title&$top=1").status, 200);
  });
  ASSERT_EQ(stats->used(), 2U);
  std::uint64_t reads = 0;
  bool paged = false;
  // `used` gives a number and not the indices, so the scan tries 64 of them and skips the empty
  // slots.
  for (std::uint32_t i = 0; i < 64; ++i) {
    const Slot& s = stats->slot(i);
    if (s.key.load() == 0) continue;
    reads += s.reads.load();
    ASSERT_NE(s.record(), nullptr);
    EXPECT_EQ(s.record()->set, "Items");
    EXPECT_FALSE(s.record()->text.empty());
    // Only the Code shape is read twice, so a count of 2 identifies it without knowing its key.
    if (s.reads.load() == 2) {
      paged = true;
      // The source holds five Items and a page takes 2, so each read writes 2 and sees 3: 4 and 6
      // over both reads.
      EXPECT_EQ(s.rows_written.load(), 4U);
      EXPECT_EQ(s.rows_seen.load(), 6U);
    }
  }
  EXPECT_EQ(reads, 3U);
  // Without the flag, the row checks could be passed over in silence if no slot had two reads.
  EXPECT_TRUE(paged);
  EXPECT_EQ(stats->extra().reads.load(), 0U);
}

// Reads answered whole count too: a count answers one row whatever it
// counted, an entity the one row it read.
TEST(ShapeStatsTest, ReadsAnsweredWholeCountInTheirSlots) {
  const auto stats = std::make_shared<ShapeStats>(16);
  engine::Installed installed;
  installed.shape_stats = stats;
  const auto catalog = engine::engine_test::test_catalog();
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(velid_webdata_ir::source::BackendId{engine::engine_test::kBackend},
                       engine::engine_test::test_source(catalog));
  auto engine = engine::Engine::try_new(engine::ServiceConfig::make("tavric"), catalog, std::move(backends),
                                        std::move(installed));
  ASSERT_TRUE(engine) << engine.error().to_string();
  testing::in_runtime([&] {
    for (int i = 0; i < 2; ++i) ASSERT_EQ((*engine)->get("/Items/$count").status, 200);
    ASSERT_EQ((*engine)->get("/Items('a')").status, 200);
  });
  std::uint64_t reads = 0;
  std::uint64_t written = 0;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const Slot& s = stats->slot(i);
    if (s.key.load() == 0) continue;
    reads += s.reads.load();
    written += s.rows_written.load();
  }
  EXPECT_EQ(reads, 3U);
  // Each of the two counts writes one row although the set holds five, and the entity read writes
  // one: 2 + 1 = 3.
  EXPECT_EQ(written, 3U);
  EXPECT_EQ(stats->extra().reads.load(), 0U);
}

}  // namespace
}  // namespace velid_webdata_odata::shape_stats
