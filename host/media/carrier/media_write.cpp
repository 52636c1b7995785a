/*
 * Keeps account of how long a planned write was paused and moves its deadline later by that
 * amount. Finished pauses are summed in microseconds, and a running one is measured on demand from
 * its start.
 */
#include "host/media/carrier/media_write.h"

#include <chrono>
#include <limits>

#include "platform/runtime/panic.h"

namespace tavric_host::carrier {

namespace rt = platform::runtime;

namespace {
// Fractions of a microsecond are cut off, and negative lengths become 0.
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

// An end at or before the start adds nothing but still ends the pause.
void MediaWritePause::end(rt::Instant at) {
  std::lock_guard lock(mu_);
  if (!running_since_) return;
  if (at > *running_since_) paused_total_us_.fetch_add(whole_us(at - *running_since_), std::memory_order_acq_rel);
  running_since_.reset();
  paused_.store(false, std::memory_order_release);
}

rt::Duration MediaWritePause::paused_for(rt::Instant now) const {
  std::lock_guard lock(mu_);
  const std::uint64_t total_us = paused_total_us_.load(std::memory_order_acquire);
  using Rep = rt::Duration::rep;
  constexpr auto kMaxUs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(rt::Duration::max()).count());
  // Checked before the conversion below, which could overflow a finer-grained Duration.
  if (total_us > kMaxUs) rt::panic("overflow when adding durations");
  rt::Duration total = std::chrono::microseconds(static_cast<Rep>(total_us));
  if (running_since_ && now > *running_since_) {
    const rt::Duration running = now - *running_since_;
    if (running > rt::Duration::max() - total) rt::panic("overflow when adding durations");
    total += running;
  }
  return total;
}

rt::Instant MediaWritePlan::effective_deadline(rt::Instant now) const {
  if (!pause) return deadline;
  const rt::Duration paused = pause->paused_for(now);
  // Compares against the remaining distance, so the addition itself cannot overflow.
  if (paused > rt::Instant::max() - deadline) return rt::Instant::max();
  return deadline + paused;
}

}  // namespace tavric_host::carrier
