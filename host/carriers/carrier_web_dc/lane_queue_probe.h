// What a video lane tells the session's feedback hub about its local send
// queue: how long its oldest message has waited on this side (the stream's
// pending queue in the SCTP association, or its oldest chunk still in
// flight, whichever is older) against the lane's packet lifetime, and the
// stream's part of the association's queue. And what the lane's writer
// watches of an outage: the holes the association reports for its stream,
// and whether one is forming.
//
//   auto lease = bind_lane_queue(hub, ident, channel, link);   // the writer keeps it
//   auto source = lane_outage_source(channel, link);            // none: not observed
//
// The probes hold only weak references: once the channel or the link is
// gone, or the channel is no longer open or has no packet lifetime, they
// answer nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/carriers/carrier_web_dc/peer_link.h"
#include "host/viewer_feedback/feedback/guards.h"
#include "media-core/ladder/ladder.h"
#include "platform/runtime/notify.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/peer_connection/outage_observation.h"

namespace tavric_host::carrier_web_dc {

// One reading of the lane's stream; ages in milliseconds.
struct LaneQueueReading {
  std::optional<std::uint64_t> pending_age_ms;   // none: nothing waits without a TSN
  std::optional<std::uint64_t> inflight_age_ms;  // none: nothing admitted is unacknowledged
  std::uint16_t lifetime_ms = 0;
};

// None unless something is pending: a lane whose queue has drained holds
// nothing locally, whatever is still in flight.
std::optional<media_core::ladder::LocalQueuePressure> local_queue_pressure(const LaneQueueReading& reading);

feedback::QueuePressureSampler local_queue_probe(std::weak_ptr<platform::webrtc::datachannel::DataChannel> channel,
                                                 std::weak_ptr<PeerLink> link);
// The stream's pending bytes and messages ({0, 0} with none pending).
feedback::SctpSampler sctp_diagnostic_probe(std::weak_ptr<platform::webrtc::datachannel::DataChannel> channel,
                                            std::weak_ptr<PeerLink> link);

// An outage is forming while the stream's oldest message held here, pending
// or in flight, has waited its whole packet lifetime: the peer has taken
// nothing of it for that long and the association is giving it up. Never
// on a lane without a lifetime.
bool outage_forming(const LaneQueueReading& reading);

// What the writer of a chunked video lane keeps of its stream's outage
// observation: the notifier that fires once holes wait (null when the
// stream was gone before it could be fetched), the next hole, and whether
// an outage is forming. The probes hold weak references and answer nothing
// (false) once the channel or the link is gone or the channel is not open.
struct OutageSource {
  std::shared_ptr<platform::runtime::Notify> notify;
  std::function<std::optional<platform::webrtc::peer_connection::OutageHole>()> holes;
  std::function<bool()> forming;
};

// Switches the association's outage observation on for the channel's
// stream; none (and the lane goes without) when the link has no
// association or the stream is not there.
std::optional<OutageSource> lane_outage_source(
    const std::shared_ptr<platform::webrtc::datachannel::DataChannel>& channel, const std::shared_ptr<PeerLink>& link);

// Binds both probes under the lane's (sid, epoch).
feedback::LocalQueueLease bind_lane_queue(const std::shared_ptr<feedback::SessionFeedback>& hub, std::uint32_t sid,
                                          std::uint32_t epoch,
                                          const std::shared_ptr<platform::webrtc::datachannel::DataChannel>& channel,
                                          const std::shared_ptr<PeerLink>& link);

}  // namespace tavric_host::carrier_web_dc
