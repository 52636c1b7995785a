// The lanes of a data-channel reference session, with chunk repair bound as
// an actor session's lanes bind it: the session's feedback book is bound to
// the carrier (the hub that announces a lane's repair to the viewer,
// "dc_repair_lane", and hands it the viewer's "dc_repair" requests), and each
// lane's start carries a repair set-up for the source generation its
// subscription names, so the shared forwarder asks the carrier to bind the
// lane's repair handle (`forwarder::started_inputs`); the carrier binds it
// only for a viewer that negotiated chunk repair.
//
// A lane whose subscription names no source generation (the primary's, fed
// from the capture, whose units move to a new generation when its sink is
// rebuilt for another source or display) takes units of any generation: it
// asks for no repair, since a unit the handle was not named for would fail
// the lane when it is staged.
//
//   modes.lanes = dc_session_lanes(carrier, book, chains);   // before any lane starts
#pragma once

#include <memory>
#include <utility>

#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}

namespace tavric_host::reference_host {

// Gives a lane's start the repair set-up of its stream's chain at the source
// generation its subscription names, unless it has one, then starts it on
// `lanes`.
class RepairSetupLanes final : public stream_supervisor::ForwarderFactory {
 public:
  explicit RepairSetupLanes(std::shared_ptr<stream_supervisor::ForwarderFactory> lanes) : lanes_(std::move(lanes)) {}
  platform::runtime::Task<stream_supervisor::Result> start(stream_supervisor::ForwarderStart start) override;

 private:
  std::shared_ptr<stream_supervisor::ForwarderFactory> lanes_;
};

// Binds `book` to `carrier` and returns each stream's lane forwarder on it
// (the primary's chroma lane written by the shared chroma pump).
std::shared_ptr<stream_supervisor::ForwarderFactory> dc_session_lanes(
    const std::shared_ptr<const carrier_web_dc::WebRtcCarrier>& carrier,
    const std::shared_ptr<feedback::SessionFeedback>& book, std::shared_ptr<capture_mac::chain::ChainRegistry> chains);

}  // namespace tavric_host::reference_host
