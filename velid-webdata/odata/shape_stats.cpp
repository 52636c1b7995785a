/*
 * Counts reads per request shape in a fixed open-addressed table of atomics. A shape gets its slot
 * index from claim; read_probe then fixes the preparation and waiting times when a body starts,
 * and finish derives the streaming time and adds everything to the slot. Counters are updated one
 * by one with relaxed order, so a concurrent reader can see a read counted before its rows or
 * times.
 */
#include "velid-webdata/odata/shape_stats.h"

#include <algorithm>
#include <bit>
#include <chrono>

namespace velid_webdata_odata::shape_stats {

namespace {

// Nanoseconds from `from` to `to`, 0 when `to` comes first, kUnmeasured when
// they do not fit.
std::uint64_t nanos_between(Instant from, Instant to) {
  if (to <= from) return 0;
  const auto d = to - from;
  // The range is tested in floating point first, as an integer conversion could overflow before it
  // could be checked.
  const auto ns = std::chrono::duration_cast<std::chrono::duration<double, std::nano>>(d).count();
  if (ns >= 18446744073709551615.0) return kUnmeasured;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

void Histogram::add(std::uint64_t ns) {
  // Finds the first bound not below `ns`, so 500'000 falls in bucket 0 and 500'001 in bucket 1;
  // past the last bound the index is 9.
  const auto at = std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), ns);
  buckets.at(static_cast<std::size_t>(at - kBucketBounds.begin())).fetch_add(1, std::memory_order_relaxed);
  sum_ns.fetch_add(ns, std::memory_order_relaxed);
}

// Each member is computed from the one before, so their declaration order matters. A capacity of
// 1000 gives 2048 slots and a mask of 2047.
ShapeStats::ShapeStats(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      mask_(std::bit_ceil(capacity_ * 2) - 1),
      slots_(std::make_unique<Slot[]>(mask_ + 1)) {}  // NOLINT(modernize-avoid-c-arrays)

Slot& ShapeStats::slot(std::uint32_t index) { return index <= mask_ ? slots_[index] : extra_; }
const Slot& ShapeStats::slot(std::uint32_t index) const { return index <= mask_ ? slots_[index] : extra_; }

std::uint32_t ShapeStats::claim(std::uint64_t shape, std::string_view set, const std::function<std::string()>& text) {
  // Key 0 marks an empty slot, so shape 0 has to share key 1.
  const std::uint64_t key = shape <= 1 ? 1 : shape;
  std::size_t i = static_cast<std::size_t>(key) & mask_;
  for (std::size_t probes = 0; probes <= mask_; ++probes, i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    const std::uint64_t held = s.key.load(std::memory_order_acquire);
    if (held == key) return static_cast<std::uint32_t>(i);
    if (held != 0) continue;
    // Room is reserved before the key is written, so concurrent claims cannot fill more than
    // `capacity_` slots.
    std::size_t used = used_.load(std::memory_order_acquire);
    do {
      if (used >= capacity_) return kNoSlot;
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
    std::uint64_t empty = 0;
    if (s.key.compare_exchange_strong(empty, key, std::memory_order_acq_rel)) {
      std::call_once(s.once_, [&] {
        // The release store publishes the finished record to record(). Another thread may already
        // get this slot from its key while the record is still missing.
        s.record_ = ShapeRecord{std::string(set), text ? text() : std::string()};
        s.recorded_.store(true, std::memory_order_release);
      });
      return static_cast<std::uint32_t>(i);
    }
    // Another claim took the slot first, so the reservation is returned. The failed exchange left
    // the winner's key in `empty`: the same shape shares the slot, another one probes on.
    used_.fetch_sub(1, std::memory_order_acq_rel);
    if (empty == key) return static_cast<std::uint32_t>(i);
  }
  return kNoSlot;
}

void ReadProbe::finish(std::uint64_t rows_seen, std::uint64_t rows_written) const {
  finish_at(platform::runtime::now(), rows_seen, rows_written);
}

void ReadProbe::finish_at(Instant end, std::uint64_t rows_seen, std::uint64_t rows_written) const {
  if (!stats) return;
  const std::uint64_t total = nanos_between(start, end);
  std::uint64_t streaming = 0;
  // Comparing before subtracting keeps the unsigned difference from wrapping: 100 in total, 30
  // preparing and 20 waiting leave 50, while 40 in total leaves 0.
  if (total != kUnmeasured && preparation_ns != kUnmeasured && waiting_ns != kUnmeasured && total > preparation_ns &&
      total - preparation_ns > waiting_ns) {
    streaming = total - preparation_ns - waiting_ns;
  }
  // kNoSlot lies beyond the table, so such reads count in the extra slot.
  Slot& s = stats->slot(slot);
  s.reads.fetch_add(1, std::memory_order_relaxed);
  s.rows_written.fetch_add(rows_written, std::memory_order_relaxed);
  s.rows_seen.fetch_add(rows_seen, std::memory_order_relaxed);
  s.preparation.add(preparation_ns);
  s.waiting.add(waiting_ns);
  s.streaming.add(streaming);
}

std::optional<ReadProbe> read_probe(std::shared_ptr<ShapeStats> stats, std::optional<Instant> start,
                                    std::optional<Instant> planned, bool looked_up, std::uint32_t slot) {
  return read_probe_at(platform::runtime::now(), std::move(stats), start, planned, looked_up, slot);
}

std::optional<ReadProbe> read_probe_at(Instant now, std::shared_ptr<ShapeStats> stats, std::optional<Instant> start,
                                       std::optional<Instant> planned, bool looked_up, std::uint32_t slot) {
  if (!stats || !start || !planned || !looked_up) return std::nullopt;
  return ReadProbe{*start, std::move(stats), nanos_between(*start, *planned), nanos_between(*planned, now), slot};
}

}  // namespace velid_webdata_odata::shape_stats
