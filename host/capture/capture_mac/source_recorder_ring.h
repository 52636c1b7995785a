// The source recorder proper: the lock-free tables the capture path records
// into (an event ring, live retention leases, registered capture sources)
// and the snapshot the recorder's worker saves as evidence.
//
// Producers never allocate, wait or retain pixels: a slot under reading or
// writing is skipped and counted, a full lease table is counted, a full
// source table turns the recorder off for good (partial coverage must not
// pass for complete coverage). Readers use the same atomics and drop a torn
// row. Every time is in whole µs since the recorder was made.
//
//   auto clock = std::make_shared<SteadyRecorderClock>();
//   auto ring = std::make_shared<RingRecorder>(EVENTS, clock);
//   ring->event(OP, token, 1, 2, 3, 4);
//   nlohmann::json s = ring->snapshot();   // "events", "live_leases", ...
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/capture/capture_mac/source_recorder.h"

namespace tavric_host::capture_mac::source_recorder {

inline constexpr std::size_t EVENTS = 32'768;
inline constexpr std::size_t LEASES = 256;
inline constexpr std::size_t SOURCES = 64;
inline constexpr std::uint64_t BUSY = ~std::uint64_t{0};
// Content intervals shorter than this count as fast.
inline constexpr std::uint64_t FAST_INTERVAL_US = 100'000;

// Further event kinds of the recorder's own calls.
inline constexpr std::uint64_t RETAIN = 10;
inline constexpr std::uint64_t RELEASED = 12;
inline constexpr std::uint64_t SOURCE = 13;
inline constexpr std::uint64_t SOURCE_END = 16;
inline constexpr std::uint64_t IDLE_STATE = 23;

// The recorder's time: monotonic µs since it was made, the wall clock at
// that moment, and the worker's sleeps. Tests give a virtual one.
class RecorderClock {
 public:
  virtual ~RecorderClock() = default;
  virtual std::uint64_t monotonic_us() = 0;
  // Wall-clock µs since the UNIX epoch when the clock was made (0 before it).
  virtual std::uint64_t epoch_us() = 0;
  virtual void sleep_us(std::uint64_t us) = 0;
};

class SteadyRecorderClock final : public RecorderClock {
 public:
  SteadyRecorderClock();
  std::uint64_t monotonic_us() override;
  std::uint64_t epoch_us() override { return epoch_us_; }
  void sleep_us(std::uint64_t us) override;

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t epoch_us_ = 0;
};

// What the worker reads of one source entry.
namespace testing {
class SlotHold;
}  // namespace testing

struct SourceReading {
  std::uint64_t owner = 0;
  std::uint64_t last_content = 0;
  std::uint64_t fast_frames = 0;
  std::uint64_t reported = 0;
};

class RingRecorder final : public Recorder {
 public:
  RingRecorder(std::size_t capacity, std::shared_ptr<RecorderClock> clock);

  std::uint64_t retain(std::uint32_t surface_id, std::uint32_t fid, std::uint64_t generation, std::uint32_t line,
                       std::uintptr_t buffer) override;
  void release(std::uint64_t lease) override;
  // A recovery episode's opening also marks the process's first recovery
  // request (what the worker's recovery trigger waits for).
  void event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
             std::uint64_t d) override;
  void content(std::uint64_t source, std::uint32_t surface, std::uint64_t display_ticks, std::uint32_t sid,
               std::uint64_t generation) override;
  std::uint64_t register_source() override;
  void unregister_source(std::uint64_t token) override;
  bool is_enabled() const noexcept override { return enabled_.load(std::memory_order_acquire); }

  // Off for the rest of the process.
  void disable() noexcept { enabled_.store(false, std::memory_order_release); }
  std::uint64_t now_us() const { return clock_->monotonic_us(); }
  std::uint64_t epoch_us() const noexcept { return epoch_us_; }
  RecorderClock& clock() const noexcept { return *clock_; }
  // Monotonic µs of the first recovery request, at least 1; 0 = none yet.
  std::uint64_t first_recovery_us() const noexcept { return first_recovery_us_.load(std::memory_order_acquire); }
  std::size_t capacity() const noexcept { return ring_.size(); }

  SourceReading source(std::size_t index) const;
  // Marks the entry's last content as reported; true when `owner` still owns
  // the entry afterwards.
  bool mark_reported(std::size_t index, std::uint64_t owner, std::uint64_t last_content);

  nlohmann::json snapshot() const;

 private:
  friend class testing::SlotHold;

  struct Slot {
    std::atomic<bool> busy{false};
    std::array<std::atomic<std::uint64_t>, 8> row{};
  };
  struct Lease {
    std::atomic<std::uint64_t> id{0};
    std::array<std::atomic<std::uint64_t>, 7> fields{};
  };
  struct Source {
    std::atomic<std::uint64_t> owner{0};
    std::atomic<std::uint64_t> surface{0};
    std::atomic<std::uint64_t> last_content{0};
    std::atomic<std::uint64_t> fast_frames{0};
    std::atomic<std::uint64_t> reported{0};
  };

  std::uint64_t observed_owner(std::uint64_t surface) const;
  // [id, the seven fields] when the entry holds a whole live lease.
  bool read_lease(const Lease& lease, std::array<std::uint64_t, 8>& out) const;

  std::shared_ptr<RecorderClock> clock_;
  std::uint64_t epoch_us_ = 0;
  std::atomic<bool> enabled_{true};
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> lost_events_{0};
  std::atomic<std::uint64_t> lost_leases_{0};
  std::atomic<std::uint64_t> next_lease_{0};
  std::atomic<std::uint64_t> next_source_{0};
  std::atomic<std::uint64_t> first_recovery_us_{0};
  mutable std::vector<Slot> ring_;  // the reader claims slots as producers do
  std::array<Lease, LEASES> leases_{};
  std::array<Source, SOURCES> sources_{};
};

namespace testing {
// Keeps ring slot `index` claimed for one scope, as a reader does while it
// reads the slot: an event that lands there meanwhile is lost and counted.
class SlotHold {
 public:
  SlotHold(const RingRecorder& ring, std::size_t index) : slot_(ring.ring_[index % ring.ring_.size()]) {
    bool expected = false;
    held_ = slot_.busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  ~SlotHold() {
    if (held_) slot_.busy.store(false, std::memory_order_release);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  bool held() const noexcept { return held_; }

 private:
  RingRecorder::Slot& slot_;
  bool held_ = false;
};
}  // namespace testing

}  // namespace tavric_host::capture_mac::source_recorder
