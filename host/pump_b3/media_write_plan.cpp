#include "host/pump_b3/media_write_plan.h"

#include <chrono>

namespace tavric_host::pump_b3 {

namespace rt = platform::runtime;

namespace {
std::uint64_t whole_us(rt::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}
}  // namespace

void MediaWritePause::begin(rt::Instant at) {
  std::lock_guard lock(mu_);
  if (running_since_) return;
  running_since_ = at;
  paused_.store(true, std::memory_order_release);
}

void MediaWritePause::end(rt::Instant at) {
  std::lock_guard lock(mu_);
  if (!running_since_) return;
  if (at > *running_since_) paused_total_us_.fetch_add(whole_us(at - *running_since_), std::memory_order_acq_rel);
  running_since_.reset();
  paused_.store(false, std::memory_order_release);
}

rt::Duration MediaWritePause::paused_for(rt::Instant now) const {
  std::lock_guard lock(mu_);
  rt::Duration total = std::chrono::microseconds(paused_total_us_.load(std::memory_order_acquire));
  if (running_since_ && now > *running_since_) total += now - *running_since_;
  return total;
}

}  // namespace tavric_host::pump_b3
