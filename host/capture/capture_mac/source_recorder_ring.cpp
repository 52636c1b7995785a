/*
 * Records capture activity in fixed-size tables of atomics and turns them into one JSON snapshot.
 * Producers claim an entry by compare-exchange, fill it with relaxed stores and publish it with a
 * release store that readers pair with acquire loads. Registering a source, retaining a surface
 * and ending either also write an event, so the ring holds recent history while the tables hold
 * present state. Source and lease tokens carry their table index in the remainder, which leads the
 * ending calls straight to the entry.
 */
#include "host/capture/capture_mac/source_recorder_ring.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavric_host::capture_mac::source_recorder {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Clamps at 0 because threads can read the clock in one order and store in the other: a previous
// time of 120 against a now of 100 must not become a huge interval.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

SteadyRecorderClock::SteadyRecorderClock() : start_(std::chrono::steady_clock::now()) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  epoch_us_ = us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::uint64_t SteadyRecorderClock::monotonic_us() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void SteadyRecorderClock::sleep_us(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// At least one slot is kept, since event takes the sequence number modulo the ring size.
RingRecorder::RingRecorder(std::size_t capacity, std::shared_ptr<RecorderClock> clock)
    : clock_(std::move(clock)), epoch_us_(clock_->epoch_us()), ring_(std::max<std::size_t>(capacity, 1)) {}

void RingRecorder::event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                         std::uint64_t d) {
  if (!is_enabled()) return;
  // Numbers start at 1, so a row whose first field is 0 was never written. With a capacity of 4,
  // numbers 5 and 9 both map to slot 0. A busy slot still uses up the number, which leaves a gap
  // the snapshot can count.
  const std::uint64_t n = sequence_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::uint64_t now = now_us();
  Slot& slot = ring_[(n - 1) % ring_.size()];
  bool expected = false;
  if (!slot.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    lost_events_.fetch_add(1, kRelaxed);
  } else {
    const std::array<std::uint64_t, 8> row{n, now, kind, source, a, b, c, d};
    for (std::size_t i = 0; i < row.size(); ++i) slot.row[i].store(row[i], kRelaxed);
    slot.busy.store(false, std::memory_order_release);
  }
  // Runs even when the row was lost, so a busy slot cannot hide the first recovery from the
  // worker. The exchange succeeds only from 0, which is why a time of 0 is stored as 1.
  if (kind == RECOVERY_EPISODE) {
    std::uint64_t none = 0;
    first_recovery_us_.compare_exchange_strong(none, std::max<std::uint64_t>(now, 1), std::memory_order_release,
                                               kRelaxed);
  }
}

void RingRecorder::content(std::uint64_t source, std::uint32_t surface, std::uint64_t display_ticks, std::uint32_t sid,
                           std::uint64_t generation) {
  if (!is_enabled()) return;
  if (source != 0) {
    Source& entry = sources_[source % SOURCES];
    if (entry.owner.load(std::memory_order_acquire) == source) {
      const std::uint64_t now = now_us();
      entry.surface.store(surface, kRelaxed);
      const std::uint64_t previous = entry.last_content.exchange(now, kRelaxed);
      // Counts consecutive short intervals: frames at 10,000, 60,000 and 300,000 µs give counts of
      // 0, 1 and 0, since 50,000 is under FAST_INTERVAL_US and 240,000 is not.
      if (previous != 0 && saturating_sub(now, previous) < FAST_INTERVAL_US) {
        entry.fast_frames.fetch_add(1, kRelaxed);
      } else {
        entry.fast_frames.store(0, kRelaxed);
      }
    }
  }
  event(CONTENT, source, surface, display_ticks, sid, generation);
}

std::uint64_t RingRecorder::register_source() {
  if (!is_enabled()) return 0;
  const std::uint64_t id = next_source_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (std::size_t index = 0; index < SOURCES; ++index) {
    Source& entry = sources_[index];
    std::uint64_t free = 0;
    // BUSY keeps content and the readers off the entry while its counters are reset; the release
    // store of the token then opens it.
    if (!entry.owner.compare_exchange_strong(free, BUSY, std::memory_order_acquire)) continue;
    entry.surface.store(0, kRelaxed);
    entry.last_content.store(0, kRelaxed);
    entry.fast_frames.store(0, kRelaxed);
    entry.reported.store(0, kRelaxed);
    // The id is at least 1, which leaves 0 free to mean no token. Id 3 in entry 2 gives 3 * 64 + 2
    // = 194, and 194 % 64 finds entry 2 again.
    const std::uint64_t token = id * SOURCES + index;
    entry.owner.store(token, std::memory_order_release);
    event(SOURCE, token, 0, 0, 0, 0);
    return token;
  }
  disable();
  return 0;
}

void RingRecorder::unregister_source(std::uint64_t token) {
  if (token == 0) return;
  event(SOURCE_END, token, 0, 0, 0, 0);
  std::uint64_t expected = token;
  sources_[token % SOURCES].owner.compare_exchange_strong(expected, 0, std::memory_order_release, kRelaxed);
}

bool RingRecorder::read_lease(const Lease& lease, std::array<std::uint64_t, 8>& out) const {
  const std::uint64_t id = lease.id.load(std::memory_order_acquire);
  if (id == 0 || id == BUSY) return false;
  out[0] = id;
  for (std::size_t i = 0; i < lease.fields.size(); ++i) out[i + 1] = lease.fields[i].load(kRelaxed);
  // Keeps the field loads ahead of the second id load; a changed id means the entry was released
  // or reused midway, and the copy is dropped.
  std::atomic_thread_fence(std::memory_order_acquire);
  return lease.id.load(kRelaxed) == id;
}

std::uint64_t RingRecorder::observed_owner(std::uint64_t surface) const {
  if (surface == 0) return 0;
  for (const Source& entry : sources_) {
    const std::uint64_t owner = entry.owner.load(std::memory_order_acquire);
    if (owner == 0 || owner == BUSY || entry.surface.load(kRelaxed) != surface) continue;
    if (entry.owner.load(std::memory_order_acquire) == owner) return owner;
  }
  std::array<std::uint64_t, 8> row{};
  // A source remembers just its latest surface. After it moves from surface 44 to 45, a further
  // retain of 44 can still take the owner from a live lease on 44, where row[7] holds it.
  for (const Lease& lease : leases_) {
    if (read_lease(lease, row) && row[1] == surface) return row[7];
  }
  return 0;
}

std::uint64_t RingRecorder::retain(std::uint32_t surface_id, std::uint32_t fid, std::uint64_t generation,
                                   std::uint32_t line, std::uintptr_t buffer) {
  if (!is_enabled()) return 0;
  const std::uint64_t owner = observed_owner(surface_id);
  const std::uint64_t id = next_lease_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The search starts at the id's own index to spread claims over the table. Id 258 starts at
  // entry 2 and, if that is free, yields token 258 * 256 + 2 = 66050.
  for (std::size_t offset = 0; offset < LEASES; ++offset) {
    const std::size_t index = (id + offset) % LEASES;
    Lease& lease = leases_[index];
    std::uint64_t free = 0;
    if (!lease.id.compare_exchange_strong(free, BUSY, std::memory_order_acquire)) continue;
    const std::array<std::uint64_t, 7> fields{surface_id, fid, generation, line, now_us(), buffer, owner};
    for (std::size_t i = 0; i < fields.size(); ++i) lease.fields[i].store(fields[i], kRelaxed);
    lease.id.store(id, std::memory_order_release);
    const std::uint64_t token = id * LEASES + index;
    event(RETAIN, owner, token, surface_id, fid, line);
    return token;
  }
  lost_leases_.fetch_add(1, kRelaxed);
  return 0;
}

void RingRecorder::release(std::uint64_t lease_token) {
  if (lease_token == 0) return;
  Lease& lease = leases_[lease_token % LEASES];
  const std::uint64_t id = lease_token / LEASES;
  // A freed or reused entry has another id, so an old token stops here. The event comes before the
  // clearing because a free entry's fields may be overwritten at once.
  if (lease.id.load(std::memory_order_acquire) != id) return;
  event(RELEASED, lease.fields[6].load(kRelaxed), lease_token, lease.fields[0].load(kRelaxed),
        lease.fields[1].load(kRelaxed), lease.fields[3].load(kRelaxed));
  std::uint64_t expected = id;
  lease.id.compare_exchange_strong(expected, 0, std::memory_order_release, kRelaxed);
}

SourceReading RingRecorder::source(std::size_t index) const {
  const Source& entry = sources_[index % SOURCES];
  return {entry.owner.load(std::memory_order_acquire), entry.last_content.load(kRelaxed),
          entry.fast_frames.load(kRelaxed), entry.reported.load(kRelaxed)};
}

bool RingRecorder::mark_reported(std::size_t index, std::uint64_t owner, std::uint64_t last_content) {
  Source& entry = sources_[index % SOURCES];
  entry.reported.store(last_content, kRelaxed);
  return entry.owner.load(std::memory_order_acquire) == owner;
}

nlohmann::json RingRecorder::snapshot() const {
  const std::uint64_t at = now_us();
  const std::uint64_t high = sequence_.load(std::memory_order_acquire);
  // The window is fixed before the scan: with 32,768 slots and 40,000 events it runs from 7,233 to
  // 40,000, and later rows are left out.
  const std::uint64_t low = saturating_sub(high, ring_.size());
  std::vector<std::array<std::uint64_t, 8>> rows;
  for (Slot& slot : ring_) {
    bool expected = false;
    if (!slot.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
    std::array<std::uint64_t, 8> row{};
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = slot.row[i].load(kRelaxed);
    slot.busy.store(false, std::memory_order_release);
    if (row[0] != 0 && row[0] > low && row[0] <= high) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x[0] < y[0]; });
  nlohmann::json events = nlohmann::json::array();
  for (const auto& row : rows) events.push_back(row);
  nlohmann::json live = nlohmann::json::array();
  std::array<std::uint64_t, 8> lease_row{};
  for (const Lease& lease : leases_) {
    if (read_lease(lease, lease_row)) live.push_back(lease_row);
  }
  // The missing count covers this window alone, while the two totals run since the recorder was
  // made.
  return {{"snapshot_monotonic_us", at},
          {"sequence_high", high},
          {"overwritten_before_sequence", low},
          {"missing_records_in_window", saturating_sub(high - low, rows.size())},
          {"producer_records_lost_total", lost_events_.load(kRelaxed)},
          {"untracked_leases_total", lost_leases_.load(kRelaxed)},
          {"events", std::move(events)},
          {"live_leases", std::move(live)},
          {"live_lease_snapshot_is_atomic", false}};
}

}  // namespace tavric_host::capture_mac::source_recorder
