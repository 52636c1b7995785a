// Dedicated, named OS threads (for loops that must not share the runtime's
// workers, or that run their own current-thread runtime).
//
//   auto t = spawn_thread("actor-deadlines", [] { return run_deadlines(); });
//   if (t.is_finished()) { JoinResult<int> r = t.join(); }
//
// The name is cut to the 15 bytes Linux keeps. A panic in the body ends the
// thread and is reported by `join` as panicked(text). Dropping an unjoined
// Thread detaches it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/runtime/internal/thread_name.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

template <typename T>
class Thread {
  struct State {
    std::optional<JoinResult<T>> result;
    std::atomic<bool> finished{false};
  };

 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      if (t_.joinable()) t_.detach();
      t_ = std::move(o.t_);
      s_ = std::move(o.s_);
      name_ = std::move(o.name_);
    }
    return *this;
  }
  ~Thread() {
    if (t_.joinable()) t_.detach();
  }

  template <typename F>
  Thread(std::string_view name, F&& f) : s_(std::make_shared<State>()), name_(internal::kernel_thread_name(name)) {
    t_ = std::thread([s = s_, name = name_, fn = std::forward<F>(f)]() mutable {
      internal::set_current_thread_name(name);
      internal::PanicCatchScope catching;
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          s->result.emplace();
        } else {
          s->result.emplace(fn());
        }
      } catch (...) {
        std::string text = panic_text(std::current_exception());
        internal::log_task_panic(text);
        s->result.emplace(std::unexpected(JoinError::panicked(std::move(text))));
      }
      s->finished.store(true, std::memory_order_release);
    });
  }

  // The name as the system shows it.
  const std::string& name() const noexcept { return name_; }
  bool is_finished() const noexcept { return !s_ || s_->finished.load(std::memory_order_acquire); }
  bool joinable() const noexcept { return t_.joinable(); }
  // The thread's id while it is joinable (for "am I on this thread?" checks).
  std::thread::id get_id() const noexcept { return t_.get_id(); }
  // Waits for the thread; its value or panicked(text).
  JoinResult<T> join() {
    if (!t_.joinable()) panic("a thread was joined twice");
    t_.join();
    return std::move(*s_->result);
  }

 private:
  std::thread t_;
  std::shared_ptr<State> s_;
  std::string name_;
};

template <typename F>
auto spawn_thread(std::string_view name, F&& f) -> Thread<std::invoke_result_t<std::decay_t<F>&>> {
  return Thread<std::invoke_result_t<std::decay_t<F>&>>(name, std::forward<F>(f));
}

}  // namespace platform::runtime
