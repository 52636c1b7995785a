// Task sets and shared completions.
//
// TaskSet<T> owns a group of spawned tasks: take the finished ones without
// waiting, await the next to finish, and abort all of them when the set is
// destroyed (unless taken out first).
//
//   TaskSet<Outcome> repairs;
//   repairs.spawn(repair(a));
//   while (auto r = co_await repairs.join_next()) { ... }   // nullopt: empty
//
// SharedCompletion<T> is one completion many tasks can await (clones share
// it); the first `complete` wins.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/internal/wait_list.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

template <typename T>
class TaskSet {
 public:
  class JoinNext : public internal::LeafAwaiter<JoinNext> {
   public:
    explicit JoinNext(TaskSet* set) noexcept : set_(set) {}
    bool poll(const Waker& w) {
      if (set_->tasks_.empty()) return true;
      if ((out_ = set_->try_join_next())) return true;
      for (auto& h : set_->tasks_) {
        if (h.join_state()->poll_join(w)) {
          out_ = set_->try_join_next();
          return true;
        }
      }
      return false;
    }
    std::optional<JoinResult<T>> await_resume() { return std::move(out_); }

   private:
    TaskSet* set_;
    std::optional<JoinResult<T>> out_;
  };

  TaskSet() = default;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      tasks_ = std::move(o.tasks_);
    }
    return *this;
  }
  ~TaskSet() { abort_all(); }

  AbortHandle spawn(Task<T> t) {
    tasks_.push_back(runtime::spawn(std::move(t)));
    return tasks_.back().abort_handle();
  }
  // Adds an already spawned task.
  void insert(JoinHandle<T> h) { tasks_.push_back(std::move(h)); }

  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }

  // A finished task's outcome, without waiting; nothing if none finished.
  std::optional<JoinResult<T>> try_join_next() {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->is_finished()) {
        auto r = it->try_join();
        tasks_.erase(it);
        return r;
      }
    }
    return std::nullopt;
  }
  // Awaits the next task to finish; nothing when the set is empty.
  JoinNext join_next() { return JoinNext(this); }

  void abort_all() noexcept {
    for (auto& h : tasks_) h.abort();
    tasks_.clear();
  }
  // Takes every handle out; the set no longer aborts them.
  std::vector<JoinHandle<T>> take_all() noexcept { return std::move(tasks_); }

 private:
  std::vector<JoinHandle<T>> tasks_;
};

template <typename T>
class SharedCompletion {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    internal::WaitList waiters;
  };

 public:
  class Wait : public internal::LeafAwaiter<Wait> {
   public:
    explicit Wait(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
    Wait(Wait&& o) noexcept : s_(std::move(o.s_)) {
      if (o.node_.linked) panic("a pending completion wait was moved");
    }
    ~Wait() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      s_->waiters.remove(&node_);
    }
    bool poll(const Waker& w) {
      std::lock_guard lk(s_->mu);
      if (s_->value) return true;
      if (node_.linked) {
        node_.waker.update(w);
      } else {
        node_.waker = w;
        s_->waiters.push_back(&node_);
      }
      return false;
    }
    T await_resume() {
      std::lock_guard lk(s_->mu);
      return *s_->value;
    }

   private:
    std::shared_ptr<State> s_;
    internal::WaitNode node_;
  };

  SharedCompletion() : s_(std::make_shared<State>()) {}

  // Stores the value and wakes every waiter; false if already complete.
  bool complete(T v) {
    internal::WakeBatch batch;
    std::lock_guard lk(s_->mu);
    if (s_->value) return false;
    s_->value.emplace(std::move(v));
    while (internal::WaitNode* n = s_->waiters.pop_front()) batch.add(std::move(n->waker));
    return true;
  }
  bool is_complete() const {
    std::lock_guard lk(s_->mu);
    return s_->value.has_value();
  }
  std::optional<T> try_get() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // Completes with a copy of the value.
  Wait wait() const { return Wait(s_); }

 private:
  std::shared_ptr<State> s_;
};

// A completion filled with the task's outcome when it finishes.
template <typename T>
SharedCompletion<JoinResult<T>> share(JoinHandle<T> h) {
  SharedCompletion<JoinResult<T>> c;
  auto forward = [](JoinHandle<T> h, SharedCompletion<JoinResult<T>> c) -> Task<void> { c.complete(co_await h); };
  spawn(forward(std::move(h), c)).detach();
  return c;
}

}  // namespace platform::runtime
