#include "host/lanes/lane_queue/lane_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/lanes/lane_queue/testing/base_unit.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/media/wire/lane_frame.h"

namespace tavric_host::lane_queue {
namespace {

using platform::runtime::Instant;
using std::chrono::milliseconds;

video_au::BaseAu unit(std::uint8_t kind, std::uint32_t fid, std::size_t bytes = 10, std::uint64_t gen = 1) {
  return testing::base_unit(kind, fid, bytes, gen);
}

class LaneQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeOwner> owner_ = std::make_shared<testing::FakeOwner>();
  testing::FakeLedger ledger_;
  LaneQueue q_{owner_, 7, 3};
  Instant t0_{};
};

TEST_F(LaneQueueTest, UnitBoundTable) {
  struct Case {
    std::size_t queued;
    bool accepted;
    std::size_t discards;
  };
  // 511 queued: one more fits; 512 queued: the queue empties, reporting all
  // 512 and the new unit.
  for (const Case c : {Case{511, true, 0}, Case{512, false, 513}}) {
    SCOPED_TRACE(c.queued);
    owner_->discards.clear();
    q_.clear();
    for (std::uint32_t i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(q_.ingest_base_au(unit(wire::KIND_DELTA, i, 1), 0, false, nullptr, t0_));
    }
    EXPECT_EQ(q_.ingest_base_au(unit(wire::KIND_DELTA, 9999, 1), 0, false, nullptr, t0_), c.accepted);
    EXPECT_EQ(owner_->discards.size(), c.discards);
    EXPECT_EQ(q_.size(), c.accepted ? c.queued + 1 : 0);
    if (!c.accepted) {
      EXPECT_EQ(q_.queued_bytes(), 0u);
      // Reported in queue order, the refused unit last, under the queue's lane key.
      EXPECT_EQ(owner_->discards.front(), std::make_tuple(7ull, 3u, 1ull, 0u));
      EXPECT_EQ(std::get<3>(owner_->discards.back()), 9999u);
    }
  }
}

TEST_F(LaneQueueTest, ByteBoundTable) {
  struct Case {
    std::uint64_t second;
    bool accepted;
  };
  const std::uint64_t first = 8ull * 1024 * 1024;
  for (const Case c : {Case{kQueueMaxBytes - first, true}, Case{kQueueMaxBytes - first + 1, false}}) {
    SCOPED_TRACE(c.second);
    q_.clear();
    ASSERT_TRUE(q_.ingest_base_au(unit(wire::KIND_KEY, 1, first), 0, false, nullptr, t0_));
    EXPECT_EQ(q_.ingest_base_au(unit(wire::KIND_DELTA, 2, c.second), 0, false, nullptr, t0_), c.accepted);
    EXPECT_EQ(q_.queued_bytes(), c.accepted ? kQueueMaxBytes : 0);
  }
}

TEST_F(LaneQueueTest, StaleGenerationDroppedSilentlyAndZeroAcceptsAny) {
  EXPECT_TRUE(q_.ingest_base_au(unit(wire::KIND_DELTA, 1, 10, 4), 5, true, &ledger_, t0_));
  EXPECT_TRUE(q_.empty());
  EXPECT_EQ(ledger_.ingested, 0u);
  EXPECT_TRUE(owner_->discards.empty());
  EXPECT_TRUE(q_.ingest_base_au(unit(wire::KIND_DELTA, 2, 10, 4), 0, true, &ledger_, t0_));
  EXPECT_TRUE(q_.ingest_base_au(unit(wire::KIND_DELTA, 3, 10, 9), 0, false, &ledger_, t0_));
  EXPECT_EQ(q_.size(), 2u);
  EXPECT_EQ(ledger_.ingested, 1u);
  EXPECT_TRUE(q_.entries()[0].counted_at_ingest);
  EXPECT_FALSE(q_.entries()[1].counted_at_ingest);
}

TEST_F(LaneQueueTest, RecoveryKeyNeedsMatchingReference) {
  // No full key handed yet: the recovery key is reported and not queued.
  EXPECT_TRUE(q_.ingest_base_au(unit(wire::KIND_RKEY, 4), 0, true, &ledger_, t0_));
  EXPECT_TRUE(q_.empty());
  ASSERT_EQ(owner_->discards.size(), 1u);
  EXPECT_FALSE(q_.has_key());

  q_.set_reference(ReferenceIdentity::of(unit(wire::KIND_KEY, 1)));
  auto other_size = unit(wire::KIND_RKEY, 5);
  other_size.width = 1280;
  EXPECT_TRUE(q_.ingest_base_au(other_size, 0, false, nullptr, t0_));
  EXPECT_TRUE(q_.empty());
  auto no_codec = unit(wire::KIND_RKEY, 6);
  no_codec.codec.reset();
  EXPECT_TRUE(q_.ingest_base_au(no_codec, 0, false, nullptr, t0_));
  EXPECT_TRUE(q_.empty());

  EXPECT_TRUE(q_.ingest_base_au(unit(wire::KIND_RKEY, 7), 0, false, nullptr, t0_));
  EXPECT_TRUE(q_.has_key());
  EXPECT_TRUE(q_.has_reference_key());
}

TEST_F(LaneQueueTest, DiscardedRangeDescribesQueue) {
  EXPECT_EQ(q_.discarded_range(t0_), DiscardRange{});
  q_.ingest_base_au(unit(wire::KIND_DELTA, 12), 0, false, nullptr, t0_);
  q_.ingest_base_au(unit(wire::KIND_DELTA, 10), 0, false, nullptr, t0_ + milliseconds(5));
  q_.ingest_base_au(unit(wire::KIND_DELTA, 11), 0, false, nullptr, t0_ + milliseconds(9));
  const DiscardRange r = q_.discarded_range(t0_ + milliseconds(250));
  EXPECT_EQ(r, (DiscardRange{10u, 12u, 3, 0, 250}));
  EXPECT_EQ(q_.size(), 3u);
  EXPECT_EQ(DiscardRange::one(8), (DiscardRange{8u, 8u, 1, 0, 0}));
}

TEST(LaneQueueNoOwner, DiscardsAreNotReportedWithoutOwner) {
  LaneQueue q;
  EXPECT_FALSE(q.has_owner());
  for (std::uint32_t i = 0; i < 512; ++i) q.ingest_base_au(unit(wire::KIND_DELTA, i, 1), 0, false, nullptr, {});
  EXPECT_FALSE(q.ingest_base_au(unit(wire::KIND_DELTA, 600, 1), 0, false, nullptr, {}));
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace tavric_host::lane_queue
