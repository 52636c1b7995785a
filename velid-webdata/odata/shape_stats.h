// Per-shape read statistics: one slot per request shape (the plan's shape
// id), claimed lock-free the first time the shape is read, counting the
// shape's reads, the rows its collection bodies wrote and saw, and how long
// each read took to prepare, to wait for its body and to stream it. Reads
// whose shape found no slot (the table full) count in one extra slot.
//
//   auto stats = std::make_shared<ShapeStats>(1024);
//   const std::uint32_t slot = stats->claim(shape_id, "Orders", [&] { return shape_text; });
//   auto probe = read_probe(stats, started, planned, true, slot);  // when the body starts
//   probe->finish(rows_seen, rows_written);                        // when it ends
//
// An engine takes statistics through `Installed::shape_stats`; the host
// installs none.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"

namespace velid_webdata_odata::shape_stats {

using platform::runtime::Instant;

// The slot index of a shape that got none.
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFU;
// A duration that does not fit in 64 bits of nanoseconds.
inline constexpr std::uint64_t kUnmeasured = ~std::uint64_t{0};
// Inclusive upper bounds of the first nine buckets, in nanoseconds; the tenth
// takes everything longer.
inline constexpr std::array<std::uint64_t, 9> kBucketBounds = {
    500'000, 2'000'000, 5'000'000, 10'000'000, 25'000'000, 100'000'000, 250'000'000, 1'000'000'000, 5'000'000'000};

struct Histogram {
  std::array<std::atomic<std::uint64_t>, kBucketBounds.size() + 1> buckets{};
  std::atomic<std::uint64_t> sum_ns{0};
  void add(std::uint64_t ns);
};

// What a slot's shape is: its set and the text of its cache key (empty when
// the plan has none).
struct ShapeRecord {
  std::string set;
  std::string text;
};

struct Slot {
  std::atomic<std::uint64_t> key{0};  // 0: empty
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> rows_written{0};
  std::atomic<std::uint64_t> rows_seen{0};
  Histogram preparation;
  Histogram waiting;
  Histogram streaming;

  // The shape's record, once it is written; none before.
  const ShapeRecord* record() const { return recorded_.load(std::memory_order_acquire) ? &record_ : nullptr; }

 private:
  friend class ShapeStats;
  std::once_flag once_;
  ShapeRecord record_;
  std::atomic<bool> recorded_{false};
};

class ShapeStats {
 public:
  // Room for `capacity` shapes (at least one), in a table of twice as many
  // slots or more, so that a probe always meets an empty slot.
  explicit ShapeStats(std::size_t capacity);

  // The slot of `shape` (0 and 1 share one), claimed when the shape is new,
  // its record written once; kNoSlot when every slot of the capacity is taken.
  // `text` is asked only by the claim that wins the slot.
  std::uint32_t claim(std::uint64_t shape, std::string_view set, const std::function<std::string()>& text);

  // The slot at `index`, or the extra slot for an index beyond the table.
  Slot& slot(std::uint32_t index);
  const Slot& slot(std::uint32_t index) const;
  const Slot& extra() const { return extra_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_.load(std::memory_order_acquire); }

 private:
  std::size_t capacity_;
  std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;  // NOLINT(modernize-avoid-c-arrays): a fixed table of atomics
  std::atomic<std::size_t> used_{0};
  Slot extra_;
};

// The measures of one read, taken when its body starts and added to its
// slot when the body ends.
struct ReadProbe {
  Instant start;
  std::shared_ptr<ShapeStats> stats;
  std::uint64_t preparation_ns = 0;  // start to planned
  std::uint64_t waiting_ns = 0;      // planned to the probe
  std::uint32_t slot = kNoSlot;

  void finish(std::uint64_t rows_seen, std::uint64_t rows_written) const;
  // As `finish`, with the end instant given.
  void finish_at(Instant end, std::uint64_t rows_seen, std::uint64_t rows_written) const;
};

// None without statistics, without either instant, or when the shape was not
// looked up.
std::optional<ReadProbe> read_probe(std::shared_ptr<ShapeStats> stats, std::optional<Instant> start,
                                    std::optional<Instant> planned, bool looked_up, std::uint32_t slot);
// As `read_probe`, with the probe's instant given.
std::optional<ReadProbe> read_probe_at(Instant now, std::shared_ptr<ShapeStats> stats, std::optional<Instant> start,
                                       std::optional<Instant> planned, bool looked_up, std::uint32_t slot);

}  // namespace velid_webdata_odata::shape_stats
