// What the viewer and the carriers said a capacity probe may use, as flags
// every probe step reads without a lock: WebTransport probes, data-channel
// probes, frame-stream probes, the viewer's mixed receipts (chroma, and on
// the single WebTransport lane), the base-only flag of the capacity lane and
// whether the session's one WebTransport probe was started. The hub changes
// them under its topology lock; turning a capability on wakes `changed()`,
// which a plan change wakes too. Each hub owns one.
//
//   caps.set_dc_probe_capable(true);    // wakes changed()
//   if (caps.dc_probe_capable()) ...
#pragma once

#include <atomic>

#include "platform/runtime/notify.h"

namespace tavric_host::feedback {

class ProbeCapabilities {
 public:
  bool wt_probe_capable() const noexcept { return wt_probe_capable_.load(std::memory_order_acquire); }
  bool dc_probe_capable() const noexcept { return dc_probe_capable_.load(std::memory_order_acquire); }
  bool wt_frame_probe_capable() const noexcept { return wt_frame_probe_capable_.load(std::memory_order_acquire); }
  bool mixed_chroma_receipts() const noexcept { return mixed_chroma_receipts_.load(std::memory_order_acquire); }
  bool wt_single_mixed_receipts() const noexcept { return wt_single_mixed_receipts_.load(std::memory_order_acquire); }
  bool wt_capacity_base_only() const noexcept { return wt_capacity_base_only_.load(std::memory_order_acquire); }
  bool wt_probe_started() const noexcept { return wt_probe_started_.load(std::memory_order_acquire); }

  // Turning a capability on wakes changed().
  void set_wt_probe_capable(bool on) { set(wt_probe_capable_, on); }
  void set_dc_probe_capable(bool on) { set(dc_probe_capable_, on); }
  void set_wt_frame_probe_capable(bool on) { set(wt_frame_probe_capable_, on); }
  void set_wt_capacity_base_only(bool on) noexcept { wt_capacity_base_only_.store(on, std::memory_order_release); }
  // Each returns the previous value.
  bool exchange_mixed_chroma_receipts(bool on) noexcept {
    return mixed_chroma_receipts_.exchange(on, std::memory_order_acq_rel);
  }
  bool exchange_wt_single_mixed_receipts(bool on) noexcept {
    return wt_single_mixed_receipts_.exchange(on, std::memory_order_acq_rel);
  }
  // Marks the session's WebTransport probe started; true when it already was.
  bool mark_wt_probe_started() noexcept { return wt_probe_started_.exchange(true, std::memory_order_acq_rel); }

  platform::runtime::Notify& changed() noexcept { return changed_; }

 private:
  void set(std::atomic<bool>& flag, bool on) {
    const bool was = flag.exchange(on, std::memory_order_acq_rel);
    if (on && !was) changed_.notify_waiters();
  }

  std::atomic<bool> wt_probe_capable_{false};
  std::atomic<bool> dc_probe_capable_{false};
  std::atomic<bool> wt_frame_probe_capable_{false};
  std::atomic<bool> wt_single_mixed_receipts_{false};
  std::atomic<bool> mixed_chroma_receipts_{false};
  std::atomic<bool> wt_capacity_base_only_{false};
  std::atomic<bool> wt_probe_started_{false};
  platform::runtime::Notify changed_;
};

}  // namespace tavric_host::feedback
