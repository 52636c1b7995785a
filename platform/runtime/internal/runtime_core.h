// The runtime's scheduler and timer interfaces as seen by the templates in the
// public headers. The implementation (and Boost.Asio) stays in runtime.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/runtime/clock.h"
#include "platform/runtime/internal/poll.h"

namespace platform::runtime {
enum class Flavor : std::uint8_t { current_thread, multi_thread };
}

namespace platform::runtime::internal {

class TaskBase;

struct TimerEntry {
  Instant deadline{};
  std::uint64_t seq = 0;
  Waker waker;
  bool linked = false;
  bool fired = false;
};

struct TimerOrder {
  bool operator()(const TimerEntry* a, const TimerEntry* b) const noexcept {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a->seq < b->seq;
  }
};

// Pending sleeps, ordered by deadline. Thread-safe.
class TimerQueue {
 public:
  // Returns true when `e` is now the earliest entry (the driver re-arms).
  bool insert(TimerEntry* e);
  void remove(TimerEntry* e);
  // Keeps the entry's waker current; false if it already fired.
  bool refresh(TimerEntry* e, const Waker& w);
  // Wakes every entry due at `now`; returns the next deadline left.
  std::optional<Instant> fire_until(Instant now);
  std::optional<Instant> next_deadline();
  bool empty();

 private:
  std::mutex mu_;
  std::set<TimerEntry*, TimerOrder> entries_;
  std::uint64_t seq_ = 0;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  virtual ~RuntimeCore() = default;

  // Queues the task to be polled by a worker.
  virtual void schedule(TaskBase* task) = 0;
  // Wakes `w` from a completion handler. On a worker of a multi-thread
  // runtime the task it wakes is polled right here, after the wake, rather
  // than through the reactor's shared queue; elsewhere this is w.wake().
  virtual void wake_here(Waker w) noexcept = 0;
  // Live-task bookkeeping, so shutdown can cancel what is left.
  // register_task returns false when the runtime is shutting down.
  virtual bool register_task(TaskBase* task) = 0;
  virtual void unregister_task(TaskBase* task) = 0;

  virtual Instant now() const = 0;
  // Adds a timer; the driver is re-armed when it becomes the earliest.
  virtual void add_timer(TimerEntry* e) = 0;
  void remove_timer(TimerEntry* e) { timers_.remove(e); }
  bool refresh_timer(TimerEntry* e, const Waker& w) { return timers_.refresh(e, w); }

  virtual Flavor flavor() const noexcept = 0;
  virtual bool is_virtual_time() const noexcept = 0;
  // Uniform in [0, n): random-start select. Seeded (deterministic) on a
  // virtual-time runtime.
  virtual std::uint32_t random_below(std::uint32_t n) = 0;

  // Work outside the runtime's threads that will come back (a blocking job):
  // while any is in flight a virtual clock does not jump ahead.
  virtual void hold_clock() = 0;
  virtual void release_clock() = 0;

  // Runs `fn` on the blocking pool.
  virtual void run_blocking(void (*fn)(void*), void* arg) = 0;

  // Drives a current-thread runtime until `done()` (called on this thread).
  virtual void drive_until(bool (*done)(void*), void* arg) = 0;

 protected:
  TimerQueue timers_;
};

// The runtime whose task or worker thread this is, or null.
RuntimeCore* current_core() noexcept;
std::shared_ptr<RuntimeCore> current_core_shared();
RuntimeCore& require_core();

// Sets the ambient runtime for a scope (worker threads, block_on, pool jobs).
class CoreScope {
 public:
  explicit CoreScope(RuntimeCore* core) noexcept;
  ~CoreScope();
  CoreScope(const CoreScope&) = delete;
  CoreScope& operator=(const CoreScope&) = delete;

 private:
  RuntimeCore* prev_;
};

}  // namespace platform::runtime::internal
