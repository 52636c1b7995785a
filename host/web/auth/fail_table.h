// The sign-in failure table: one record per address key, bounded, with every
// operation logarithmic in its size so that a flood of failures from many
// addresses costs the host no more per attempt than a single address does.
//
//   FailTable t(4'096, std::chrono::hours(24));
//   t.prune(now);                              // before each attempt
//   if (const FailState* s = t.find(key); s && block_in_force(*s, now)) ...
//   FailState s = t.get(key).value_or(FailState{now, std::nullopt, 0, 0});
//   ...                                        // count the failure
//   t.put(key, s);
//
// Rules of prune(now): a record whose block is not in force at `now` and whose
// last failure is at least `stale` old goes; then, while the table holds more
// than its bound, the open records (no block in force) go oldest first, ties
// in time by key. Records under a block in force always stay, even past the
// bound.
//
// Open records are kept ordered by (last failure, key) and blocked ones by
// (block end, key), so both rules take records from the front of an index
// instead of sorting the table. A block ends by time alone; prune moves the
// blocks that ended by `now` across before it trims. Should `now` go back
// (a clock that steps back), the split is rebuilt from the records once.
// Not thread-safe: the owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host::auth {

using MonoInstant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct FailState {
  MonoInstant last_failure{};
  std::optional<MonoInstant> blocked_until;
  std::uint32_t failures = 0;
  std::uint32_t blocks = 0;
};

inline bool block_in_force(const FailState& s, MonoInstant now) { return s.blocked_until && *s.blocked_until > now; }

class FailTable {
 public:
  FailTable(std::size_t bound, Duration stale) : bound_(bound), stale_(stale) {}
  FailTable(const FailTable&) = delete;
  FailTable& operator=(const FailTable&) = delete;

  // Drops the stale records, then trims the open ones down to the bound.
  void prune(MonoInstant now);

  const FailState* find(const std::string& key) const;
  std::optional<FailState> get(const std::string& key) const;
  // Inserts or replaces the key's record.
  void put(const std::string& key, const FailState& state);
  void erase(const std::string& key);

  std::size_t size() const noexcept { return records_.size(); }

 private:
  // Keys are views of the map's own keys: a map node never moves, and an
  // index entry is always removed before its record.
  using Entry = std::pair<MonoInstant, std::string_view>;

  void index(std::string_view key, const FailState& s);
  void unindex(std::string_view key, const FailState& s);
  void settle(MonoInstant now);
  void drop_oldest_open();

  std::size_t bound_;
  Duration stale_;
  std::map<std::string, FailState, std::less<>> records_;
  std::set<Entry> open_;  // no block in force at settled_: by last failure
  std::set<Entry> held_;  // block in force at settled_: by block end
  MonoInstant settled_ = MonoInstant::min();
};

}  // namespace tavric_host::auth
