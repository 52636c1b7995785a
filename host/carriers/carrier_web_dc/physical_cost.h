// The association's cumulative physical cost as the session's feedback logs
// it: the admission's physical counters (hook 1) read as bytes written by
// class, with how far the figures can be trusted.
//
//   hub->carriers().bind_dc_physical_cost([a] { return physical_cost_snapshot(a->physical_counters()); });
#pragma once

#include <string_view>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"

namespace tavric_host::carrier_web_dc {

// How exact the counts are, by route kind: a direct UDP route is priced
// packet by packet; a TCP or relayed one only up to its protocol's bound.
inline constexpr std::string_view kPrecisionDirectUdp = "DirectUdp";
inline constexpr std::string_view kPrecisionProtocolBound = "ProtocolBound";
inline constexpr std::string_view kPrecisionUnknown = "Unknown";

// Bytes written per statistics class (0 media, 1 application repair, 2 bulk,
// 3 original control, 4 SCTP retransmissions, 5 protocol control); the
// sticky flags say what is missing or inexact. Exact only on a present
// direct UDP route with no sticky flag.
feedback::DcPhysicalCostSnapshot physical_cost_snapshot(const PhysicalCounters& counters);

}  // namespace tavric_host::carrier_web_dc
