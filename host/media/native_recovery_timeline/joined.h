// The joined recovery timeline itself: for up to four native sessions of
// the process, one fixed-size capture each of the rows many components
// record by the session's key, written to the log once when the session
// ends or fails. Recording never waits: a lane lock or row slot another
// thread holds counts the row dropped.
//
//   auto timeline = std::make_shared<JoinedTimeline>();
//   native_recovery_timeline::install(timeline);
//   auto guard = native_recovery_timeline::register_root(key, anchor_us);  // with TAVRIC_NATIVE_GOOGCC_TIMING=1
//   native_recovery_timeline::record(key, 8, 23, {sid, source});
//   // dropping the guard logs "native joined recovery rows" chunks and
//   // the WARN "native joined recovery timeline"
//
// A row repeating its lane's last row (same reason and facts) only counts
// up; the ring keeps the last 16,384 rows and counts what it overwrote.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/media/native_recovery_timeline/timeline.h"

namespace tavric_host::native_recovery_timeline {

// The name of a reason code; none above 131.
std::optional<std::string_view> reason_name(std::uint64_t code);

struct Row {
  std::array<std::int64_t, 20> facts{};
  std::uint64_t seq = 0;  // 0: empty
  std::uint64_t first_us = 0, last_us = 0, count = 0, reason = 0, lane = 0;
  std::int64_t last_context = Timeline::kAbsent;
};

// One row behind a busy byte taken without waiting.
class Slot {
 public:
  bool write(const Row& row);
  // The row, when the slot holds one and is not busy.
  std::optional<Row> read() const;
  // Takes the busy byte; false when it was held.
  bool try_lock() const;
  void unlock() const { busy_.store(0, std::memory_order_release); }
  Row& row() { return row_; }

 private:
  mutable std::atomic<std::uint8_t> busy_{0};
  Row row_;
};

// The slot's row as compact JSON (keys sorted); none when empty or busy.
std::optional<std::string> slot_json(const Slot& slot);
// A row as the export writes it: `slot_json`'s keys and "lane".
std::string row_json(const Row& row, bool with_lane);

struct ExportSummary {
  std::uint64_t exported = 0, window = 0, emitted_bytes = 0, skipped = 0, in_flight_at_freeze = 0;
  bool truncated = false;
};

class JoinedTimeline final : public Timeline {
 public:
  static constexpr std::size_t kRoots = 4;
  static constexpr std::uint64_t kRing = 16'384;
  static constexpr std::size_t kLanes = 64;
  static constexpr std::size_t kFacts = 20;
  static constexpr std::size_t kPaid = 128;
  static constexpr std::size_t kOutputCap = 4'194'304;
  static constexpr std::size_t kChunkCap = 65'535;
  static constexpr std::uint64_t kBoundaryMask = 0x701213;
  static constexpr std::uint64_t kRootMemoryBytes = 3'776'568;

  using Clock = std::function<Instant()>;
  // `clock` gives the instants rows are stamped with.
  explicit JoinedTimeline(Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~JoinedTimeline() override;

  void record(std::uint64_t key, std::uint8_t lane, std::uint8_t code, std::span<const std::int64_t> values) override;
  std::optional<std::int64_t> stamp(std::uint64_t key, Instant at) override;
  void freeze(std::uint64_t key) override;
  // Only with TAVRIC_NATIVE_GOOGCC_TIMING exactly "1" (read each time).
  bool register_root(std::uint64_t key, std::int64_t anchor_us) override;
  void fail(std::uint64_t key) override;
  void end(std::uint64_t key) override;
  void paid_sent(std::uint64_t key, std::uint64_t sequence, std::int64_t a, std::int64_t b);

  // Logs the capture's rows and summary once; none when the key has no
  // capture or it was exported already.
  std::optional<ExportSummary> export_capture(std::uint64_t key, bool failed);

  struct Counters {
    std::uint64_t dropped = 0, overwritten = 0, claims = 0, successes = 0, evictions = 0;
  };
  std::optional<Counters> counters(std::uint64_t key) const;
  std::uint64_t unregistered() const noexcept { return unregistered_.load(std::memory_order_relaxed); }

  struct Capture;

 private:
  Capture* find(std::uint64_t key) const;
  std::uint64_t stamp_now(const Capture& capture) const;

  Clock clock_;
  std::array<std::atomic<std::uint64_t>, kRoots> owners_{};
  std::array<std::unique_ptr<Capture>, kRoots> captures_;
  std::atomic<bool> roots_made_{false};
  std::atomic<std::uint64_t> unregistered_{0};
};

}  // namespace tavric_host::native_recovery_timeline
