#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"

#include <gtest/gtest.h>

namespace tavric_host::wt_probe_diag {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
const Instant kT0 = Instant{} + std::chrono::hours(1);

Unit completed(std::uint64_t payload, std::uint64_t wire, Instant start, Instant done) {
  Unit u;
  u.payload_bytes = payload;
  u.wire_bytes = wire;
  u.started_at = start;
  u.completed_at = done;
  u.completed = true;
  return u;
}

TEST(ProbeReceipts, ProbeIdsOnlyGrow) {
  ProbeReceipts r;
  EXPECT_TRUE(r.begin({1, 1, 5}));
  EXPECT_FALSE(r.begin({1, 1, 6}));               // not idle
  EXPECT_FALSE(r.finish_capacity().has_value());  // plain: none, back to idle
  EXPECT_FALSE(r.begin({1, 1, 5}));
  EXPECT_FALSE(r.begin_capacity({1, 1, 6}, 0, 1));
  EXPECT_FALSE(r.begin_capacity({1, 1, 6}, 1, 0));
  EXPECT_TRUE(r.begin_capacity({1, 1, 6}, 1, 1));
}

TEST(ProbeReceipts, ReceiptTable) {
  struct Step {
    ProbeKey key;
    std::uint16_t id;
    std::uint64_t stamp;
    std::optional<ReceiptRefusal> result;
  };
  const ProbeKey k{1, 2, 3};
  const Step steps[] = {
      {{1, 2, 4}, 3, 120, ReceiptRefusal::WrongWindow},
      {k, 3, 120, std::nullopt},
      {k, 5, 100, ReceiptRefusal::NonMonotonicTime},
      {k, 6, 150, std::nullopt},
      {k, 4, 121, std::nullopt},
      {k, 4, 121, ReceiptRefusal::Duplicate},
      {k, 5, 151, ReceiptRefusal::NonMonotonicTime},  // unit 6 after it holds 150
      {k, 5, 149, std::nullopt},                      // between 121 and 150
      {k, 7, 200, ReceiptRefusal::UnknownUnit},
      {k, 9, 200, ReceiptRefusal::UnknownUnit},
  };
  ProbeReceipts r;
  EXPECT_EQ(r.receipt(k, 3, 1, kT0), ReceiptRefusal::NoWindow);
  ASSERT_TRUE(r.begin(k));
  for (std::uint16_t id = 3; id <= 7; ++id) r.units()[id] = completed(10, 12, kT0, kT0);
  r.units()[7].failed = true;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(r.receipt(s.key, s.id, s.stamp, kT0), s.result);
  }
}

TEST(ProbeReceipts, ReceiptBetweenEqualNeighbours) {
  ProbeReceipts r;
  ASSERT_TRUE(r.begin({0, 1, 1}));
  for (std::uint16_t id = 3; id <= 5; ++id) r.units()[id] = completed(1, 1, kT0, kT0);
  ASSERT_EQ(r.receipt({0, 1, 1}, 3, 120, kT0), std::nullopt);
  ASSERT_EQ(r.receipt({0, 1, 1}, 5, 150, kT0), std::nullopt);
  EXPECT_EQ(r.receipt({0, 1, 1}, 4, 120, kT0), std::nullopt);
}

TEST(ProbeReceipts, FinishCapacity) {
  ProbeReceipts r;
  const ProbeKey k{0, 1, 1};
  ASSERT_TRUE(r.begin_capacity(k, 9, 8'000'000));
  r.units()[1] = completed(900, 1000, kT0, kT0 + milliseconds(100));
  r.units()[2] = completed(900, 1000, kT0 + milliseconds(100), kT0 + milliseconds(200));
  r.units()[3] = completed(900, 1000, kT0 + milliseconds(200), kT0 + milliseconds(300));
  ASSERT_EQ(r.receipt(k, 1, 1'000'000, kT0 + milliseconds(110)), std::nullopt);
  ASSERT_EQ(r.receipt(k, 2, 1'120'000, kT0 + milliseconds(210)), std::nullopt);
  ASSERT_EQ(r.receipt(k, 3, 1'330'000, kT0 + milliseconds(1310)), std::nullopt);  // 1.01 s late
  const auto res = r.finish_capacity();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(r.state(), ProbeReceipts::State::Idle);
  EXPECT_TRUE(res->all_receipts);
  EXPECT_FALSE(res->feedback_timely);
  EXPECT_EQ(res->send_span_us, 300'000u);
  EXPECT_EQ(res->receive_span, 330'000u);
  EXPECT_EQ(res->delay_growth, 30'000u);
  EXPECT_EQ(res->completed_wire_bytes_after_first, 2000u);
  EXPECT_EQ(res->receipted_wire_bytes_after_first, 2000u);
  EXPECT_EQ(res->summary.receipted_payload_bytes, 2700u);
  EXPECT_EQ(res->trial_id, 9u);
}

TEST(ProbeReceipts, UnitWithoutReceiptIsMissing) {
  ProbeReceipts r;
  ASSERT_TRUE(r.begin_capacity_with_audio({0, 1, 1}, 9, 1000, kT0, 50));
  r.units()[4] = completed(10, 10, kT0, kT0);
  const auto res = r.finish_capacity();
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->all_receipts);
  EXPECT_EQ(res->summary.missing, std::vector<std::uint16_t>{4});
  EXPECT_FALSE(res->summary.has_span);

  // Pending audio also spoils all-receipts.
  ASSERT_TRUE(r.begin_capacity_with_audio({0, 1, 2}, 9, 1000, kT0, 50));
  r.units()[1] = completed(10, 10, kT0, kT0);
  ASSERT_EQ(r.receipt({0, 1, 2}, 1, 5, kT0), std::nullopt);
  r.audio()->pending = 1;
  EXPECT_FALSE(r.finish_capacity()->all_receipts);
}

TEST(WtCapacityBudget, ReservationRules) {
  WtCapacityBudget b;
  EXPECT_FALSE(b.reserve(kT0, 1, 26));
  EXPECT_FALSE(b.reserve(kT0, 1, 106'666'694));
  EXPECT_FALSE(b.reserve(kT0, 0, 1'000'000));
  ASSERT_TRUE(b.reserve(kT0, 1, 80'000'000));
  EXPECT_EQ(b.reservation(), 3'000'000u);
  EXPECT_FALSE(b.reserve(kT0 + seconds(3), 2, 1'000'000));  // one at a time
  b.release();
  EXPECT_FALSE(b.reserve(kT0 + milliseconds(1500), 2, 1'000'000));  // within 2 s of the last start
  b.record(kT0, 3'000'000);
  EXPECT_FALSE(b.reserve(kT0 + seconds(3), 1, 1'000'000));  // same trial id
  // 26,666,694 bit/s is 1,000,000 bytes; one byte more breaks the minute.
  EXPECT_FALSE(b.reserve(kT0 + seconds(3), 2, 26'666'694));
  ASSERT_TRUE(b.reserve(kT0 + seconds(3), 2, 26'666'666));
  EXPECT_EQ(b.reservation(), 999'999u);
  b.release();
  EXPECT_FALSE(b.reserve(kT0 + seconds(59), 3, 80'000'000));
  EXPECT_TRUE(b.reserve(kT0 + seconds(60), 3, 80'000'000));  // the first probe has aged out
}

TEST(WtCapacityBudget, BlockLiftedByLateReceiptOrClear) {
  const ProbeKey k{0, 4, 7};
  struct Case {
    const char* name;
    ProbeKey key;
    std::uint16_t id;
    std::uint32_t block_epoch;
    bool lifted;
  };
  const Case cases[] = {
      {"missing unit", k, 3, 4, true},
      {"unit not missing", k, 2, 4, false},
      {"other probe", {0, 4, 8}, 3, 4, false},
      {"epoch moved on", k, 3, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WtCapacityBudget b;
    b.block(CapacityBlock{std::vector<std::uint16_t>{3, 5}, false, 0, c.block_epoch, k});
    EXPECT_FALSE(b.reserve(kT0, 1, 1'000'000));
    EXPECT_EQ(b.observe_late_receipt(c.key, c.id), c.lifted);
    EXPECT_EQ(b.blocked().has_value(), !c.lifted);
  }
  WtCapacityBudget b;
  b.block(CapacityBlock{std::nullopt, false, 0, 4, k});
  EXPECT_FALSE(b.clear_blocked_id({0, 4, 8}));
  EXPECT_TRUE(b.clear_blocked_id(k));
  EXPECT_TRUE(b.reserve(kT0, 1, 1'000'000));
}

}  // namespace
}  // namespace tavric_host::wt_probe_diag
