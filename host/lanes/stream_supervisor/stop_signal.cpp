#include "host/lanes/stream_supervisor/stop_signal.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;

std::shared_ptr<StopSignal> StopSignal::create() { return std::shared_ptr<StopSignal>(new StopSignal()); }

void StopSignal::trigger() noexcept {
  set_.store(true, std::memory_order_seq_cst);
  notify_.notify_waiters();
}

rt::Task<void> StopSignal::wait() const { return wait_on(shared_from_this()); }

rt::Task<void> StopSignal::wait_on(std::shared_ptr<const StopSignal> self) {
  for (;;) {
    // Register before reading the flag: a trigger in between still wakes us.
    rt::Notified woken = self->notify_.notified();
    woken.enable();
    if (self->is_set()) co_return;
    co_await woken;
  }
}

std::shared_ptr<EnhancementHold> EnhancementHold::create(ReleaseCallback on_release) {
  return std::make_shared<EnhancementHold>(std::move(on_release));
}

EnhancementHold::EnhancementHold(ReleaseCallback on_release)
    : waiters_(std::make_shared<rt::Notify>()), on_release_(std::move(on_release)) {}

void EnhancementHold::release() {
  if (!held_.exchange(false, std::memory_order_acq_rel)) return;
  waiters_->notify_waiters();
  if (on_release_) on_release_();
}

}  // namespace tavric_host::stream_supervisor
