// Task-local values: a value bound for a stretch of a task's work that every
// piece of code running inside that stretch can read, on whatever worker
// thread the task is polled, across its suspensions.
//
//   inline constexpr TaskLocal<RequestInfo> CURRENT_REQUEST{};  // the key: holds no value itself
//
//   co_await CURRENT_REQUEST.scope(info, handle(request));      // bound while `handle` runs
//   ...
//   if (const RequestInfo* r = CURRENT_REQUEST.get()) use(*r);   // deep inside handle()
//
// Rules:
// - A binding belongs to the task that made it. A task spawned inside a scope
//   does not see it, nor does any other task polled on the same thread; a
//   select or timeout branch sees the values of the task that polls it, and
//   what it binds itself stays its own.
// - Scopes nest: the innermost binding of a TaskLocal wins, and the outer one
//   is back when the inner scope ends, however it ends (completion, a panic,
//   or the task cancelled while suspended inside it).
// - `scope` destroys the inner task while its value is still bound, so the
//   inner task's destructors still see it.
// - `Binding` binds for its own lifetime (on the stack, or in a coroutine
//   frame, where it lasts across the frame's suspensions); bindings must end
//   in the reverse order of their making, so it can be neither copied nor
//   moved. Outside any task (a plain thread, a destructor run by
//   cancellation) a binding belongs to the calling thread.
// - `get` is a pointer to the bound value, valid until that binding ends;
//   copy the value to keep it.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

namespace internal {
// The innermost value bound under `key` where the caller runs, or null.
void* find_local(const void* key) noexcept;
// Pushes `b` on the running chain (or the thread when outside a task) and
// returns where it went, for pop_local.
Chain* push_local(LocalBinding* b) noexcept;
// Fatal unless `b` is the innermost binding of `owner` (or of the thread).
void pop_local(Chain* owner, LocalBinding* b) noexcept;
}  // namespace internal

template <typename T>
class TaskLocal {
 public:
  constexpr TaskLocal() noexcept = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The innermost value bound where the caller runs, or null.
  T* get() const noexcept { return static_cast<T*>(internal::find_local(this)); }
  bool is_set() const noexcept { return get() != nullptr; }
  // A copy of the bound value, or none.
  std::optional<T> try_get() const {
    if (const T* v = get()) return *v;
    return std::nullopt;
  }

  class [[nodiscard]] Binding {
   public:
    Binding(const TaskLocal& local, T value) : value_(std::move(value)) {
      node_.key = &local;
      node_.value = &value_;
      owner_ = internal::push_local(&node_);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() { internal::pop_local(owner_, &node_); }

    T& value() noexcept { return value_; }

   private:
    T value_;
    internal::LocalBinding node_;
    internal::Chain* owner_ = nullptr;
  };

  // Runs `body` with `value` bound.
  template <typename R>
  Task<R> scope(T value, Task<R> body) const {
    Binding bound(*this, std::move(value));
    // Declared after the binding, so it is destroyed while the value is
    // still bound.
    Task<R> inner = std::move(body);
    if constexpr (std::is_void_v<R>) {
      co_await std::move(inner);
    } else {
      co_return co_await std::move(inner);
    }
  }

  // Calls `fn()` with `value` bound, for code that does not suspend.
  template <typename F>
  decltype(auto) sync_scope(T value, F&& fn) const {
    Binding bound(*this, std::move(value));
    return std::forward<F>(fn)();
  }

 private:
  // Gives every TaskLocal its own address: the address is the key.
  char key_ = 0;
};

}  // namespace platform::runtime
