// The actor host's data-channel viewer sessions: the session start a
// negotiated "webrtc/offer" hands its carrier to. The session runs on the
// same services as a "wt" session — admitted through the actor as the
// signed-in owner, its carrier attached to the session root the actor
// registered, the control task on the viewer's "control" channel, a lane
// forwarder per delivered stream opening its "video-N" lane — and ends like
// one: the peer connection closing, the roots' stop or the actor's verdict
// ends the root, whose teardown releases what the session took.
//
//   auto start = actor_dc_sessions(ingress, {.base_bps = 8'000'000, .fps = 30}, host->ladder_table());
//   auto offers = webrtc_session::actor_webrtc_offers(ingress, start, {.loop = ice_loop});
//
// Each started session keeps its acceptance custody of the roots book until
// its root has finished, so the drain waits for it. The session's sound goes
// to the connection's Opus track: the audio child feeds the carrier's track
// sender and the root's session task writes the packets onto the track as
// RTP (no sound without an audio section in the offer). A viewer that
// advertises the multistream wire gets it: every lane's units behind their
// stream envelope, each stream opened beside the primary on lanes of its own.
//
// Each session's link estimator runs over its feedback book bound to the
// data-channel carrier: its owned recovery budget (with
// `TAVRIC_DC_RECOVERY_BUDGET` = "1") and, before every wait and pass, the
// data-channel source-plan walk over `ladder_table`'s plans (none: no plan
// is walked).
#pragma once

#include <memory>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/webrtc_session/webrtc_offers.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/encode/chain_ladder/table.h"

namespace tavric_host::host_control_facade::wt_session {

webrtc_session::DcSessionStart actor_dc_sessions(
    HostContext ingress, WtSessionOptions options = {},
    std::shared_ptr<chain_ladder::ChainLadderTable> ladder_table = nullptr);

}  // namespace tavric_host::host_control_facade::wt_session
