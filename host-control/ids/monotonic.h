// Monotonic identifier allocators.
//
// An allocator holds the next value, hands it out and advances by one. The
// all-ones value of the identifier's width is never handed out: an allocator
// whose next value is that value refuses with IdSpaceExhausted and stays put,
// so identifiers are never reused and never wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <ostream>
#include <type_traits>

#include "host-control/ids/ids.h"

namespace tavric_host_control::ids {

// The unit error of an allocator that has run out.
struct IdSpaceExhausted {
  friend constexpr bool operator==(IdSpaceExhausted, IdSpaceExhausted) noexcept { return true; }
  friend std::ostream& operator<<(std::ostream& out, IdSpaceExhausted) { return out << "IdSpaceExhausted"; }
};

namespace detail {
template <typename T>
struct RepOf {
  using type = T;
  static constexpr T raw(T v) noexcept { return v; }
  static constexpr T make(T v) noexcept { return v; }
};
template <typename Tag, typename Rep>
struct RepOf<Id<Tag, Rep>> {
  using type = Rep;
  static constexpr Rep raw(Id<Tag, Rep> v) noexcept { return v.value(); }
  static constexpr Id<Tag, Rep> make(Rep v) noexcept { return Id<Tag, Rep>(v); }
};
}  // namespace detail

// T is an identifier type or a plain unsigned counter.
template <typename T>
class Monotonic {
  using Traits = detail::RepOf<T>;

 public:
  using rep_type = typename Traits::type;
  static_assert(std::is_unsigned_v<rep_type>);
  static constexpr rep_type kExhausted = std::numeric_limits<rep_type>::max();

  constexpr Monotonic() noexcept = default;
  constexpr explicit Monotonic(rep_type next) noexcept : next_(next) {}

  // The value the next mint would hand out (it may be the exhausted value).
  constexpr T peek() const noexcept { return Traits::make(next_); }
  constexpr rep_type next_raw() const noexcept { return next_; }

  // True when `count` further mints all succeed.
  constexpr bool has_room(rep_type count) const noexcept {
    return count == 0 || (next_ < kExhausted && kExhausted - next_ >= count);
  }

  constexpr std::expected<T, IdSpaceExhausted> mint() noexcept {
    if (next_ == kExhausted) return std::unexpected(IdSpaceExhausted{});
    return Traits::make(next_++);
  }

  friend constexpr bool operator==(const Monotonic&, const Monotonic&) noexcept = default;

 private:
  rep_type next_{};
};

}  // namespace tavric_host_control::ids
