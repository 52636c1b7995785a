// The decision ring keeps the last 4,096 records whose sequences rise, and
// counts what it refused and what it evicted.
#include "host-control/journal/ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host_control::journal::ring {
namespace {

DecisionRecord numbered(std::uint64_t sequence) {
  DecisionRecord record;
  record.sequence = sequence;
  return record;
}

std::vector<std::uint64_t> kept(const DecisionRing& ring) {
  std::vector<std::uint64_t> sequences;
  for (const auto* record : ring.records()) sequences.push_back(record->sequence);
  return sequences;
}

TEST(DecisionRingTest, RefusesSequencesThatDoNotRise) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> appended;
    std::vector<std::uint64_t> kept;
    std::uint64_t out_of_order;
    std::uint64_t last;
  };
  const Case cases[] = {
      {"repeats and a step back", {1, 2, 2, 1, 3}, {1, 2, 3}, 2, 3},
      {"the first record is taken whatever its sequence", {0}, {0}, 0, 0},
      {"a refusal leaves the last sequence", {5, 4}, {5}, 1, 5},
  };
  for (const auto& c : cases) {
    DecisionRing ring;
    for (auto sequence : c.appended) ring.append(numbered(sequence));
    EXPECT_EQ(kept(ring), c.kept) << c.name;
    EXPECT_EQ(ring.out_of_order(), c.out_of_order) << c.name;
    EXPECT_EQ(ring.last_sequence(), c.last) << c.name;
    EXPECT_EQ(ring.dropped(), 0U) << c.name;
  }
}

TEST(DecisionRingTest, AFullRingEvictsItsOldestRecord) {
  struct Case {
    std::uint64_t appended;
    std::uint64_t dropped;
  };
  for (const auto& c : {Case{4096, 0}, Case{4097, 1}, Case{5000, 904}}) {
    DecisionRing ring;
    for (std::uint64_t sequence = 1; sequence <= c.appended; ++sequence) ring.append(numbered(sequence));
    ASSERT_EQ(ring.size(), DecisionRing::kCapacity) << c.appended;
    EXPECT_EQ(ring.dropped(), c.dropped) << c.appended;
    const auto records = ring.records();
    EXPECT_EQ(records.front()->sequence, c.appended - DecisionRing::kCapacity + 1) << c.appended;
    EXPECT_EQ(records.back()->sequence, c.appended) << c.appended;
  }
}

TEST(DecisionRingTest, ARefusedRecordEvictsNothingFromAFullRing) {
  DecisionRing ring;
  for (std::uint64_t sequence = 1; sequence <= DecisionRing::kCapacity; ++sequence) ring.append(numbered(sequence));
  ring.append(numbered(7));
  EXPECT_EQ(ring.dropped(), 0U);
  EXPECT_EQ(ring.out_of_order(), 1U);
  EXPECT_EQ(ring.records().front()->sequence, 1U);
}

// Appending never allocates: the records stay where they were put from the
// first one on, and a full ring puts the newest in the oldest one's place.
TEST(DecisionRingTest, RecordsStayWhereTheyWerePut) {
  DecisionRing ring;
  ring.append(numbered(1));
  const DecisionRecord* first = ring.records().front();
  for (std::uint64_t sequence = 2; sequence <= DecisionRing::kCapacity; ++sequence) {
    ring.append(numbered(sequence));
    ASSERT_EQ(ring.records().front(), first) << "moved by append " << sequence;
  }
  const auto full = ring.records();
  ring.append(numbered(DecisionRing::kCapacity + 1));
  const auto after = ring.records();
  ASSERT_EQ(after.size(), full.size());
  for (std::size_t i = 0; i + 1 < full.size(); ++i) ASSERT_EQ(after[i], full[i + 1]) << i;
  EXPECT_EQ(after.back(), full.front());
  EXPECT_EQ(after.back()->sequence, DecisionRing::kCapacity + 1);
  EXPECT_EQ(ring.capacity(), DecisionRing::kCapacity);
}

}  // namespace
}  // namespace tavric_host_control::journal::ring
