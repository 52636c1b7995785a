/*
 * Carries what the viewer reports about itself into the session's atomics and the media owners'
 * setters. The wire is latched first, since the probe abilities take the latched answer as an
 * input. Plain stores follow an order: a value is written before the flag that announces it, so a
 * thread that sees the flag also sees the value. Nothing here checks who may act, so callers do
 * that beforehand.
 */
#include "host/viewer_control/control/caps.h"

#include "platform/log/log.h"

namespace tavric_host::control {

bool adopt_negotiated_wire(carrier::WireNegotiation& wire, bool carrier_multistream, bool viewer_multistream,
                           std::optional<std::uint64_t> registry_session, const WireLatchHooks& hooks) {
  wire.advertise(viewer_multistream && carrier_multistream);
  return latch_negotiated_wire(wire, registry_session, hooks);
}

bool latch_negotiated_wire(carrier::WireNegotiation& wire, std::optional<std::uint64_t> registry_session,
                           const WireLatchHooks& hooks) {
  const bool latched = wire.latch();
  // Latching again on a wire that is already on answers true again, so both hooks can run more
  // than once per session and have to tolerate it.
  if (latched) {
    if (hooks.negotiated_multistream) {
      hooks.negotiated_multistream();
    }
    if (registry_session && hooks.note_capable) {
      hooks.note_capable(*registry_session);
    }
  }
  return latched;
}

void apply_caps(const input::ClientMessage::Caps& caps, ViewerMediaState& state) {
  state.viewer_av1.store(caps.av1, std::memory_order_release);
  mark_caps_seen(caps, state.handshake);
}

void mark_caps_seen(const input::ClientMessage::Caps& caps, CapsHandshake& handshake) {
  handshake.caps_seen.store(true);
  TAVRIC_INFO("tavric_host::control", "control: viewer caps (av1 + hevc decode)", {"av1", caps.av1},
              {"hevc", caps.hevc});
}

void advertise_repair_wires(const input::ClientMessage::Caps& caps, bool may_receive_video, ViewerMediaOwners& owners) {
  const bool v2 = caps.dc_chunk_repair_v2 && may_receive_video;
  // A viewer that declares just version 2 is offered version 1 as well, while one with version 1
  // and whole-chunk repair gets version 1 alone.
  owners.advertise_repair_wire(RepairWire::chunk_v1,
                               (caps.dc_chunk_repair_v1 || caps.dc_chunk_repair_v2) && may_receive_video);
  owners.advertise_repair_wire(RepairWire::chunk_v2, v2);
  owners.advertise_repair_wire(RepairWire::whole_chunk, caps.dc_chunk_repair_whole && v2);
  owners.advertise_repair_wire(RepairWire::outage_holes, caps.dc_outage_holes && v2);
}

void apply_probe_abilities(const input::ClientMessage::Caps& caps, CarrierKind carrier, bool latched,
                           ViewerMediaOwners& owners) {
  // Both flags count: a later caps may say multistream false while the wire stays latched on, and
  // mixed receipts are then off.
  const bool mixed_chroma = caps.mixed_chroma_receipts && caps.multistream && latched;
  if (carrier == CarrierKind::webrtc) {
    owners.set_wt_probe_capable(false);
    owners.set_wt_single_mixed_receipts(false);
    owners.set_dc_probe_capable(caps.probe_units && owners.dc_partial_probe_lane());
    owners.set_wt_frame_probe_capable(false);
    owners.set_mixed_chroma_receipts(mixed_chroma);
    return;
  }
  // The single-stream lane is asked once and its answer serves both abilities.
  const bool single_lane = caps.probe_units && owners.wt_single_stream_probe_lane();
  owners.set_wt_probe_capable(single_lane);
  owners.set_wt_single_mixed_receipts(caps.wt_single_mixed_units && single_lane);
  owners.set_dc_probe_capable(false);
  // The lane is asked before `latched` is looked at, so the question is put even on a
  // single-stream wire.
  owners.set_wt_frame_probe_capable(caps.wt_frame_probe_units && caps.multistream && owners.wt_frame_probe_lane() &&
                                    latched);
  owners.set_mixed_chroma_receipts(mixed_chroma);
}

void apply_hello(const input::ClientMessage::Hello& hello, CapsHandshake& handshake) {
  if (hello.caps_pending) {
    handshake.caps_pending.store(true);
  }
  handshake.hello.store(true);
}

void apply_quality_ceiling(std::uint64_t step, std::uint64_t owner_gen, ViewerMediaState& state) {
  state.quality_ceiling_step.store(step);
  state.quality_ceiling.store(true);
  TAVRIC_INFO("tavric_host::control", "control: quality ceiling", {"step", step}, {"owner_gen", owner_gen});
}

void MicCaptureGuard::set(bool on) {
  if (on && !active_) {
    // The capture exists before its generation is published, so the reader forwards no packet
    // ahead of it. Stopping runs the other way: zero is stored first, then the capture ends.
    // `active_` is a plain bool, so calls must not overlap.
    const std::uint64_t generation = sink_.begin_capture();
    active_ = true;
    generation_->store(generation);
  } else if (!on && active_) {
    active_ = false;
    generation_->store(0);
    sink_.end_capture();
  }
}

}  // namespace tavric_host::control
