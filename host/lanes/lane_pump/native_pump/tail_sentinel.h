// The native pump's tail sentinel: one pending padding packet that repeats
// the tail of a unit the viewer may have lost the end of, written when it
// falls due unless the viewer presented the unit or newer media went out.
// The first key's sentinel writes the key's tail pad again 1 s later; idle
// tail discovery (H.264 with an RTX stream) writes two pads after a unit
// nothing newer followed. Either is armed only while the gate admits and a
// presentation is there to say what the viewer showed.
//
//   TailSentinel sentinel(ports);
//   sentinel.arm_first_key(unit, pad);                 // after a key's tail pad
//   if (auto s = sentinel.state().take()) {
//     auto wanted = sentinel.wanted(*s, ingress.source_open_check());
//     if (wanted()) { ... write the pad ... sentinel.state().written(std::move(*s), now); }
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "host/capture/native_rtp_ingress/paced_ingress.h"
#include "host/lanes/lane_pump/native_repair/native_presentation.h"
#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

class TailSentinel {
 public:
  // What arming and the pending sentinel's check read of the session.
  struct Ports {
    std::function<bool()> gate_admits;
    std::shared_ptr<const native_presentation::Presentation> presentation;
    std::function<native_presentation::SourceIdentity()> chain_source;
    std::function<std::uint64_t()> chain_src_gen;
    std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
    bool game_mode = false;
    bool h264 = false;
    bool idle_tail_discovery = false;
    bool quiet_repair_on = false;
  };

  explicit TailSentinel(Ports ports) : ports_(std::move(ports)) {}

  // The first key's sentinel, with `TAVRIC_NATIVE_FIRST_KEY_TAIL_SENTINEL`,
  // neither idle tail discovery nor quiet repair on, and none armed before.
  void arm_first_key(const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& pad);
  // Idle tail discovery after a unit whose `last` packet closed it: H.264,
  // not game mode, an RTX stream bound.
  void arm_idle(const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& last);
  // A later unit's originals: the pending sentinel is dropped.
  void retire();
  // Whether `s` still stands: the source open (`open`, made now), not game
  // mode, the gate admits, the same source and generation, the unit not
  // presented. Asked on the pump's task and, while the release holds the
  // pad, from the controller's: it holds only shared checks and copies.
  std::function<bool()> wanted(const native_wire::NativeTailSentinel& s, native_rtp_ingress::SourceCheck open) const;

  native_wire::NativeTailSentinelState& state() noexcept { return sentinel_; }
  const native_wire::NativeTailSentinelState& state() const noexcept { return sentinel_; }

 private:
  // The gate admits and the viewer's presentation is available.
  bool may_arm() const;
  native_presentation::SourceIdentity source() const;

  Ports ports_;
  native_wire::NativeTailSentinelState sentinel_;
};

}  // namespace tavric_host::lane_pump::native_pump
