/*
 * Translates the native pump's ladder summary into the session's ladder state and sends it on the
 * bound watch. Publishing starts from the state already in the watch, so fields the pump does not
 * report survive each update. The mutex covers only the pointer to the watch.
 */
#include "host/sessions/signaling/native_ladder.h"

#include <utility>

namespace tavric_host::signaling {

namespace {
control::LadderCodec ladder_codec(std::uint8_t codec) {
  switch (codec) {
    case 1: return control::LadderCodec::hevc;
    case 2: return control::LadderCodec::av1;
    // Codec 0 and any number not listed come out as H.264.
    default: return control::LadderCodec::h264;
  }
}
}  // namespace

control::LadderState control_ladder_state(const lane_pump::native_pump::NativeLadderState& native,
                                          const control::LadderState& previous) {
  control::LadderState s = previous;
  s.step = native.rung_index;
  s.max_step = native.last_rung;
  s.ceiling = native.reserved;
  s.rung_kbps = native.rung_kbps;
  s.top_kbps = native.top_kbps;
  s.fps_cap = native.fps_cap;
  s.codec = ladder_codec(native.codec);
  s.sharp = native.sharp != 0;
  s.software_in_container = native.software != 0;
  return s;
}

void SessionLadder::bind(std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> watch) {
  const std::lock_guard lock(mutex_);
  watch_ = std::move(watch);
}

std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> SessionLadder::watch() const {
  // Hands back a shared copy, so the caller uses the watch outside the lock and a later bind
  // cannot destroy it midway.
  const std::lock_guard lock(mutex_);
  return watch_;
}

bool SessionLadder::listened() const {
  const auto w = watch();
  return w && w->receiver_count() > 0;
}

void SessionLadder::publish(const lane_pump::native_pump::NativeLadderState& state) {
  const auto w = watch();
  if (!w || w->receiver_count() == 0) return;
  // The watched state is both source and target here; that works because control_ladder_state
  // copies it first and returns a new value.
  w->send_modify([&](control::LadderState& s) { s = control_ladder_state(state, s); });
}

}  // namespace tavric_host::signaling
