// The negotiation of a relayed viewer's offer, held in quarantine until its
// proof-of-possession claim: the same negotiation, raced against what may end
// it first. On every wake-up, in this order: the listener's roots stopping
// ("Actor listener stopped during negotiation"), the host's run token
// ("host stopped during quarantine negotiation"), the negotiation itself
// (its answer or its error), and the offer's deadline ("quarantine
// negotiation deadline elapsed"), so a negotiation finishing on the wake-up
// its deadline passes counts as finished. A lost negotiation is dropped,
// which closes its connection through the close guard.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/sessions/signaling/negotiation.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"

namespace tavric_host::signaling {

struct QuarantineStops {
  std::shared_ptr<stream_supervisor::StopSignal> roots_stop;
  platform::runtime::CancellationToken run_token;
  platform::runtime::Instant deadline;
};

// Before anything is negotiated: a native-path offer with the session line
// "a=tavric-selected-source:1" (selected sources play over data channels).
std::optional<std::string> refuse_quarantined_offer(std::string_view offer, bool native);

platform::runtime::Task<std::expected<Negotiated, NegotiationError>> negotiate_in_quarantine(std::string offer,
                                                                                             NegotiationOptions options,
                                                                                             QuarantineStops stops);

}  // namespace tavric_host::signaling
