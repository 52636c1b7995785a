#include "host/control/caps.h"

#include "platform/log/log.h"

namespace tavric_host::control {

bool adopt_negotiated_wire(carrier::WireNegotiation& wire, bool carrier_multistream, bool viewer_multistream,
                           std::optional<std::uint64_t> registry_session, const WireLatchHooks& hooks) {
  wire.advertise(viewer_multistream && carrier_multistream);
  const bool latched = wire.latch();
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
  state.handshake.caps_seen.store(true);
  TAVRIC_INFO("tavric_host::control", "control: viewer caps (av1 + hevc decode)", {"av1", caps.av1},
              {"hevc", caps.hevc});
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
