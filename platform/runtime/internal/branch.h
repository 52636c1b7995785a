// Storage for one awaitable polled by a combinator (select, timeout): a
// runtime leaf awaiter held by value or by reference, or a Task driven as its
// own chain. `drop` cancels it (destroys the awaiter or the task's frames).
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/task.h"

namespace platform::runtime::internal {

template <typename A>
class Slot {
 public:
  static_assert(std::is_base_of_v<Leaf, A>, "select and timeout take the runtime's awaitables or a Task");
  explicit Slot(A&& a) : aw_(std::move(a)) {}
  bool poll(const Waker& w) { return aw_->poll(w); }
  decltype(auto) take() { return aw_->await_resume(); }
  void drop() { aw_.reset(); }
  using result_type = decltype(std::declval<A&>().await_resume());

 private:
  std::optional<A> aw_;
};

template <typename A>
class Slot<A&> {
 public:
  static_assert(std::is_base_of_v<Leaf, A>, "select and timeout take the runtime's awaitables or a Task");
  explicit Slot(A& a) : aw_(&a) {}
  bool poll(const Waker& w) { return aw_->poll(w); }
  decltype(auto) take() { return aw_->await_resume(); }
  void drop() {}
  using result_type = decltype(std::declval<A&>().await_resume());

 private:
  A* aw_;
};

template <typename T>
class Slot<Task<T>> {
 public:
  explicit Slot(Task<T>&& t) : task_(std::move(t)) {}
  Slot(const Slot&) = delete;
  bool poll(const Waker& w) {
    if (!init_) {
      init_ = true;
      chain_.reset(task_.handle());
      task_.handle().promise().root_chain = &chain_;
    }
    // The branch runs inside the task polling it (a combinator's leaf is
    // only polled while its task's chain is driven).
    chain_.set_parent(current_chain());
    return chain_.drive(w);
  }
  T take() { return task_.handle().promise().take(); }
  void drop() { task_ = Task<T>(); }
  using result_type = T;

 private:
  // Declared first so that it outlives the task's frames, whose task-local
  // bindings and entered spans point into it.
  Chain chain_;
  Task<T> task_;
  bool init_ = false;
};

template <typename A>
using slot_result_t = typename Slot<A>::result_type;

// Reference results are held as std::reference_wrapper.
template <typename R>
using storable_t = std::conditional_t<std::is_reference_v<R>, std::reference_wrapper<std::remove_reference_t<R>>, R>;

// void results become std::monostate inside a variant.
template <typename R>
using variant_alt_t = std::conditional_t<std::is_void_v<R>, std::monostate, storable_t<R>>;

}  // namespace platform::runtime::internal
