// The native pump's ladder summary on the session's ladder watch, the one
// the session's push writer turns into the viewer's ladder frames. The
// session's watch comes into being after negotiation built the native
// path, so the pumps publish through this sink, which the session binds
// once its watch exists; until then, and while nobody reads the watch,
// nothing is published.
//
//   auto ladder = std::make_shared<SessionLadder>();
//   pump.ladder_sink = ladder;                 // at negotiation
//   ladder->bind(session_data.ladder_tx);      // once the session starts
#pragma once

#include <memory>
#include <mutex>

#include "host/lanes/lane_pump/native_pump/ladder.h"
#include "host/viewer_control/control/push_frames.h"
#include "platform/runtime/watch.h"

namespace tavric_host::signaling {

// The session's ladder state for the pump's summary: the rung as the step
// (0 the top), the rung count less one as the top step, the rates, the
// frame-rate cap, the codec and the two flags; what the summary does not
// speak of (the chroma and eco flags) stays as it was.
control::LadderState control_ladder_state(const lane_pump::native_pump::NativeLadderState& native,
                                          const control::LadderState& previous);

class SessionLadder final : public lane_pump::native_pump::LadderSink {
 public:
  // The session's watch; a second bind replaces the first.
  void bind(std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> watch);

  bool listened() const override;
  void publish(const lane_pump::native_pump::NativeLadderState& state) override;

 private:
  std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> watch() const;

  mutable std::mutex mutex_;
  std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> watch_;
};

}  // namespace tavric_host::signaling
