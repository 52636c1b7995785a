// Slots: the checker's per-expression tables (nullable flags, collations). A
// typing touches a window of consecutive expression ids, so a table keeps one
// value per id of that window and answers a fill value everywhere else.
// Flags are kept a byte each: set and read for every expression typed, a
// packed bit costs more than the byte it saves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "velid-webdata/ir/id.h"

namespace velid_webdata_typing::typing {

template <class T>
class Slots {
 public:
  explicit Slots(T fill) : fill_(std::move(fill)) {}

  T get(velid_webdata_ir::id::ExprId id) const {
    const std::uint32_t i = id.value;
    if (entries_.empty() || i < base_ || i - base_ >= entries_.size()) return fill_;
    return static_cast<T>(entries_[i - base_]);
  }

  void set(velid_webdata_ir::id::ExprId id, T value) {
    const std::uint32_t i = id.value;
    if (entries_.empty()) {
      base_ = i;
      entries_.push_back(Stored(std::move(value)));
      return;
    }
    if (i < base_) {
      // Grow towards lower ids as growing at the end does: at least double.
      const std::size_t k = std::min<std::size_t>(std::max<std::size_t>(base_ - i, entries_.size()), base_);
      entries_.insert(entries_.begin(), k, Stored(fill_));
      base_ -= static_cast<std::uint32_t>(k);
    }
    const std::size_t pos = i - base_;
    if (pos < entries_.size()) {
      entries_[pos] = Stored(std::move(value));
      return;
    }
    // Ids mostly come in rising order: the value itself goes on the end.
    if (pos > entries_.size()) entries_.resize(pos, Stored(fill_));
    entries_.push_back(Stored(std::move(value)));
  }

  std::uint32_t base() const { return base_; }
  std::size_t window() const { return entries_.size(); }

 private:
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  T fill_;
  std::vector<Stored> entries_;
  std::uint32_t base_ = 0;
};

}  // namespace velid_webdata_typing::typing
