// The carrier one viewer session of the actor host runs over: a WebTransport
// session, or a negotiated peer connection's data channels. The session's
// services are written once over either; the few places that differ (the
// forwarders' carrier kind, what the viewer's "caps" may latch, the audio
// lane) ask which one it is.
//
//   SessionCarrier carrier = WebWtCarrier::create(...);       // "wt"
//   SessionCarrier carrier = DcCarrier(negotiated_carrier);    // "webrtc/offer"
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"

namespace tavric_host::host_control_facade::wt_session::internal {

using DcCarrier = std::shared_ptr<const carrier_web_dc::WebRtcCarrier>;
using SessionCarrier = std::variant<carrier_web_wt::WebWtCarrier, DcCarrier>;

// Whether the viewer's "caps" latched the multistream wire; none before.
inline std::optional<bool> multistream_latched(const SessionCarrier& carrier) {
  if (const auto* dc = std::get_if<DcCarrier>(&carrier)) return (*dc)->multistream_latched();
  return std::get<carrier_web_wt::WebWtCarrier>(carrier).multistream_latched();
}

// The session's multistream wire negotiation (shared by every copy of the carrier).
inline carrier::WireNegotiation& wire_negotiation(const SessionCarrier& carrier) {
  if (const auto* dc = std::get_if<DcCarrier>(&carrier)) return (*dc)->wire_negotiation();
  return std::get<carrier_web_wt::WebWtCarrier>(carrier).wire_negotiation();
}

}  // namespace tavric_host::host_control_facade::wt_session::internal
