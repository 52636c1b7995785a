#include "host/web/auth/fail_table.h"

namespace tavric_host::auth {

void FailTable::index(std::string_view key, const FailState& s) {
  if (block_in_force(s, settled_)) {
    held_.emplace(*s.blocked_until, key);
  } else {
    open_.emplace(s.last_failure, key);
  }
}

void FailTable::unindex(std::string_view key, const FailState& s) {
  if (block_in_force(s, settled_)) {
    held_.erase(Entry{*s.blocked_until, key});
  } else {
    open_.erase(Entry{s.last_failure, key});
  }
}

void FailTable::settle(MonoInstant now) {
  if (now < settled_) {
    // Blocks that had ended may be in force again: split the records afresh.
    settled_ = now;
    open_.clear();
    held_.clear();
    for (const auto& [key, s] : records_) index(key, s);
    return;
  }
  settled_ = now;
  while (!held_.empty() && held_.begin()->first <= now) {
    const auto& s = records_.find(held_.begin()->second)->second;
    open_.emplace(s.last_failure, held_.begin()->second);
    held_.erase(held_.begin());
  }
}

void FailTable::drop_oldest_open() {
  const auto record = records_.find(open_.begin()->second);
  open_.erase(open_.begin());
  records_.erase(record);
}

void FailTable::prune(MonoInstant now) {
  settle(now);
  // Every record not blocked at `now` is in open_, oldest first: the stale
  // ones are its front.
  while (!open_.empty() && now - open_.begin()->first >= stale_) drop_oldest_open();
  while (records_.size() > bound_ && !open_.empty()) drop_oldest_open();
}

const FailState* FailTable::find(const std::string& key) const {
  const auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

std::optional<FailState> FailTable::get(const std::string& key) const {
  if (const FailState* s = find(key)) return *s;
  return std::nullopt;
}

void FailTable::put(const std::string& key, const FailState& state) {
  auto [it, inserted] = records_.try_emplace(key, state);
  if (!inserted) {
    unindex(it->first, it->second);
    it->second = state;
  }
  index(it->first, it->second);
}

void FailTable::erase(const std::string& key) {
  const auto it = records_.find(key);
  if (it == records_.end()) return;
  unindex(it->first, it->second);
  records_.erase(it);
}

}  // namespace tavric_host::auth
