// The runtime that runs tasks: worker threads (or the calling thread), the
// reactor for sockets, timers and signals (Boost.Asio underneath), the clock
// and the blocking pool.
//
//   Runtime rt;                                   // multi-thread, real time
//   int v = rt.block_on(compute());               // runs a task to completion
//
//   auto rt = Runtime::virtual_time();            // tests: paused clock
//   rt.block_on(body());                          // sleeps finish instantly
//
// On a virtual-time runtime the clock stands still while any task can make
// progress and jumps to the next timer deadline when every task is waiting,
// so a 60-second timeout completes at once, with the same result on every
// run (one thread, FIFO scheduling, seeded random selects). Work in flight on
// the blocking pool holds the clock until it returns.
//
// Destroying the runtime cancels every task still alive (their destructors
// run) and waits for the blocking pool's running jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

struct RuntimeOptions {
  Flavor flavor = Flavor::multi_thread;
  // Worker threads of a multi-thread runtime; 0 means one per core.
  unsigned worker_threads = 0;
  // Paused, auto-advancing virtual clock (current-thread only).
  bool virtual_time = false;
  // Seed of the random-start select on a virtual-time runtime.
  std::uint64_t seed = 0x7461767269637274ULL;
  // Name of the worker threads (Linux keeps 15 characters).
  std::string thread_name = "tavric-runtime";
  // Upper bound of blocking-pool threads.
  unsigned max_blocking_threads = 64;
};

// While it lives, the runtime it came from is the calling thread's own: a
// dedicated thread that spawns tasks or reads the runtime's clock takes one
// first (Handle::enter). Made and dropped on the same thread.
class EnterGuard {
 public:
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;
  ~EnterGuard() = default;

 private:
  friend class Handle;
  explicit EnterGuard(std::shared_ptr<internal::RuntimeCore> core) noexcept
      : core_(std::move(core)), scope_(core_.get()) {}
  std::shared_ptr<internal::RuntimeCore> core_;
  internal::CoreScope scope_;
};

// A cheap, copyable reference to a runtime, usable from any thread.
class Handle {
 public:
  // The runtime of the calling task or worker thread; a fatal assertion
  // outside any runtime.
  static Handle current();
  static std::optional<Handle> try_current();

  Flavor flavor() const noexcept { return core_->flavor(); }
  bool is_virtual_time() const noexcept { return core_->is_virtual_time(); }
  Instant now() const { return core_->now(); }
  // Makes this runtime the calling thread's own while the guard lives.
  [[nodiscard]] EnterGuard enter() const { return EnterGuard(core_); }

  template <typename T>
  JoinHandle<T> spawn(Task<T> t) const {
    return internal::spawn_on(*core_, std::move(t));
  }

  internal::RuntimeCore& core() const noexcept { return *core_; }
  explicit Handle(std::shared_ptr<internal::RuntimeCore> c) noexcept : core_(std::move(c)) {}

 private:
  std::shared_ptr<internal::RuntimeCore> core_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime multi_thread(unsigned workers = 0) {
    RuntimeOptions o;
    o.worker_threads = workers;
    return Runtime(std::move(o));
  }
  static Runtime current_thread() {
    RuntimeOptions o;
    o.flavor = Flavor::current_thread;
    return Runtime(std::move(o));
  }
  static Runtime virtual_time(std::uint64_t seed = RuntimeOptions{}.seed) {
    RuntimeOptions o;
    o.flavor = Flavor::current_thread;
    o.virtual_time = true;
    o.seed = seed;
    return Runtime(std::move(o));
  }

  Handle handle() const noexcept { return Handle(core_); }

  template <typename T>
  JoinHandle<T> spawn(Task<T> t) {
    return internal::spawn_on(*core_, std::move(t));
  }

  // Runs `t` as a task and waits for it on the calling thread (which drives a
  // current-thread runtime). Returns its value; a panic in it is rethrown
  // here as `Panic`. Calling it from inside a runtime is a fatal assertion.
  template <typename T>
  T block_on(Task<T> t) {
    JoinHandle<T> h = spawn(std::move(t));
    wait_for(h);
    JoinResult<T> r = *h.try_join();
    if (!r) throw Panic(r.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Virtual time only: moves the clock forward by `d` and wakes the timers
  // that fall due (they run at the next block_on).
  void advance(Duration d);

 private:
  template <typename T>
  void wait_for(JoinHandle<T>& h) {
    wait_until_finished(*h.join_state());
  }
  void wait_until_finished(internal::JoinStateBase& state);
  std::shared_ptr<internal::RuntimeCore> core_;
};

}  // namespace platform::runtime
