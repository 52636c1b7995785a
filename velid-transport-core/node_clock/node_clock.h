// The node's one time source for what it writes into replicated documents,
// and the watch over the host's clock.
//
//   auto nc = co_await NodeClock::start({.max_offset = 500ms}, data_dir);   // or the start error text
//   auto store = Store::open({.dir = ..., .clock = nc->docs()});
//   nc->health();                                                          // Unknown until the first tick
//
// `DocsClock::now` blocks the calling thread while the clock must wait for
// physical time (at most the maximum offset after absorbing a remote value):
// only the document store's writer thread calls it, never a runtime worker.
// The warnings of `now` and `observe` share one limiter: one a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/docs/clock.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/clock/clock.h"
#include "velid-transport-core/hlc/hlc.h"

namespace velid_transport_core::node_clock {

inline constexpr std::string_view kMarkFile = "hlc.mark";

struct ClockSettings {
  // The largest host-clock offset tolerated: the clock's maximum drift and
  // the health assessment's bound.
  std::chrono::nanoseconds max_offset = std::chrono::milliseconds(500);
  // Off: no hybrid logical clock, no mark file, no docs clock.
  bool hlc_enabled = true;
};

// Allows one warning per 60 s of the monotonic clock.
class WarnLimiter {
 public:
  explicit WarnLimiter(std::shared_ptr<const hlc::PhysicalClock> clock) : clock_(std::move(clock)) {}
  bool allow();

 private:
  std::shared_ptr<const hlc::PhysicalClock> clock_;
  std::mutex mu_;
  std::optional<std::chrono::nanoseconds> last_;
};

// The document store's clock over the node's hybrid logical clock.
class DocsClock final : public platform::docs::Clock {
 public:
  DocsClock(std::shared_ptr<hlc::Hlc> hlc, std::shared_ptr<const hlc::PhysicalClock> clock)
      : hlc_(std::move(hlc)), limiter_(std::move(clock)) {}
  // Blocks (a thread sleep) while the clock must wait; "clock unavailable: …"
  // when the reservation cannot be written.
  std::expected<std::uint64_t, std::string> now() override;
  bool observe(std::uint64_t timestamp) override;
  std::uint64_t max_future_shift() const override { return hlc_->max_drift_micros() << 1U; }

 private:
  std::shared_ptr<hlc::Hlc> hlc_;
  WarnLimiter limiter_;
};

// The node's current clock health, written by the health task only.
class HealthCell {
 public:
  clock::ClockHealth get() const {
    std::shared_lock lock(mu_);
    return value_;
  }

 private:
  friend void store_health(HealthCell& cell, clock::ClockHealth next);
  mutable std::shared_mutex mu_;
  clock::ClockHealth value_ = clock::ClockHealth::unknown();
};

// Compares with the current value, logs the change and stores it.
void store_health(HealthCell& cell, clock::ClockHealth next);

using StatusSource = std::function<clock::LocalClockStatus()>;

// Every 60 s (the first tick at once, missed ticks back to back): reports
// wall-clock steps and publishes the assessed health. Never completes.
platform::runtime::Task<void> health_task(std::chrono::nanoseconds max_offset,
                                          std::shared_ptr<const hlc::PhysicalClock> clock,
                                          std::shared_ptr<HealthCell> cell,
                                          StatusSource status = clock::local_clock_status);

class NodeClock {
 public:
  struct Options {
    // None: a SystemClock.
    std::shared_ptr<const hlc::PhysicalClock> physical;
    // None: the kernel's status.
    StatusSource status;
  };
  // Inside a runtime. Fails with "cannot read the hybrid logical clock mark
  // <path>: <error>; deleting the file restarts the clock from the wall clock".
  static platform::runtime::Task<std::expected<NodeClock, std::string>> start(
      ClockSettings settings, std::optional<std::filesystem::path> data_dir, Options options);
  static platform::runtime::Task<std::expected<NodeClock, std::string>> start(
      ClockSettings settings, std::optional<std::filesystem::path> data_dir) {
    return start(settings, std::move(data_dir), Options{});
  }

  clock::ClockHealth health() const { return health_->get(); }
  // None when the hybrid logical clock is switched off.
  const std::shared_ptr<hlc::Hlc>& hlc() const { return hlc_; }
  const std::shared_ptr<DocsClock>& docs() const { return docs_; }

 private:
  std::shared_ptr<HealthCell> health_;
  platform::runtime::AbortOnDrop<void> task_;
  std::shared_ptr<hlc::Hlc> hlc_;
  std::shared_ptr<DocsClock> docs_;
};

}  // namespace velid_transport_core::node_clock
