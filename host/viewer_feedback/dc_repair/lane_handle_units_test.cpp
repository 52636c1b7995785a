// Which written units the repair handle retains: only one staged since the
// last retain, for this ledger revision and, on an L4R2 lane, stamped for
// this lane and wire generation with a deadline; within 1 s of staging and
// the retention caps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"

namespace tavric_host::dc_repair {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using testing::FakeLedgerView;
using testing::FakeOutageRecovery;

const Identity kRetainLane{.feedback_inc = 3, .lane_inc = 11, .source_gen = 5, .sid = 1, .epoch = 2};

class RetainTest : public ::testing::Test {
 protected:
  std::shared_ptr<LaneHandle> make(Version version) {
    return LaneHandle::create({.identity = kRetainLane,
                               .ledger = ledger,
                               .recovery = std::make_shared<FakeOutageRecovery>(),
                               .version = version,
                               .now = [this] { return now; }});
  }
  StampedUnit unit(std::uint32_t magic_version_lane_inc, std::uint64_t generation, std::uint64_t deadline_us,
                   Version version = Version::L4R2, std::size_t payload = 100) {
    return std::make_shared<const std::vector<std::uint8_t>>(
        stamp(version, std::vector<std::uint8_t>(payload, 1), magic_version_lane_inc, generation, deadline_us));
  }

  Instant now = Instant(1h);
  std::shared_ptr<FakeLedgerView> ledger = std::make_shared<FakeLedgerView>();
};

TEST_F(RetainTest, OnlyAFreshlyStagedUnitStampedForThisLaneIsRetained) {
  struct Case {
    const char* what;
    std::uint64_t lane_inc = kRetainLane.lane_inc;
    std::uint64_t generation = 0;
    std::uint64_t deadline_us = 1;
    std::function<void(LaneHandle&, FakeLedgerView&)> before;  // after the stage
    Version lane = Version::L4R2;
    Version stamped = Version::L4R2;
    bool staged = true;
    bool retained = true;
  };
  const auto nothing = [](LaneHandle&, FakeLedgerView&) {};
  const Case cases[] = {
      {.what = "as written", .before = nothing},
      {.what = "never staged", .before = nothing, .staged = false, .retained = false},
      {.what = "stamped without a deadline", .deadline_us = 0, .before = nothing, .retained = false},
      {.what = "another lane's", .lane_inc = 12, .before = nothing, .retained = false},
      {.what = "an older wire generation",
       .before = [](LaneHandle& h, FakeLedgerView&) { h.invalidate_wire(); },
       .retained = false},
      {.what = "stamped L4R1 on an L4R2 lane", .before = nothing, .stamped = Version::L4R1, .retained = false},
      {.what = "an L4R1 lane takes any stamp",
       .lane_inc = 0,
       .deadline_us = 0,
       .before = nothing,
       .lane = Version::L4R1,
       .stamped = Version::L4R1},
      {.what = "the ledger rewritten since the stage",
       .before = [](LaneHandle&, FakeLedgerView& l) { l.status.repair_revision = 9; },
       .retained = false},
      {.what = "the ledger gone", .before = [](LaneHandle&, FakeLedgerView& l) { l.gone = true; }, .retained = false},
      {.what = "closed", .before = [](LaneHandle& h, FakeLedgerView&) { h.close(); }, .retained = false},
  };
  for (const Case& c : cases) {
    ledger = std::make_shared<FakeLedgerView>();
    auto h = make(c.lane);
    if (c.staged) ASSERT_TRUE(h->stage(40, kRetainLane.source_gen, now, /*key=*/false).has_value()) << c.what;
    c.before(*h, *ledger);
    h->retain(7, unit(c.lane_inc, c.generation, c.deadline_us, c.stamped), /*key=*/false);
    EXPECT_EQ(h->retained_units(), c.retained ? 1U : 0U) << c.what;
    if (c.retained) EXPECT_EQ(h->recovery_ticket(40)->seq, 7U) << c.what;
  }
}

TEST_F(RetainTest, ARetainConsumesTheStageAndAnotherSourceLeavesItAsItWas) {
  auto h = make(Version::L4R2);
  ASSERT_TRUE(h->stage(40, kRetainLane.source_gen, now, false).has_value());
  EXPECT_EQ(h->stage(41, kRetainLane.source_gen + 1, now, false), std::unexpected(Refusal::Owner));
  h->retain(7, unit(kRetainLane.lane_inc, 0, 1), false);
  h->retain(8, unit(kRetainLane.lane_inc, 0, 1), false);
  EXPECT_EQ(h->retained_units(), 1U) << "two retains after one stage";
  EXPECT_EQ(h->recovery_ticket(40)->seq, 7U) << "the older staged frame";
  EXPECT_FALSE(h->recovery_ticket(41).has_value());

  ledger->gone = true;
  EXPECT_EQ(h->stage(42, kRetainLane.source_gen, now, false), std::unexpected(Refusal::Closed));
  ledger->gone = false;
  h->close();
  EXPECT_EQ(h->stage(42, kRetainLane.source_gen, now, false), std::unexpected(Refusal::Closed));
}

TEST_F(RetainTest, AKeyStartsRetentionAfreshAndIsHandedEvenWhenNotKept) {
  auto h = make(Version::L4R2);
  testing::write_unit(*h, 1, 10, false, now);
  testing::write_unit(*h, 2, 11, false, now);
  ASSERT_EQ(h->retained_units(), 2U);
  // A key staged 1 s ago: too old to keep, still the key the pump reports.
  const auto key = testing::write_unit(*h, 3, 12, true, now - 1s, 20'000);
  EXPECT_EQ(h->retained_units(), 0U);
  const auto delivered = h->key_delivery(12, 0);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->seq, 3U);
  ledger->handed.insert(12);
  h->set_admission([] { return true; });
  // Its allowance is the wire bytes of its two chunks.
  EXPECT_EQ(h->current_handed_key(0, 3)->bytes, 2 * 36 + 20'000U);
}

TEST_F(RetainTest, EvictionKeepsKeysAndTheCaps) {
  auto h = make(Version::L4R2);
  // A key retained first, then 128 deltas: the oldest delta goes, not the key.
  ASSERT_TRUE(h->stage(1, kRetainLane.source_gen, now, false).has_value());
  h->retain(1, unit(kRetainLane.lane_inc, 0, 1), /*key=*/true);
  for (std::uint32_t i = 2; i <= 129; ++i) testing::write_unit(*h, i, i, false, now);
  EXPECT_EQ(h->retained_units(), LaneHandle::kMaxUnits);
  EXPECT_TRUE(h->recovery_ticket(1).has_value());
  EXPECT_FALSE(h->recovery_ticket(2).has_value());
  EXPECT_TRUE(h->recovery_ticket(3).has_value());

  // Only keys retained: the oldest key goes.
  auto keys = make(Version::L4R2);
  for (std::uint32_t i = 1; i <= 129; ++i) {
    ASSERT_TRUE(keys->stage(i, kRetainLane.source_gen, now, false).has_value());
    keys->retain(i, unit(kRetainLane.lane_inc, 0, 1), /*key=*/true);
  }
  EXPECT_EQ(keys->retained_units(), LaneHandle::kMaxUnits);
  EXPECT_FALSE(keys->recovery_ticket(1).has_value());
  EXPECT_TRUE(keys->recovery_ticket(2).has_value());
}

TEST_F(RetainTest, RetainedBytesStayUnderTheirCap) {
  auto h = make(Version::L4R2);
  testing::write_unit(*h, 1, 1, false, now, 16'760'000 - 28);
  ASSERT_EQ(h->retained_bytes(), 16'760'000U);
  testing::write_unit(*h, 2, 2, false, now, 1'000 - 28);
  EXPECT_EQ(h->retained_units(), 1U);
  EXPECT_EQ(h->retained_bytes(), 1'000U);

  EXPECT_FALSE(h->prepare_retention(LaneHandle::kMaxRetainedBytes + 1));
  EXPECT_EQ(h->retained_units(), 1U) << "nothing evicted for a unit that can never be kept";
  testing::write_unit(*h, 3, 3, false, now, LaneHandle::kMaxRetainedBytes + 1 - 28);
  EXPECT_FALSE(h->recovery_ticket(3).has_value());
  EXPECT_TRUE(h->prepare_retention(LaneHandle::kMaxRetainedBytes));
  EXPECT_EQ(h->retained_units(), 0U);
}

TEST_F(RetainTest, FrameMetadataStampsTheStagedDeadlineFromTheClockOrigin) {
  auto h = LaneHandle::create({.identity = kRetainLane,
                               .ledger = ledger,
                               .recovery = std::make_shared<FakeOutageRecovery>(),
                               .clock_origin = now - 5s,
                               .now = [this] { return now; }});
  const std::vector<std::uint8_t> payload{1, 2, 3};
  EXPECT_EQ(h->frame_metadata(payload, /*with_deadline=*/true), nullptr) << "nothing staged";
  const auto plain = h->frame_metadata(payload, /*with_deadline=*/false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(read_unit_header(*plain)->deadline_us, 0U);
  ASSERT_TRUE(h->stage(4, kRetainLane.source_gen, now + 250us, false).has_value());
  h->invalidate_wire();
  const auto stamped = h->frame_metadata(payload, /*with_deadline=*/true);
  ASSERT_NE(stamped, nullptr);
  EXPECT_EQ(read_unit_header(*stamped),
            (UnitHeader{.magic = kMagicL4R2, .lane_inc = 11, .wire_generation = 1, .deadline_us = 6'000'250}));
  h->retain(9, stamped, false);
  EXPECT_EQ(h->retained_units(), 1U);

  auto no_origin = LaneHandle::create(
      {.identity = kRetainLane, .ledger = ledger, .recovery = std::make_shared<FakeOutageRecovery>()});
  ASSERT_TRUE(no_origin->stage(4, kRetainLane.source_gen, now, false).has_value());
  EXPECT_EQ(no_origin->frame_metadata(payload, true), nullptr);
}

}  // namespace
}  // namespace tavric_host::dc_repair
