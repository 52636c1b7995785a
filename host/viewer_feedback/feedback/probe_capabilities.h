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
#include <cstdint>
#include <string_view>

#include "platform/runtime/notify.h"

namespace tavric_host::feedback {

// Which carrier an explicit capacity probe runs on.
enum class ProbeCarrier : std::uint8_t { DataChannel, WtFrame, WtSingle };
// From the caller's two flags: a frame probe wins; neither is the data channel.
ProbeCarrier probe_carrier(bool frame_probe, bool single_lane_probe) noexcept;
// "dc", "wt-frame", "wt-single".
std::string_view probe_carrier_label(ProbeCarrier carrier) noexcept;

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

  // What the flags and the capacity switches allow together
  // (probe_capabilities.cpp). Chroma frames count in the probe: the switch,
  // the viewer's receipts and a data-channel or frame-stream probe capability.
  bool mixed_chroma_tracking() const;
  // The single-lane switch, the WebTransport probe capability and the
  // viewer's single-lane receipts.
  bool wt_single_mixed_tracking() const;
  bool mixed_receipt_mode() const { return mixed_chroma_tracking() || wt_single_mixed_tracking(); }
  // The carrier's own capability (single-lane: its mixed tracking).
  bool carrier_capable(ProbeCarrier carrier) const;
  // Audio rides along a single-lane probe: forced, or its switches on a
  // WebTransport-only session without mixed tracking, outside `game_mode`.
  bool wt_single_audio_flag_enabled(bool game_mode) const;
  // Mixed audio accounting or single-lane audio.
  bool observed_audio_flag_enabled(bool game_mode) const;
  // A mixed receipt mode runs and audio may be counted in it.
  bool mixed_audio_candidate(bool game_mode) const;

  platform::runtime::Notify& changed() const noexcept { return changed_; }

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
  mutable platform::runtime::Notify changed_;
};

}  // namespace tavric_host::feedback
