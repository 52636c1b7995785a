/*
 * Copies one set of physical counters into the feedback's flat record, turning the route kind into
 * a precision label and each class index into a named field.
 */
#include "host/carriers/carrier_web_dc/physical_cost.h"

#include <algorithm>
#include <string>

namespace tavric_host::carrier_web_dc {

feedback::DcPhysicalCostSnapshot physical_cost_snapshot(const PhysicalCounters& counters) {
  feedback::DcPhysicalCostSnapshot out;
  // An unbound session reads as 0, both in the reporter field and inside the route identity, so
  // the two agree.
  const std::uint64_t session = counters.session_value.value_or(0);
  out.observed_at_us = counters.wallclock_us;
  out.session_reporter = session;
  out.association = counters.association;
  out.route = feedback::DcRouteIdentity{session, counters.association, counters.route};
  // Without a route the stored kind is ignored, since a 0 left there would read as direct UDP.
  const std::uint8_t kind = counters.route_present ? counters.route_kind : 2;
  out.precision = std::string(kind == 0   ? kPrecisionDirectUdp
                              : kind == 1 ? kPrecisionProtocolBound
                                          : kPrecisionUnknown);
  out.incomplete_cost = counters.sticky[0];
  out.nonexact_cost = counters.sticky[1];
  out.unknown_geometry = counters.sticky[2];
  out.counter_overflow = counters.sticky[3];
  out.exact_cost_available = kind == 0 && std::ranges::none_of(counters.sticky, [](bool set) { return set; });
  // The indices are the charge classes of physical.h (message_class, kResendClass,
  // kProtocolClass); renumbering them there means changing these lines too.
  out.media = counters.stats[0].written_bytes;
  out.app_repair = counters.stats[1].written_bytes;
  out.bulk = counters.stats[2].written_bytes;
  out.original_control = counters.stats[3].written_bytes;
  out.sctp_retransmission = counters.stats[4].written_bytes;
  out.protocol_control = counters.stats[5].written_bytes;
  return out;
}

}  // namespace tavric_host::carrier_web_dc
