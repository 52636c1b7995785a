// Select: await several awaitables at once; the first ready wins and the
// others are cancelled (their awaiters or task frames destroyed, running
// their destructors) before the selecting task continues.
//
//   auto r = co_await select_biased(stop.cancelled(), rx.recv(), sleep(5s));
//   switch (r.index()) {
//     case 0: ...                                  // stop won
//     case 1: { std::optional<Msg>& m = std::get<1>(r); ... }
//     case 2: ...                                  // timer
//   }
//
// `select_biased` polls the branches in the written order, so an earlier
// ready branch always wins a tie. `select_random` starts at a random branch
// each time it is polled and goes round (seeded on a virtual-time runtime).
// `when(enabled, aw)` disables a branch; a select whose branches are all
// disabled is a fatal assertion. A branch is one of the runtime's awaitables
// (by value, or by reference to keep it across loop turns) or a Task.
// The result is a std::variant indexed by branch; void results are
// std::monostate.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/internal/branch.h"
#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/runtime_core.h"

namespace platform::runtime {

template <typename A>
struct Branch {
  A&& aw;
  bool enabled;
};

// A branch taking part only when `enabled`.
template <typename A>
Branch<A> when(bool enabled, A&& aw) noexcept {
  return Branch<A>{std::forward<A>(aw), enabled};
}

namespace internal {

template <typename A>
struct IsBranch : std::false_type {};
template <typename X>
struct IsBranch<Branch<X>> : std::true_type {
  using inner = X;
};

// The awaitable type a select argument stands for (keeping reference-ness).
template <typename Arg, bool = IsBranch<std::remove_cvref_t<Arg>>::value>
struct BranchType {
  using type = Arg;
};
template <typename Arg>
struct BranchType<Arg, true> {
  using type = typename IsBranch<std::remove_cvref_t<Arg>>::inner;
};
template <typename Arg>
using branch_type_t = typename BranchType<Arg>::type;

template <typename Arg>
decltype(auto) branch_aw(Arg&& a) noexcept {
  if constexpr (IsBranch<std::remove_cvref_t<Arg>>::value) {
    using X = typename IsBranch<std::remove_cvref_t<Arg>>::inner;
    return std::forward<X>(a.aw);
  } else {
    return std::forward<Arg>(a);
  }
}
template <typename Arg>
bool branch_enabled(const Arg& a) noexcept {
  if constexpr (IsBranch<std::remove_cvref_t<Arg>>::value) {
    return a.enabled;
  } else {
    return true;
  }
}

[[noreturn]] void all_branches_disabled();

template <bool Random, typename... As>
class Select : public LeafAwaiter<Select<Random, As...>> {
 public:
  static constexpr std::size_t N = sizeof...(As);
  using result_type = std::variant<variant_alt_t<slot_result_t<As>>...>;

  template <typename... Args>
  explicit Select(Args&&... args) : slots_(branch_aw(std::forward<Args>(args))...), enabled_{branch_enabled(args)...} {
    static_assert(sizeof...(Args) == N);
    for (std::size_t i = 0; i < N; ++i) {
      if (!enabled_[i]) drop_one(i);
    }
  }
  Select(const Select&) = delete;

  bool poll(const Waker& w) {
    if (winner_ >= 0) return true;
    const std::size_t start = Random ? require_core().random_below(N) : 0;
    bool any = false;
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (start + k) % N;
      if (!enabled_[i]) continue;
      any = true;
      if (poll_one(i, w)) {
        winner_ = static_cast<int>(i);
        for (std::size_t j = 0; j < N; ++j) {
          if (j != i && enabled_[j]) {
            enabled_[j] = false;
            drop_one(j);
          }
        }
        return true;
      }
    }
    if (!any) all_branches_disabled();
    return false;
  }

  result_type await_resume() { return take(std::make_index_sequence<N>{}); }

 private:
  bool poll_one(std::size_t i, const Waker& w) {
    return dispatch(i, [&]<std::size_t I>() { return std::get<I>(slots_).poll(w); });
  }
  void drop_one(std::size_t i) {
    dispatch(i, [&]<std::size_t I>() {
      std::get<I>(slots_).drop();
      return true;
    });
  }
  template <typename F>
  bool dispatch(std::size_t i, F&& f) {
    return dispatch_impl(i, f, std::make_index_sequence<N>{});
  }
  template <typename F, std::size_t... I>
  bool dispatch_impl(std::size_t i, F& f, std::index_sequence<I...>) {
    bool r = false;
    (void)((i == I ? (r = f.template operator()<I>(), true) : false) || ...);
    return r;
  }

  template <std::size_t... I>
  result_type take(std::index_sequence<I...>) {
    std::optional<result_type> out;
    (void)((static_cast<std::size_t>(winner_) == I ? (emplace_at<I>(out), true) : false) || ...);
    return std::move(*out);
  }
  template <std::size_t I>
  void emplace_at(std::optional<result_type>& out) {
    auto& slot = std::get<I>(slots_);
    if constexpr (std::is_void_v<slot_result_t<std::tuple_element_t<I, std::tuple<As...>>>>) {
      slot.take();
      out.emplace(std::in_place_index<I>);
    } else {
      out.emplace(std::in_place_index<I>, slot.take());
    }
  }

  std::tuple<Slot<As>...> slots_;
  std::array<bool, N> enabled_;
  int winner_ = -1;
};

}  // namespace internal

template <typename... Args>
auto select_biased(Args&&... args) {
  return internal::Select<false, internal::branch_type_t<Args>...>(std::forward<Args>(args)...);
}

template <typename... Args>
auto select_random(Args&&... args) {
  return internal::Select<true, internal::branch_type_t<Args>...>(std::forward<Args>(args)...);
}

}  // namespace platform::runtime
