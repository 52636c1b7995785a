// One queue of call deadlines per server: a call registers a one-shot action
// for its deadline instant and keeps the guard; one background task sleeps
// until the earliest instant and runs whatever is due. Releasing the guard
// before the instant removes the action unrun, without waking the task.
//
//   deadline::DeadlineQueue q;
//   auto guard = q.register_at(now() + 30s, [signal] { signal->fire(); });
//   guard.release();                       // or let it go out of scope
//
// `register_at` must run inside the runtime: the first registration spawns
// the queue's task there. The task ends once the last queue handle is gone;
// actions still queued then are dropped unrun.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace velid::rpc::deadline {

using platform::runtime::Instant;
using Action = std::move_only_function<void()>;
using Key = std::pair<Instant, std::uint64_t>;

struct State {
  std::map<Key, Action> entries;
  std::uint64_t next_sequence = 0;
};

class Inner {
 public:
  Inner() : wake(std::make_shared<platform::runtime::Notify>()) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // Wakes a waiting task so that it sees the queue gone and ends.
  ~Inner() { wake->notify_one(); }

  std::shared_ptr<platform::runtime::Notify> wake;
  std::mutex mu;
  State state;
  std::atomic<bool> started{false};
  // How many registrations woke the task (an earlier first deadline).
  std::atomic<std::uint64_t> wakes{0};
};

// Removes its entry when released; never keeps the queue alive.
class DeadlineGuard {
 public:
  DeadlineGuard() = default;
  DeadlineGuard(Key key, std::weak_ptr<Inner> inner) : key_(key), inner_(std::move(inner)) {}
  DeadlineGuard(DeadlineGuard&& o) noexcept : key_(std::move(o.key_)), inner_(std::exchange(o.inner_, {})) {}
  DeadlineGuard& operator=(DeadlineGuard&& o) noexcept;
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard() { release(); }

  void release();
  Instant deadline() const { return key_.first; }

 private:
  Key key_{};
  std::weak_ptr<Inner> inner_;
};

class DeadlineQueue {
 public:
  DeadlineQueue() : inner_(std::make_shared<Inner>()) {}

  DeadlineGuard register_at(Instant deadline, Action action) const;
  // Registrations that woke the queue's task, for diagnostics and tests.
  std::uint64_t wake_count() const { return inner_->wakes.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Inner> inner_;
};

// The queue's task: runs due actions in key order, outside the lock, until
// the queue is gone.
platform::runtime::Task<void> run(std::weak_ptr<Inner> inner, std::shared_ptr<platform::runtime::Notify> wake);

}  // namespace velid::rpc::deadline
