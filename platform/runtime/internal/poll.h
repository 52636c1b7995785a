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

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <utility>

namespace platform::runtime {

namespace detail {

// Something a waker can wake; reference counted because wakers outlive
// suspensions (they sit in wait lists and timer queues).
class Wakeable {
 public:
  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy_self();
    }
  }
  virtual void wake() noexcept = 0;

 protected:
  explicit Wakeable(std::uint32_t initial_refs) noexcept : refs_(initial_refs) {}
  virtual ~Wakeable() = default;
  virtual void destroy_self() noexcept { delete this; }

 private:
  std::atomic<std::uint32_t> refs_;
};

}  // namespace detail

// A handle that schedules a task to be polled again. Cheap to copy; waking a
// finished or cancelled task does nothing.
class Waker {
 public:
  Waker() noexcept = default;
  explicit Waker(detail::Wakeable* target) noexcept : p_(target) {
    if (p_ != nullptr) p_->add_ref();
  }
  Waker(const Waker& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->add_ref();
  }
  Waker(Waker&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Waker& operator=(const Waker& o) noexcept {
    if (p_ != o.p_) {
      Waker tmp(o);
      std::swap(p_, tmp.p_);
    }
    return *this;
  }
  Waker& operator=(Waker&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Waker() { reset(); }

  void wake() const noexcept {
    if (p_ != nullptr) p_->wake();
  }
  bool will_wake(const Waker& o) const noexcept { return p_ == o.p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (p_ != nullptr) std::exchange(p_, nullptr)->release();
  }
  // Stores `w` unless this already wakes the same target (saves refcounting
  // on every re-poll).
  void update(const Waker& w) noexcept {
    if (!will_wake(w)) *this = w;
  }

 private:
  detail::Wakeable* p_ = nullptr;
};

namespace detail {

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

}  // namespace detail
}  // namespace platform::runtime
