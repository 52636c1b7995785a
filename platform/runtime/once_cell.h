// A cell written once and read lock-free afterwards. `get_or_init` runs at
// most one initialiser at a time; if that one is cancelled or panics, the
// next caller's initialiser runs instead.
//
//   OnceCell<Authz> authz;
//   const Authz& a = co_await authz.get_or_init([] { return load_authz(); });
//
// A set cell is never reset.
#pragma once

#include <atomic>
#include <expected>
#include <optional>

#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while unset.
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool initialized() const noexcept { return ready_.load(std::memory_order_acquire); }

  // Sets the value if the cell is unset and no initialiser is running;
  // otherwise hands `v` back.
  std::expected<void, T> set(T v) {
    auto permit = init_.try_acquire();
    if (!permit || initialized()) return std::unexpected(std::move(v));
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
    return {};
  }

  // The value, running `make()` (which returns a Task<T>) if the cell is
  // unset.
  template <typename F>
  Task<const T&> get_or_init(F make) {
    if (const T* v = get()) co_return *v;
    auto permit = co_await init_.acquire();
    if (const T* v = get()) co_return *v;
    value_.emplace(co_await make());
    ready_.store(true, std::memory_order_release);
    co_return *value_;
  }

 private:
  Semaphore init_{1};
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace platform::runtime
