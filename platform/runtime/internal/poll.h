// The polling machinery under every awaitable of the runtime.
//
// A spawned task is a stack of C++ coroutines. Its innermost suspension is
// always one of the runtime's own awaiters (a "leaf"), which can be asked
// again and again whether it is ready, registering the task's waker while it
// is not. Waking a task only schedules it; the scheduler then re-polls the
// leaf and resumes the coroutine stack only when the leaf is ready. This is
// what makes cancellation safe: nobody but the task's runner ever resumes or
// destroys its frames, so destroying a suspended stack (abort, a lost select)
// just runs destructors, and each leaf's destructor unlinks it from whatever
// wait list it sits on. A select polls several leaves or sub-stacks ("chains")
// with the same waker.
#pragma once

#include <coroutine>
#include <cstdint>

#include "platform/runtime/waker.h"

namespace platform::runtime {

namespace internal {

// One task-local value bound on a chain (see task_local.h): a stack of these,
// innermost first, with the binding's own key.
struct LocalBinding {
  const void* key = nullptr;
  void* value = nullptr;
  LocalBinding* prev = nullptr;
};

// A runtime awaiter that can be polled. `poll` returns true when the awaiter
// is ready (its result is then taken by await_resume); otherwise it has
// registered `w` to be woken when readiness may have changed. poll may be
// called any number of times and must be cheap when nothing changed.
class Leaf {
 public:
  virtual bool poll(const Waker& w) = 0;

 protected:
  // Virtual only so that every awaiter's destructor is too (clang warns about
  // destroying polymorphic types otherwise); awaiters are never deleted
  // through a Leaf pointer.
  virtual ~Leaf() = default;
};

// One coroutine stack driven by polling: a spawned task's body, or one
// coroutine branch of a select.
class Chain {
 public:
  explicit Chain(std::coroutine_handle<> start = {}) noexcept : start_(start) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void reset(std::coroutine_handle<> start) noexcept {
    start_ = start;
    started_ = false;
    done_ = false;
    leaf_ = nullptr;
    leaf_handle_ = {};
    locals = nullptr;
    parent = nullptr;
    span = 0;
  }

  // A combinator's branch runs inside the task that polls it: its lookups of
  // task-local values fall through to that chain's, and it starts in the
  // log span that chain has entered.
  void set_parent(Chain* p) noexcept {
    if (!started_ && p != nullptr) span = p->span;
    parent = p;
  }

  // Runs the stack until it completes (true) or suspends on a leaf that is
  // not ready (false).
  bool drive(const Waker& w);

  bool done() const noexcept { return done_; }
  void mark_done() noexcept { done_ = true; }
  const Waker& waker() const noexcept { return *waker_; }
  void suspend_on(Leaf* leaf, std::coroutine_handle<> h) noexcept {
    leaf_ = leaf;
    leaf_handle_ = h;
  }

 private:
  std::coroutine_handle<> start_;
  bool started_ = false;
  bool done_ = false;
  Leaf* leaf_ = nullptr;
  std::coroutine_handle<> leaf_handle_;
  const Waker* waker_ = nullptr;

 public:
  // The task-local values bound on this stack, innermost first.
  LocalBinding* locals = nullptr;
  // The chain whose values show through (a select's task), or null for a
  // spawned task's own stack.
  Chain* parent = nullptr;
  // The log span this stack has entered (0: none); the log's current span
  // while the stack is being driven.
  std::uint64_t span = 0;
};

// The chain being driven on this thread, or null outside any task.
Chain* current_chain() noexcept;
// Fatal: a runtime awaiter was awaited outside a task of the runtime.
[[noreturn]] void no_chain();

inline Chain* require_chain() {
  Chain* c = current_chain();
  if (c == nullptr) no_chain();
  return c;
}

// Base for leaf awaiters: gives them the coroutine awaiter interface.
// Derived classes implement `bool poll(const Waker&)` and `await_resume()`.
template <typename Derived>
class LeafAwaiter : public Leaf {
 public:
  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    Chain* c = require_chain();
    if (static_cast<Derived*>(this)->poll(c->waker())) return false;
    c->suspend_on(this, h);
    return true;
  }

 protected:
  ~LeafAwaiter() = default;
};

}  // namespace internal
}  // namespace platform::runtime
