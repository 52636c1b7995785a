/*
 * Each entry writes its rate into a shared map under an id of its own, and each write republishes
 * the lowest rate for readers that take no lock.
 */
#include "host/policy/tier_select/key_saver_fps.h"

#include <utility>

namespace tavric_host::tier_select {

KeySaverRates::Entry::Entry(Entry&& other) noexcept
    : rates_(std::exchange(other.rates_, nullptr)), id_(std::exchange(other.id_, 0)) {}

KeySaverRates::Entry& KeySaverRates::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // The rate held so far must go first; once the id is overwritten, nothing could erase it.
    clear();
    rates_ = std::exchange(other.rates_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void KeySaverRates::Entry::set(std::uint32_t fps) {
  if (rates_ != nullptr) rates_->set(id_, fps);
}

void KeySaverRates::Entry::clear() { set(0); }

KeySaverRates::Entry KeySaverRates::join() {
  std::lock_guard lock(mutex_);
  return Entry(this, next_id_++);
}

void KeySaverRates::set(std::uint64_t id, std::uint32_t fps) {
  std::lock_guard lock(mutex_);
  if (fps == 0) {
    rates_.erase(id);
  } else {
    rates_[id] = fps;
  }
  publish_locked();
}

void KeySaverRates::publish_locked() {
  std::uint32_t lowest = 0;
  for (const auto& [id, fps] : rates_) {
    // Zero can mark "none yet" because set() erases an entry instead of storing 0.
    if (lowest == 0 || fps < lowest) lowest = fps;
  }
  published_.store(lowest, std::memory_order_relaxed);
}

}  // namespace tavric_host::tier_select
