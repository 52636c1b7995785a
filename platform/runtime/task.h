// Tasks: the unit of concurrency of the runtime.
//
// A `Task<T>` is a lazy coroutine. Awaiting it inside another task runs it in
// place; `spawn` hands it to the runtime as an independent task and returns a
// `JoinHandle<T>`, which reports exactly one of: the value, `cancelled`, or
// `panicked` with its text.
//
//   Task<int> add(int a, int b) { co_await yield_now(); co_return a + b; }
//   auto h = spawn(add(1, 2));
//   JoinResult<int> r = co_await h;          // r.value() == 3
//
// Cancellation is destruction: `abort()` (or losing a select) destroys the
// task's suspended coroutine frames at their await point, which runs the
// destructors of everything the task holds. RAII guards are therefore the
// way to say "when this is dropped, do X". A panic (see panic.h) unwinds only
// its own task. Dropping a JoinHandle detaches the task; `AbortOnDrop` aborts
// instead.
//
// Lambdas that are coroutines must not capture by reference anything that
// dies before the task does; pass state as parameters (they are copied into
// the coroutine frame).
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/runtime_core.h"
#include "platform/runtime/panic.h"

namespace platform::runtime {

template <typename T = void>
class Task;

// Why a task produced no value.
class JoinError {
 public:
  enum class Kind : std::uint8_t { cancelled, panicked };

  static JoinError cancelled() { return JoinError(Kind::cancelled, "task was cancelled"); }
  static JoinError panicked(std::string text) { return JoinError(Kind::panicked, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::panicked; }
  // The panic text, or "task was cancelled".
  const std::string& text() const noexcept { return text_; }

 private:
  JoinError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

namespace internal {

void log_task_panic(const std::string& text) noexcept;

struct PromiseBase {
  std::coroutine_handle<> continuation;
  Chain* root_chain = nullptr;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct Final {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.root_chain != nullptr) p.root_chain->mark_done();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U = T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <typename T>
struct Promise<T&> : PromiseBase {
  T* value = nullptr;
  Task<T&> get_return_object() noexcept;
  void return_value(T& v) noexcept { value = &v; }
  T& take() {
    if (exception) std::rethrow_exception(exception);
    return *value;
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace internal

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = internal::Promise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  explicit operator bool() const noexcept { return static_cast<bool>(h_); }
  Handle handle() const noexcept { return h_; }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
        h.promise().continuation = parent;
        return h;
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  Handle h_;
};

namespace internal {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
template <typename T>
Task<T&> Promise<T&>::get_return_object() noexcept {
  return Task<T&>(std::coroutine_handle<Promise<T&>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<Task<T>> : std::true_type {};

// Shared between a running unit of work and the handles that wait for it.
// Starts with two references: the work itself and its JoinHandle.
class JoinStateBase : public Wakeable {
 public:
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // True once finished; otherwise `w` is woken at the finish.
  bool poll_join(const Waker& w) {
    if (is_finished()) return true;
    std::lock_guard lk(join_mu_);
    if (is_finished()) return true;
    join_waker_.update(w);
    return false;
  }
  void clear_join_waker() {
    std::lock_guard lk(join_mu_);
    join_waker_.reset();
  }
  virtual void abort() noexcept {}
  void wake() noexcept override {}
  std::uint64_t id() const noexcept { return id_; }

 protected:
  JoinStateBase() noexcept;
  void finish() noexcept {
    Waker w;
    {
      std::lock_guard lk(join_mu_);
      finished_.store(true, std::memory_order_release);
      w = std::move(join_waker_);
    }
    w.wake();
  }

 private:
  std::mutex join_mu_;
  Waker join_waker_;
  std::atomic<bool> finished_{false};
  std::uint64_t id_;
};

template <typename T>
struct ResultSlot {
  std::optional<JoinResult<T>> result;
};

// The scheduling state machine of a spawned task (not templated).
class TaskBase : public JoinStateBase {
 public:
  explicit TaskBase(RuntimeCore* rt) noexcept : rt_(rt) {}
  void wake() noexcept override;
  void abort() noexcept override;
  // Polls the task once; called by a runtime worker holding a reference.
  void run() noexcept;
  // Cancels a task that can no longer run (runtime shutdown).
  void cancel_now() noexcept;
  RuntimeCore* runtime() const noexcept { return rt_; }

  // Runtime bookkeeping (intrusive list of live tasks).
  TaskBase* live_prev = nullptr;
  TaskBase* live_next = nullptr;
  bool live_linked = false;

 protected:
  // Drives the root chain; true when the task completed (result stored).
  virtual bool poll_root(const Waker& w) = 0;
  // Destroys the frames and stores `cancelled`.
  virtual void cancel_root() noexcept = 0;
  // Destroys the frames and stores `panicked(text)`.
  virtual void fail_root(std::string text) noexcept = 0;

 private:
  void complete() noexcept;
  RuntimeCore* rt_;
  std::atomic<std::uint32_t> state_{0};
};

template <typename T>
class TaskCore final : public TaskBase, public ResultSlot<T> {
 public:
  TaskCore(RuntimeCore* rt, Task<T> t) noexcept : TaskBase(rt), task_(std::move(t)) {
    chain_.reset(task_.handle());
    task_.handle().promise().root_chain = &chain_;
  }

 protected:
  bool poll_root(const Waker& w) override {
    if (!chain_.drive(w)) return false;
    auto& p = task_.handle().promise();
    if (p.exception) {
      std::string text = panic_text(p.exception);
      log_task_panic(text);
      this->result.emplace(std::unexpected(JoinError::panicked(std::move(text))));
    } else if constexpr (std::is_void_v<T>) {
      this->result.emplace();
    } else {
      this->result.emplace(p.take());
    }
    task_ = Task<T>();
    return true;
  }
  void cancel_root() noexcept override {
    task_ = Task<T>();
    this->result.emplace(std::unexpected(JoinError::cancelled()));
  }
  void fail_root(std::string text) noexcept override {
    log_task_panic(text);
    task_ = Task<T>();
    this->result.emplace(std::unexpected(JoinError::panicked(std::move(text))));
  }

 private:
  // The chain outlives the task's frames: their task-local bindings and
  // entered spans point into it.
  Chain chain_;
  Task<T> task_;
};

}  // namespace internal

// Stops a task at its next suspension point. Cloneable; outlives the task.
class AbortHandle {
 public:
  AbortHandle() noexcept = default;
  explicit AbortHandle(internal::JoinStateBase* s) noexcept : s_(s) {
    if (s_ != nullptr) s_->add_ref();
  }
  AbortHandle(const AbortHandle& o) noexcept : AbortHandle(o.s_) {}
  AbortHandle(AbortHandle&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  AbortHandle& operator=(AbortHandle o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~AbortHandle() {
    if (s_ != nullptr) s_->release();
  }
  void abort() const noexcept {
    if (s_ != nullptr) s_->abort();
  }
  bool is_finished() const noexcept { return s_ == nullptr || s_->is_finished(); }

 private:
  internal::JoinStateBase* s_ = nullptr;
};

// Owning handle of a spawned task or blocking job. Await it for the outcome
// (once). Dropping it detaches the work.
template <typename T>
class [[nodiscard]] JoinHandle : public internal::LeafAwaiter<JoinHandle<T>> {
 public:
  JoinHandle() noexcept = default;
  JoinHandle(internal::JoinStateBase* s, internal::ResultSlot<T>* slot) noexcept : s_(s), slot_(slot) {}
  JoinHandle(JoinHandle&& o) noexcept : s_(std::exchange(o.s_, nullptr)), slot_(std::exchange(o.slot_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::exchange(o.s_, nullptr);
      slot_ = std::exchange(o.slot_, nullptr);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }
  // Done (value, panic or cancellation), without waiting.
  bool is_finished() const noexcept { return s_ == nullptr || s_->is_finished(); }
  void abort() const noexcept {
    if (s_ != nullptr) s_->abort();
  }
  AbortHandle abort_handle() const noexcept { return AbortHandle(s_); }
  std::uint64_t id() const noexcept { return s_ != nullptr ? s_->id() : 0; }
  // Lets the work run on with nobody waiting for it.
  void detach() noexcept {
    if (s_ != nullptr) {
      s_->clear_join_waker();
      std::exchange(s_, nullptr)->release();
      slot_ = nullptr;
    }
  }
  // The outcome if finished, without waiting. Takes it: a handle yields one
  // outcome.
  std::optional<JoinResult<T>> try_join() {
    if (s_ == nullptr || !s_->is_finished()) return std::nullopt;
    return take();
  }

  // For the runtime's own waiting (block_on, task sets).
  internal::JoinStateBase* join_state() const noexcept { return s_; }

  bool poll(const Waker& w) {
    if (s_ == nullptr) panic("a join handle was awaited after its outcome was taken");
    return s_->poll_join(w);
  }
  JoinResult<T> await_resume() { return take(); }

 private:
  JoinResult<T> take() {
    JoinResult<T> r = std::move(*slot_->result);
    detach();
    return r;
  }
  internal::JoinStateBase* s_ = nullptr;
  internal::ResultSlot<T>* slot_ = nullptr;
};

// A JoinHandle that aborts its task when dropped.
template <typename T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> h) noexcept : h_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~AbortOnDrop() { h_.abort(); }
  JoinHandle<T>& handle() noexcept { return h_; }
  // Gives up the abort-on-drop duty.
  JoinHandle<T> release() noexcept { return std::move(h_); }

 private:
  JoinHandle<T> h_;
};

namespace internal {
template <typename T>
JoinHandle<T> spawn_on(RuntimeCore& rt, Task<T> t) {
  auto* core = new TaskCore<T>(&rt, std::move(t));
  if (rt.register_task(core)) {
    core->wake();
  } else {
    core->cancel_now();
  }
  return JoinHandle<T>(core, core);
}
}  // namespace internal

// Spawns `t` on the runtime of the calling task or worker thread. Calling it
// outside a runtime is a fatal assertion.
template <typename T>
JoinHandle<T> spawn(Task<T> t) {
  return internal::spawn_on(internal::require_core(), std::move(t));
}

// Gives other tasks a turn.
class YieldNow : public internal::LeafAwaiter<YieldNow> {
 public:
  bool poll(const Waker& w) {
    if (yielded_) return true;
    yielded_ = true;
    w.wake();
    return false;
  }
  void await_resume() noexcept {}

 private:
  bool yielded_ = false;
};
inline YieldNow yield_now() noexcept { return {}; }

// An awaitable that never completes (a disabled branch's stand-in, a task
// that waits to be aborted).
class Pending : public internal::LeafAwaiter<Pending> {
 public:
  bool poll(const Waker&) noexcept { return false; }
  void await_resume() noexcept {}
};
inline Pending pending() noexcept { return {}; }

}  // namespace platform::runtime
