#include "platform/runtime/task.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"
#include "platform/log/span.h"
#include "platform/runtime/task_local.h"

namespace platform::runtime::internal {
namespace {
thread_local Chain* tls_chain = nullptr;
// Task-local values bound outside any task.
thread_local LocalBinding* tls_thread_locals = nullptr;
std::atomic<std::uint64_t> next_task_id{1};

enum : std::uint32_t {
  kScheduled = 1,
  kRunning = 2,
  kNotified = 4,
  kAbort = 8,
  kDone = 16,
};
}  // namespace

Chain* current_chain() noexcept { return tls_chain; }

void no_chain() { panic("a runtime awaitable was awaited outside a task of the runtime"); }

void* find_local(const void* key) noexcept {
  Chain* c = tls_chain;
  if (c == nullptr) {
    for (LocalBinding* b = tls_thread_locals; b != nullptr; b = b->prev) {
      if (b->key == key) return b->value;
    }
    return nullptr;
  }
  for (; c != nullptr; c = c->parent) {
    for (LocalBinding* b = c->locals; b != nullptr; b = b->prev) {
      if (b->key == key) return b->value;
    }
  }
  return nullptr;
}

Chain* push_local(LocalBinding* b) noexcept {
  Chain* c = tls_chain;
  LocalBinding*& head = c != nullptr ? c->locals : tls_thread_locals;
  b->prev = head;
  head = b;
  return c;
}

void pop_local(Chain* owner, LocalBinding* b) noexcept {
  LocalBinding*& head = owner != nullptr ? owner->locals : tls_thread_locals;
  if (head != b) {
    // A binding outlived one made after it: the lookups of its task are
    // already wrong, so stop here.
    std::fputs("fatal: task-local bindings ended out of order\n", stderr);
    std::abort();
  }
  head = b->prev;
}

bool Chain::drive(const Waker& w) {
  Chain* prev = tls_chain;
  const Waker* prev_waker = waker_;
  tls_chain = this;
  waker_ = &w;
  // The log's entered span follows the stack being driven.
  std::uint64_t* prev_span = platform::log::detail::swap_span_cell(&span);
  struct Restore {
    Chain* self;
    Chain* prev;
    const Waker* prev_waker;
    std::uint64_t* prev_span;
    ~Restore() {
      tls_chain = prev;
      self->waker_ = prev_waker;
      platform::log::detail::swap_span_cell(prev_span);
    }
  } restore{this, prev, prev_waker, prev_span};

  std::coroutine_handle<> h;
  if (!started_) {
    started_ = true;
    h = start_;
  } else if (done_) {
    return true;
  } else {
    if (leaf_ == nullptr) panic("a task suspended on an awaitable that is not the runtime's");
    if (!leaf_->poll(w)) return false;
    h = leaf_handle_;
    leaf_ = nullptr;
  }
  h.resume();
  if (done_) return true;
  if (leaf_ == nullptr) panic("a task suspended on an awaitable that is not the runtime's");
  return false;
}

JoinStateBase::JoinStateBase() noexcept : Wakeable(2), id_(next_task_id.fetch_add(1, std::memory_order_relaxed)) {}

void TaskBase::wake() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & (kDone | kScheduled)) != 0) return;
    if ((s & kRunning) != 0) {
      if (state_.compare_exchange_weak(s, s | kNotified, std::memory_order_acq_rel)) return;
      continue;
    }
    if (state_.compare_exchange_weak(s, s | kScheduled, std::memory_order_acq_rel)) {
      rt_->schedule(this);
      return;
    }
  }
}

void TaskBase::abort() noexcept {
  state_.fetch_or(kAbort, std::memory_order_acq_rel);
  wake();
}

void TaskBase::run() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & kDone) != 0) return;  // cancelled at shutdown while queued
    const std::uint32_t next = (s & ~(kScheduled | kNotified)) | kRunning;
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) {
      s = next;
      break;
    }
  }
  PanicCatchScope catching;
  // One waker for every poll of this run: the queue's reference keeps the
  // task alive throughout, and a waker made per poll would be let go between
  // polls, which a reader (and the analyzer) must then prove harmless.
  const Waker self(this);
  for (;;) {
    if ((s & kAbort) != 0) {
      cancel_root();
      complete();
      return;
    }
    bool done = false;
    try {
      done = poll_root(self);
    } catch (...) {
      fail_root(panic_text(std::current_exception()));
      done = true;
    }
    if (done) {
      complete();
      return;
    }
    s = state_.load(std::memory_order_acquire);
    for (;;) {
      if ((s & kAbort) != 0) break;
      if ((s & kNotified) != 0) {
        // Woken while polling: go to the back of the queue rather than spin.
        if (state_.compare_exchange_weak(s, (s & ~(kRunning | kNotified)) | kScheduled, std::memory_order_acq_rel)) {
          rt_->schedule(this);
          return;
        }
        continue;
      }
      if (state_.compare_exchange_weak(s, s & ~kRunning, std::memory_order_acq_rel)) return;
    }
  }
}

void TaskBase::cancel_now() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & (kDone | kRunning)) != 0) return;
    if (state_.compare_exchange_weak(s, s | kRunning, std::memory_order_acq_rel)) break;
  }
  cancel_root();
  complete();
}

void TaskBase::complete() noexcept {
  state_.store(kDone, std::memory_order_release);
  finish();
  rt_->unregister_task(this);
  release();  // the reference the runtime held since spawn
}

void log_task_panic(const std::string& text) noexcept {
  TAVRIC_ERROR("platform::runtime", "task panicked", {"panic", text});
}

}  // namespace platform::runtime::internal
