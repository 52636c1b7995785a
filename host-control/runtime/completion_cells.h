// The completions the runtime holds, one cell per key, and the rotation the
// completion phase serves them in: from the cursor up, then the keys below
// it, so no cell waits behind a busy one for more than a round.
//
//   cells.hold_next(std::move(completion));        // from the channel
//   for (auto key : cells.rotation()) { cells.advance_past(key); ... cells.served(key); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "host-control/effect/effect.h"

namespace tavric_host_control::runtime {

class CompletionCells {
 public:
  // The completion keys most recently served, oldest first: at least the
  // last kServedKeysKept, never more than twice that.
  static constexpr std::size_t kServedKeysKept = 64;

  // Places a completion in its own cell (a test seam for the rotation, and
  // the drain's path for every completion taken from the channel).
  void hold(std::uint64_t key, effect::Completion completion);
  // Into the next key after every one held so far.
  void hold_next(effect::Completion completion) { hold(next_key_, std::move(completion)); }

  // The keys in the order the phase serves them.
  std::vector<std::uint64_t> rotation() const;
  // Before serving `key`: a short key waits for the rotation to come back.
  void advance_past(std::uint64_t key) noexcept { cursor_ = key + 1; }
  void set_cursor(std::uint64_t cursor) noexcept { cursor_ = cursor; }
  // The cell of `key`, which the rotation named; gone once served.
  effect::Completion& at(std::uint64_t key);
  void served(std::uint64_t key);
  // Halted in its turn: the turn keeps the completion, the cell goes.
  void drop(std::uint64_t key) { cells_.erase(key); }
  std::map<std::uint64_t, effect::Completion> take_all() { return std::exchange(cells_, {}); }

  const std::map<std::uint64_t, effect::Completion>& cells() const noexcept { return cells_; }
  std::uint64_t cursor() const noexcept { return cursor_; }
  const std::vector<std::uint64_t>& served_keys() const noexcept { return served_keys_; }

 private:
  std::map<std::uint64_t, effect::Completion> cells_;
  std::uint64_t cursor_ = 0;
  std::uint64_t next_key_ = 0;
  std::vector<std::uint64_t> served_keys_;
};

}  // namespace tavric_host_control::runtime
