// A list sized once, kept inline up to N elements and on the heap beyond:
// one decision's per-work scratch (lock order, entries, revisions) costs no
// allocation for the few works a stream has.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace tavric_host::native_source_admission::internal {

template <typename T, std::size_t N = 8>
class InlineList {
  // The inline slots are left unformed until pushed: nothing to destroy.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit InlineList(std::size_t capacity) : inline_(capacity <= N) {
    if (!inline_) spill_.reserve(capacity);
  }
  void push_back(const T& value) {
    if (inline_ && size_ < N) {
      ::new (static_cast<void*>(&slots_.items[size_])) T(value);
      ++size_;
    } else {
      spill_.push_back(value);
    }
  }
  std::span<T> span() noexcept { return inline_ ? std::span<T>(slots_.items, size_) : std::span<T>(spill_); }
  std::span<const T> span() const noexcept {
    return inline_ ? std::span<const T>(slots_.items, size_) : std::span<const T>(spill_);
  }
  std::size_t size() const noexcept { return inline_ ? size_ : spill_.size(); }
  T& operator[](std::size_t i) noexcept { return span()[i]; }
  const T& operator[](std::size_t i) const noexcept { return span()[i]; }

 private:
  bool inline_;
  std::size_t size_ = 0;
  union Slots {
    Slots() {}  // NOLINT(modernize-use-equals-default): leaves the slots unformed
    T items[N];
  } slots_;
  std::vector<T> spill_;
};

}  // namespace tavric_host::native_source_admission::internal
