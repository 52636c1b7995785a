// The physical counters as the feedback's cost log reads them: the bytes of
// each class land in their own field, and the figures are called exact only
// on a present direct UDP route with nothing missing.
#include "host/carriers/carrier_web_dc/physical_cost.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tavric_host::carrier_web_dc {
namespace {

// Counters that pass as exact: a present route of kind 0 and no sticky flag set. Class i holds 100
// * (i + 1) bytes, so the six values differ and two swapped fields would show.
PhysicalCounters counters_on_udp() {
  PhysicalCounters c;
  c.route_present = true;
  c.route = 77;
  c.route_kind = 0;
  c.wallclock_us = 1'234;
  c.session_value = 9;
  c.association = 5;
  for (std::size_t i = 0; i < kChargeClasses; ++i) c.stats[i].written_bytes = 100 * (i + 1);
  return c;
}

TEST(PhysicalCost, EachClassLandsInItsOwnField) {
  const feedback::DcPhysicalCostSnapshot s = physical_cost_snapshot(counters_on_udp());
  EXPECT_EQ(s.observed_at_us, 1'234u);
  EXPECT_EQ(s.session_reporter, 9u);
  EXPECT_EQ(s.association, 5u);
  EXPECT_EQ(s.route, (feedback::DcRouteIdentity{9, 5, 77}));  // the identity the route reader gives
  // Listed in class order, 0 to 5, to line up with the 100 to 600 the counters were filled with.
  const std::array<std::uint64_t, 6> bytes = {
      s.media, s.app_repair, s.bulk, s.original_control, s.sctp_retransmission, s.protocol_control};
  EXPECT_EQ(bytes, (std::array<std::uint64_t, 6>{100, 200, 300, 400, 500, 600}));
  EXPECT_EQ(s.precision, "DirectUdp");
  EXPECT_TRUE(s.exact_cost_available);
}

// Each row departs from the exact counters in one respect. The "no route" row keeps kind 0, which
// shows that an absent route overrides the kind. The flag rows keep the "DirectUdp" label while
// losing exactness, so precision depends on the route alone.
TEST(PhysicalCost, ExactOnlyOnAPresentDirectRouteWithNothingMissing) {
  const struct {
    const char* name;
    const char* precision;
    int sticky;  // the sticky flag set, -1 none
    bool present;
    std::uint8_t kind;
    bool exact;
  } cases[] = {
      {"direct udp", "DirectUdp", -1, true, 0, true},
      {"relayed", "ProtocolBound", -1, true, 1, false},
      {"unknown kind", "Unknown", -1, true, 2, false},
      {"no route", "Unknown", -1, false, 0, false},
      {"a charge ended unwritten", "DirectUdp", 0, true, 0, false},
      {"written off a known udp route", "DirectUdp", 1, true, 0, false},
      {"no route kind", "DirectUdp", 2, true, 0, false},
      {"a counter saturated", "DirectUdp", 3, true, 0, false},
  };
  for (const auto& c : cases) {
    PhysicalCounters counters = counters_on_udp();
    counters.route_present = c.present;
    counters.route_kind = c.kind;
    // The row's -1 must not reach the cast, where it would become a huge index.
    if (c.sticky >= 0) counters.sticky[static_cast<std::size_t>(c.sticky)] = true;
    const feedback::DcPhysicalCostSnapshot s = physical_cost_snapshot(counters);
    EXPECT_EQ(s.precision, c.precision) << c.name;
    EXPECT_EQ(s.exact_cost_available, c.exact) << c.name;
    // Comparing each flag with the row's index also checks that the other three stay clear: with
    // sticky 2, only unknown_geometry may be true.
    EXPECT_EQ(s.incomplete_cost, c.sticky == 0) << c.name;
    EXPECT_EQ(s.nonexact_cost, c.sticky == 1) << c.name;
    EXPECT_EQ(s.unknown_geometry, c.sticky == 2) << c.name;
    EXPECT_EQ(s.counter_overflow, c.sticky == 3) << c.name;
  }
}

// Only the session falls back to 0; association 5 and route 77 still identify where the bytes were
// counted.
TEST(PhysicalCost, AnUnboundFeedbackNamesNoSession) {
  PhysicalCounters counters = counters_on_udp();
  counters.session_value.reset();
  const feedback::DcPhysicalCostSnapshot s = physical_cost_snapshot(counters);
  EXPECT_EQ(s.session_reporter, 0u);
  EXPECT_EQ(s.route, (feedback::DcRouteIdentity{0, 5, 77}));
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
