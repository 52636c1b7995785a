/*
 * Works as a one-slot mailbox: a newer size overwrites an untaken one, and taking it empties the
 * slot.
 */
#include "host/capture/capture_mac/chain_resize.h"

namespace tavric_host::capture_mac::chain {

void ResizeHandshake::note_window_resize(std::uint32_t window_id, Dims size) {
  {
    std::lock_guard lock(resize_mu_);
    accepted_resize_ = std::pair{window_id, size};
  }
  resize_wake_.notify_one();
}

std::optional<std::pair<std::uint32_t, ResizeHandshake::Dims>> ResizeHandshake::wait_for_window_resize(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(resize_mu_);
  // A size noted before the wait began satisfies the predicate at once, so its earlier notify is
  // not missed.
  resize_wake_.wait_for(lock, timeout, [this] { return accepted_resize_.has_value(); });
  return std::exchange(accepted_resize_, std::nullopt);
}

}  // namespace tavric_host::capture_mac::chain
