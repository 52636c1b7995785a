#include "host/capture/capture_mac/source_recorder_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env/env.h"

namespace tavric_host::capture_mac::source_recorder {
namespace {

// A recorder clock that only moves when the test moves it.
class FrozenRecorderClock final : public RecorderClock {
 public:
  std::uint64_t monotonic_us() override { return now.load(std::memory_order_relaxed); }
  std::uint64_t epoch_us() override { return 0; }
  void sleep_us(std::uint64_t us) override { now.fetch_add(us, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> now{0};
};

std::shared_ptr<RingRecorder> small_ring(std::size_t capacity) {
  return std::make_shared<RingRecorder>(capacity, std::make_shared<FrozenRecorderClock>());
}

// The window of a snapshot is the newest `capacity` sequence numbers: what
// fell out of it is named by "overwritten_before_sequence", what is missing
// inside it by "missing_records_in_window".
TEST(RecorderRingWindow, OverwrittenAndMissingRowsAreCountedNotHidden) {
  struct Case {
    const char* name;
    int events;
    std::optional<std::size_t> held_slot;  // a slot a reader holds while the last event lands
    std::uint64_t low;
    std::size_t rows;
    std::uint64_t missing;
    std::uint64_t lost;
  };
  const std::vector<Case> cases = {
      {"six into four", 6, std::nullopt, 2, 4, 0, 0},
      {"three into four", 3, std::nullopt, 0, 3, 0, 0},
      // Event 6 goes to slot (6 - 1) mod 4 = 1; the reader holds it, so the
      // producer drops its row instead of waiting, and the old row 2 there is
      // outside the window.
      {"busy slot", 6, 1, 2, 3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = small_ring(4);
    for (int i = 1; i < c.events; ++i) ring->event(OP, 0, i, i, i, i);
    {
      std::optional<testing::SlotHold> hold;
      if (c.held_slot) {
        hold.emplace(*ring, *c.held_slot);
        ASSERT_TRUE(hold->held());
      }
      ring->event(OP, 0, c.events, c.events, c.events, c.events);
    }
    const auto snap = ring->snapshot();
    EXPECT_EQ(snap["sequence_high"], c.events);
    EXPECT_EQ(snap["overwritten_before_sequence"], c.low);
    ASSERT_EQ(snap["events"].size(), c.rows);
    EXPECT_EQ(snap["missing_records_in_window"], c.missing);
    EXPECT_EQ(snap["producer_records_lost_total"], c.lost);
    std::uint64_t previous = c.low;
    for (const auto& row : snap["events"]) {
      EXPECT_GT(row[0].get<std::uint64_t>(), previous);  // ascending, inside the window
      previous = row[0].get<std::uint64_t>();
      EXPECT_EQ(row[4], row[0]);  // each row is the event its sequence names
    }
  }
}

// A full lease table counts the retention it could not track, and a freed
// entry is usable again; a repeated or stale release frees nothing else.
TEST(RecorderRingLeases, FullTableCountsAndStaleReleasesFreeNothing) {
  auto ring = small_ring(8);
  std::vector<std::uint64_t> tokens;
  for (std::size_t i = 0; i < LEASES; ++i) tokens.push_back(ring->retain(5, static_cast<std::uint32_t>(i), 1, 20, 0));
  for (const auto t : tokens) ASSERT_NE(t, 0U);
  EXPECT_EQ(ring->retain(5, 999, 1, 20, 0), 0U);  // the 257th
  EXPECT_EQ(ring->snapshot()["untracked_leases_total"], 1);

  ring->release(tokens[3]);
  ring->release(tokens[3]);  // the second release must not free another lease
  EXPECT_EQ(ring->snapshot()["live_leases"].size(), LEASES - 1);
  const std::uint64_t reused = ring->retain(5, 1000, 1, 21, 0);
  ASSERT_NE(reused, 0U);
  EXPECT_EQ(reused % LEASES, tokens[3] % LEASES);  // the freed entry, under a new id
  ring->release(tokens[3]);                        // stale token of that entry
  EXPECT_EQ(ring->snapshot()["live_leases"].size(), LEASES);
  EXPECT_EQ(ring->snapshot()["untracked_leases_total"], 1);
}

// The source table's last free entry is the last: the next registration
// turns the recorder off for good instead of recording partial coverage, and
// unregistering afterwards does not turn it back on.
TEST(RecorderRingSources, The65thRegistrationDisablesTheRecorder) {
  auto ring = small_ring(256);
  std::vector<std::uint64_t> tokens;
  for (std::size_t i = 0; i < SOURCES; ++i) tokens.push_back(ring->register_source());
  for (const auto t : tokens) ASSERT_NE(t, 0U);
  EXPECT_TRUE(ring->is_enabled());
  EXPECT_EQ(ring->register_source(), 0U);
  EXPECT_FALSE(ring->is_enabled());
  ring->unregister_source(tokens[0]);
  EXPECT_EQ(ring->register_source(), 0U);
  EXPECT_EQ(ring->retain(5, 1, 1, 20, 0), 0U);
  EXPECT_FALSE(ring->is_enabled());
}

TEST(RecorderSwitch, OnlyExactlyOneAsksForTheRecorder) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"true", false}, {"0", false}, {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(recorder_requested(platform::env::Value::of(c.value)), c.on);
  }
  EXPECT_FALSE(recorder_requested(platform::env::Value::of(std::string("\xff\x31"))));
}

// Eight producers write rows whose four arguments are one value and a reader
// snapshots meanwhile: a row the reader accepts is never a mix of two writes,
// and every event is either kept, overwritten or counted as lost.
TEST(RecorderRingRace, ProducersAndAReaderNeverShowAMixedRow) {
  constexpr int kProducers = 8;
  constexpr std::uint64_t kEach = 4'000;
  auto ring = small_ring(64);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> snapshots{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire) || snapshots.load() == 0) {
      const auto snap = ring->snapshot();
      for (const auto& row : snap["events"]) {
        const auto a = row[4].get<std::uint64_t>();
        const bool same = row[5] == a && row[6] == a && row[7] == a && row[3] == a / kEach + 1;
        if (!same) mixed.fetch_add(1);
      }
      snapshots.fetch_add(1);
    }
  });
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        const std::uint64_t v = static_cast<std::uint64_t>(p) * kEach + i;
        ring->event(OP, static_cast<std::uint64_t>(p) + 1, v, v, v, v);
      }
    });
  }
  for (auto& t : producers) t.join();
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  const auto last = ring->snapshot();
  EXPECT_EQ(last["sequence_high"], kProducers * kEach);
  EXPECT_EQ(last["events"].size() + last["missing_records_in_window"].get<std::size_t>(), 64U);
}

}  // namespace
}  // namespace tavric_host::capture_mac::source_recorder
