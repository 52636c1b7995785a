// Outage observation per SCTP stream: which messages of a watched stream the
// association gave up under their limits while the peer was silent, found
// by a periodic sweep and handed out as holes, one stream at a time.
//
//   auto outages = OutageObservation::start(*sctp);
//   (void)outages->observe(channel->id(), true);      // the switch
//   auto wake = outages->notifier(channel->id());     // fires once holes wait
//   while (auto hole = outages->poll(channel->id())) repair(*hole);
//
// The rules. The peer is silent while it has acknowledged nothing new of
// ours: counted from its last new acknowledgement, or from when our flight
// last filled from empty, whichever is later. A message given up under its
// limit joins its stream's open hole when that silence has lasted at least
// `silence`, or its own whole life since its first transmission when that
// is shorter (a short-lived message the peer never acknowledged anything
// during), but never under `min_silence`: a message lost while the peer
// acknowledges others is ordinary loss, which the viewer's own repair
// requests cover. The first message opens the hole and gives it its
// silence. A sweep runs `sweep_interval` after the first message of an open
// hole (so one outage's messages, given up a few at a time, arrive
// together) and turns every open hole into one the stream's poll answers,
// stamped with the sweep's instant, waking the stream's notifier. A hole
// keeps each message's size and first `kHeadBytes` bytes (the lane chunk
// header and the repair unit header it carries), at most
// `max_hole_messages` of them: past that `overflowed` says some were not
// kept. A stream holds at most `max_queued_holes` holes nobody polled; the
// sweep then adds to the newest one, under the same bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace platform::webrtc::peer_connection {

// One message given up in a hole: its size and its first bytes (all of it
// when shorter than kHeadBytes).
struct HoleMessage {
  std::size_t size = 0;
  Bytes head;

  friend bool operator==(const HoleMessage&, const HoleMessage&) = default;
};

struct OutageHole {
  std::uint16_t stream = 0;
  // How long the peer had been silent when the hole's first message was
  // given up.
  runtime::Duration silence{};
  std::vector<HoleMessage> abandoned;
  bool overflowed = false;
  runtime::Instant swept_at{};
};

struct OutageObservationConfig {
  runtime::Duration silence = std::chrono::milliseconds(500);
  runtime::Duration min_silence = std::chrono::milliseconds(100);
  runtime::Duration sweep_interval = std::chrono::milliseconds(100);
  std::size_t max_hole_messages = 128;
  std::size_t max_queued_holes = 8;
};

class OutageObservation {
 public:
  // A lane chunk header (8) and the repair unit header behind it (28).
  static constexpr std::size_t kHeadBytes = 36;

  // Hangs the observation on the transport (its abandon hook) and spawns
  // the sweep on the current runtime. The transport must outlive it or be
  // let go first (detach).
  static std::shared_ptr<OutageObservation> start(sctp::SctpTransport& sctp, OutageObservationConfig config = {});
  ~OutageObservation();
  OutageObservation(const OutageObservation&) = delete;
  OutageObservation& operator=(const OutageObservation&) = delete;

  // The switch. On: the stream's messages sent from now are watched (once
  // the association is up, for a stream within those agreed: the
  // association's error otherwise). Off: its holes are dropped.
  Result<void> observe(std::uint16_t stream, bool on);
  bool observing(std::uint16_t stream) const;
  // Fires (one stored permit) when a sweep leaves holes for the stream, and
  // once more when observation ends; null for a stream not watched.
  std::shared_ptr<runtime::Notify> notifier(std::uint16_t stream) const;
  // The stream's oldest hole not yet taken, if any.
  std::optional<OutageHole> poll(std::uint16_t stream);
  // Lets the transport go: nothing more is watched (holes found remain
  // pollable) and every notifier fires. The peer connection calls it before
  // its association goes.
  void detach();

  struct State;

 private:
  OutageObservation() = default;
  std::shared_ptr<State> state_;
  runtime::AbortOnDrop<void> sweep_;
};

}  // namespace platform::webrtc::peer_connection
