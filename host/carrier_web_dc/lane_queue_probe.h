// What a video lane tells the session's feedback hub about its local send
// queue: how long its oldest message has waited on this side (the stream's
// pending queue in the SCTP association, or its oldest chunk still in
// flight, whichever is older) against the lane's packet lifetime, and the
// stream's part of the association's queue.
//
//   auto lease = bind_lane_queue(hub, ident, channel, link);   // the writer keeps it
//
// The probes hold only weak references: once the channel or the link is
// gone, or the channel is no longer open or has no packet lifetime, they
// answer nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/carrier_web_dc/peer_link.h"
#include "host/feedback/guards.h"
#include "media-core/ladder/ladder.h"
#include "platform/webrtc/datachannel/data_channel.h"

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

// Binds both probes under the lane's (sid, epoch).
feedback::LocalQueueLease bind_lane_queue(const std::shared_ptr<feedback::SessionFeedback>& hub, std::uint32_t sid,
                                          std::uint32_t epoch,
                                          const std::shared_ptr<platform::webrtc::datachannel::DataChannel>& channel,
                                          const std::shared_ptr<PeerLink>& link);

}  // namespace tavric_host::carrier_web_dc
