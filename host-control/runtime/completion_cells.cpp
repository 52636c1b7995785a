/*
 * Keeps completions in a map ordered by key and lists the keys from the cursor upward, wrapping
 * once. The list is a copy, so cells can be erased while a caller walks it.
 */
#include "host-control/runtime/completion_cells.h"

#include <utility>

#include "host-control/fault/fault.h"

namespace tavric_host_control::runtime {

void CompletionCells::hold(std::uint64_t key, effect::Completion completion) {
  cells_.insert_or_assign(key, std::move(completion));
  if (key >= next_key_) next_key_ = key + 1;
}

// With cells 2, 5 and 9 and the cursor at 5, the order is 5, 9, 2.
std::vector<std::uint64_t> CompletionCells::rotation() const {
  std::vector<std::uint64_t> keys;
  keys.reserve(cells_.size());
  for (auto it = cells_.lower_bound(cursor_); it != cells_.end(); ++it) keys.push_back(it->first);
  for (auto it = cells_.begin(); it != cells_.end() && it->first < cursor_; ++it) keys.push_back(it->first);
  return keys;
}

effect::Completion& CompletionCells::at(std::uint64_t key) {
  auto cell = cells_.find(key);
  if (cell == cells_.end()) fault::fatal("scanned");
  return cell->second;
}

void CompletionCells::served(std::uint64_t key) {
  served_keys_.push_back(key);
  // Trimming waits until 128 is passed: at 129 keys the oldest 65 go at once, which spares an
  // erase on each call.
  if (served_keys_.size() > 2 * kServedKeysKept) {
    served_keys_.erase(served_keys_.begin(), served_keys_.end() - static_cast<std::ptrdiff_t>(kServedKeysKept));
  }
  cells_.erase(key);
}

}  // namespace tavric_host_control::runtime
