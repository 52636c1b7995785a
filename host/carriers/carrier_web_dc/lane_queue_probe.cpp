// The video lanes' local-queue probes over the data channel and the
// association behind it.
#include "host/carriers/carrier_web_dc/lane_queue_probe.h"

#include <algorithm>
#include <utility>

namespace tavric_host::carrier_web_dc {

namespace dc = platform::webrtc::datachannel;
namespace pcn = platform::webrtc::peer_connection;

std::optional<media_core::ladder::LocalQueuePressure> local_queue_pressure(const LaneQueueReading& reading) {
  if (!reading.pending_age_ms) return std::nullopt;
  // With 40 ms pending, 120 ms in flight and a lifetime of 100 ms this reports 120 against a
  // budget of 100. A missing in-flight age counts as 0, so the pending age decides alone.
  const std::uint64_t age = std::max(*reading.pending_age_ms, reading.inflight_age_ms.value_or(0));
  return media_core::ladder::LocalQueuePressure{.pending_ms = age, .budget_ms = reading.lifetime_ms};
}

namespace {

// The open channel's stream and lifetime, and the link, while both live.
struct LiveLane {
  // Held strongly for the length of one probe call. The channel is not kept: its id and lifetime
  // are copied out instead.
  std::shared_ptr<PeerLink> link;
  std::uint16_t stream = 0;
  std::uint16_t lifetime_ms = 0;
};

std::optional<LiveLane> live_lane(const std::weak_ptr<dc::DataChannel>& channel, const std::weak_ptr<PeerLink>& link) {
  // Both references are locked before anything is read, so neither object can go away between the
  // check and the calls on it.
  const auto ch = channel.lock();
  auto l = link.lock();
  if (!ch || !l || ch->ready_state() != dc::ReadyState::open) return std::nullopt;
  const auto lifetime = ch->max_packet_lifetime();
  // Without a packet lifetime there is no budget to hold an age against, so the probes built on
  // this answer as if the lane were gone.
  if (!lifetime) return std::nullopt;
  return LiveLane{std::move(l), ch->id(), *lifetime};
}

}  // namespace

feedback::QueuePressureSampler local_queue_probe(std::weak_ptr<dc::DataChannel> channel, std::weak_ptr<PeerLink> link) {
  // The references are locked anew on each call, so a lane that closes turns the answer to none
  // without anyone unbinding the sampler.
  return [channel = std::move(channel),
          link = std::move(link)]() -> std::optional<media_core::ladder::LocalQueuePressure> {
    const auto lane = live_lane(channel, link);
    if (!lane) return std::nullopt;
    const auto pending = lane->link->pending_queue(lane->stream);
    if (!pending) return std::nullopt;
    return local_queue_pressure({.pending_age_ms = pending->oldest_age_ms,
                                 .inflight_age_ms = lane->link->inflight_queue_age(lane->stream),
                                 .lifetime_ms = lane->lifetime_ms});
  };
}

feedback::SctpSampler sctp_diagnostic_probe(std::weak_ptr<dc::DataChannel> channel, std::weak_ptr<PeerLink> link) {
  return [channel = std::move(channel), link = std::move(link)]() -> std::optional<feedback::SctpQueueSample> {
    const auto lane = live_lane(channel, link);
    if (!lane) return std::nullopt;
    const auto pending = lane->link->pending_queue(lane->stream);
    // A live lane with an empty queue is a reading of zeros here, where the pressure sampler
    // answers none; none is left to mean that there is no lane to read.
    if (!pending) return feedback::SctpQueueSample{};
    return feedback::SctpQueueSample{.buffered_bytes = pending->bytes, .queued_messages = pending->messages};
  };
}

bool outage_forming(const LaneQueueReading& reading) {
  // Against a lifetime of 0 the comparison below would hold for any age, even 0.
  if (reading.lifetime_ms == 0) return false;
  const std::uint64_t age = std::max(reading.pending_age_ms.value_or(0), reading.inflight_age_ms.value_or(0));
  // The bound is inclusive: with a lifetime of 100 ms, ages of 30 pending and 100 in flight are an
  // outage forming, 30 and 99 are not.
  return (reading.pending_age_ms || reading.inflight_age_ms) && age >= reading.lifetime_ms;
}

std::optional<OutageSource> lane_outage_source(const std::shared_ptr<dc::DataChannel>& channel,
                                               const std::shared_ptr<PeerLink>& link) {
  // The null checks come first because observing is a call on the link with the channel's id; when
  // it fails the lane gets no source at all, not a source that stays silent.
  if (!channel || !link || !link->observe_outages(channel->id())) return std::nullopt;
  const std::weak_ptr<dc::DataChannel> weak_channel = channel;
  const std::weak_ptr<PeerLink> weak_link = link;
  OutageSource source;
  source.notify = link->outage_notifier(channel->id());
  // The open state is checked here and not through live_lane, so an open channel without a packet
  // lifetime still reports its holes.
  source.holes = [weak_channel, weak_link]() -> std::optional<pcn::OutageHole> {
    const auto ch = weak_channel.lock();
    const auto l = weak_link.lock();
    if (!ch || !l || ch->ready_state() != dc::ReadyState::open) return std::nullopt;
    return l->next_outage_hole(ch->id());
  };
  source.forming = [weak_channel, weak_link] {
    const auto lane = live_lane(weak_channel, weak_link);
    if (!lane) return false;
    const auto pending = lane->link->pending_queue(lane->stream);
    // An empty pending queue does not end this reading as it does the pressure sampler's: chunks
    // in flight can show an outage by themselves.
    return outage_forming(
        {.pending_age_ms = pending ? std::optional<std::uint64_t>(pending->oldest_age_ms) : std::nullopt,
         .inflight_age_ms = lane->link->inflight_queue_age(lane->stream),
         .lifetime_ms = lane->lifetime_ms});
  };
  return source;
}

feedback::LocalQueueLease bind_lane_queue(const std::shared_ptr<feedback::SessionFeedback>& hub, std::uint32_t sid,
                                          std::uint32_t epoch, const std::shared_ptr<dc::DataChannel>& channel,
                                          const std::shared_ptr<PeerLink>& link) {
  // The pressure probe goes first because binding it creates the lease that the diagnostic is then
  // attached to.
  auto lease = feedback::bind_local_queue(hub, sid, epoch, local_queue_probe(channel, link));
  lease.bind_sctp_diagnostic(sctp_diagnostic_probe(channel, link));
  return lease;
}

}  // namespace tavric_host::carrier_web_dc
