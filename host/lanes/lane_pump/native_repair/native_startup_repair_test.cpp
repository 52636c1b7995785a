#include "host/lanes/lane_pump/native_repair/native_startup_repair.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::lane_pump::native_startup_repair {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPump = 7;
constexpr std::uint32_t kTs = 9000;
constexpr std::uint32_t kSsrc = 0xAABB;
const KeyIdentity kKey{
    .pump_token = kPump, .source_generation = 3, .frame_id = 11, .rtp_timestamp = kTs, .ssrc = kSsrc};

std::vector<rtp::Packet> key_packets() {
  std::vector<rtp::Packet> out(3);
  for (std::uint16_t i = 0; i < 3; ++i) out[i].header.sequence_number = static_cast<std::uint16_t>(100 + i);
  return out;
}

struct CurrentKey : ::testing::Test {
  void SetUp() override {
    const auto packets = key_packets();
    r.register_current(kPump, 3, 11, kTs, kSsrc, packets);
    r.original_written(kKey, 100, t0);
    r.original_written(kKey, 102, t0 + 200ms);  // the last write
  }
  Instant t0{std::chrono::seconds(10)};
  StartupKeyRepair r;
};

TEST_F(CurrentKey, PliWithin350msOfTheLastWriteIsCoalescedTheBoundIsInclusive) {
  EXPECT_TRUE(r.armed());
  EXPECT_TRUE(r.coalesce_current_pli(t0 + 200ms + 350ms));
  EXPECT_TRUE(r.coalesced());
  // 1 ns later, no NACK since: the record expires into finished.
  EXPECT_FALSE(r.coalesce_current_pli(t0 + 200ms + 350ms + 1ns));
  EXPECT_TRUE(r.finished());
}

TEST_F(CurrentKey, PliOutsideTheWindowWithoutCoalescedForgetsTheKey) {
  EXPECT_FALSE(r.coalesce_current_pli(t0 + 200ms + 350ms + 1ns));
  EXPECT_FALSE(r.key());
  EXPECT_FALSE(r.finished());
}

TEST_F(CurrentKey, NackKeepsTheWindowOpenButNeverPastTwoSecondsOfTheFirstWrite) {
  r.note_key_nack(kPump, kTs, kSsrc, 101, t0 + 1800ms);
  EXPECT_TRUE(r.coalesce_current_pli(t0 + 1900ms));
  r.note_key_nack(kPump, kTs, kSsrc, 101, t0 + 2050ms);
  EXPECT_FALSE(r.coalesce_current_pli(t0 + 2100ms));
  EXPECT_TRUE(r.finished());
}

TEST_F(CurrentKey, WritesAndNacksOfAnotherStreamOrNumberChangeNothing) {
  KeyIdentity other = kKey;
  other.ssrc = kSsrc + 1;
  r.original_written(other, 101, t0 + 1000ms);
  r.original_written(kKey, 555, t0 + 1000ms);
  r.note_key_nack(kPump, kTs, kSsrc + 1, 101, t0 + 1000ms);
  r.note_key_nack(kPump + 1, kTs, kSsrc, 101, t0 + 1000ms);
  EXPECT_FALSE(r.coalesce_current_pli(t0 + 1100ms));
}

TEST_F(CurrentKey, AfterACoalescedPliTheNextKeyFinishesCurrentKeyRepair) {
  ASSERT_TRUE(r.coalesce_current_pli(t0 + 300ms));
  const auto packets = key_packets();
  r.register_current(kPump, 3, 12, kTs + 3000, kSsrc, packets);
  EXPECT_TRUE(r.finished());
  EXPECT_FALSE(r.key());
  // Finished while armed: current-key registration stays off.
  r.register_current(kPump, 3, 13, kTs + 6000, kSsrc, packets);
  EXPECT_FALSE(r.key());
}

TEST(StartupKey, PliIsCoalescedOnlyAfterARecentNackAndForAtMostTwoSeconds) {
  const Instant t0{std::chrono::seconds(5)};
  const auto packets = key_packets();
  {
    StartupKeyRepair r;
    r.register_startup(kPump, 3, 1, kTs, packets);
    EXPECT_FALSE(r.coalesce_startup_pli(t0));
    EXPECT_TRUE(r.finished());
    // Start-up registration never re-opens a finished record.
    r.register_startup(kPump, 3, 2, kTs + 3000, packets);
    EXPECT_EQ(r.key()->frame_id, 1u);
    EXPECT_FALSE(r.coalesce_startup_pli(t0));
  }
  StartupKeyRepair r;
  r.register_startup(kPump, 3, 1, kTs, packets);
  EXPECT_FALSE(r.armed());
  r.note_key_nack(kPump, kTs, /*any ssrc while unarmed*/ 1, 100, t0);
  EXPECT_TRUE(r.coalesce_startup_pli(t0 + 100ms));
  EXPECT_EQ(r.first_coalesced_at(), t0 + 100ms);
  r.note_key_nack(kPump, kTs, 1, 101, t0 + 2050ms);
  EXPECT_FALSE(r.coalesce_startup_pli(t0 + 2100ms));
  EXPECT_TRUE(r.finished());
}

TEST(StartupRepairPumpGuard, FinishesOnlyItsOwnPumpsKey) {
  auto shared = std::make_shared<SharedStartupRepair>();
  const auto packets = key_packets();
  shared->record.register_startup(kPump, 3, 1, kTs, packets);
  { StartupRepairPumpGuard older(shared, kPump - 1); }
  EXPECT_TRUE(shared->record.key());
  { StartupRepairPumpGuard own(shared, kPump); }
  EXPECT_FALSE(shared->record.key());
  EXPECT_TRUE(shared->record.finished());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_startup_repair
