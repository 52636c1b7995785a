#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "host/viewer_feedback/dc_capacity/source_geometry.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {
namespace {

using namespace std::chrono_literals;
using dc_capacity::DcCodecProfile;
using dc_capacity::ProbeKey;
using dc_capacity::UnitId;

constexpr ProbeKey kUnitsProbe{0, 0, 3};
constexpr DcRouteIdentity kUnitsRoute{11, 12, 13};

// A hub whose association is on `kUnitsRoute`, with a data-channel book of
// `kUnitsProbe` bound to it holding a base frame 7, an enhancement frame 7
// and marker 2, 1,000 bytes each.
std::shared_ptr<SessionFeedback> units_hub(const DcRouteIdentity* route = &kUnitsRoute) {
  auto hub = SessionFeedback::create();
  if (route != nullptr) EXPECT_TRUE(hub->carriers().bind_dc_route([route] { return std::optional(*route); }));
  const Instant t0 = Instant{} + 10s;
  hub->with_capacity_book([&](auto& book) {
    book = dc_capacity::DcCapacityBook::create(kUnitsProbe, 5, 8'000'000);
    book->set_source_binding({kUnitsRoute.a, kUnitsRoute.b, kUnitsRoute.c});
    for (const UnitId id : {UnitId::media(7), UnitId::chroma(7), UnitId::marker(2)})
      EXPECT_TRUE(book->reserve_inner(id, 1'000, t0, t0));
  });
  return hub;
}

DcCodecProfile units_profile() { return DcCodecProfile{.owner = 9, .codec = "av01", .width = 1920, .height = 1080}; }

std::function<bool()> yes() {
  return [] { return true; };
}

// Withdrawing data-channel probes drops the book unless frame-stream probes,
// which keep their units in it, remain; the plan goes once no probe
// capability is left. A caps message that withdraws nothing given drops
// nothing.
TEST(DcCapacityUnits, WithdrawnDataChannelProbesDropTheBook) {
  struct Case {
    const char* what;
    bool frame_probe;
    bool given;
    bool book_kept;
    bool plan_kept;
  };
  for (const Case c :
       {Case{"frame probes remain", true, true, true, true}, Case{"no probe left", false, true, false, false},
        Case{"never given", false, false, true, true}}) {
    SCOPED_TRACE(c.what);
    const auto hub = units_hub();
    if (c.frame_probe) hub->probe_topology().set_wt_frame_probe_capable(true);
    if (c.given) hub->probe_topology().set_dc_probe_capable(true);
    hub->probe_budget().set_missing_units(MissingUnits{{0, 0, 3}, {UnitId::marker(2)}});
    hub->capacity_plan().set_plan(CapacityPlan{5, 8'000'000});
    hub->probe_topology().set_dc_probe_capable(false);
    EXPECT_EQ(hub->with_capacity_book([](auto& b) { return b.has_value(); }), c.book_kept);
    EXPECT_EQ(hub->probe_budget().missing_units().has_value(), c.book_kept);
    EXPECT_EQ(hub->capacity_plan().plan().has_value(), c.plan_kept);
  }
}

// A new data-channel route leaves nothing measured on the old one: book,
// recorded route and payload capacity, pending units, plan, queued outcomes.
TEST(DcCapacityUnits, ARouteChangeRetiresItsEvidence) {
  const auto hub = units_hub();
  hub->probe_topology().set_dc_probe_capable(true);
  hub->route_evidence().set_route(kUnitsRoute);
  hub->route_evidence().set_payload_capacity(dc_capacity::NormalizedCapacity{});
  hub->probe_budget().set_missing_units(MissingUnits{{0, 0, 3}, {UnitId::marker(2)}});
  hub->capacity_plan().set_plan(CapacityPlan{5, 8'000'000});
  hub->capacity_outcomes().queue(media_core::ladder::ProbeWindowEvidence{});
  hub->probe_topology().retire_dc_route_evidence();
  EXPECT_FALSE(hub->with_capacity_book([](auto& b) { return b.has_value(); }));
  EXPECT_EQ(hub->route_evidence().route(), std::nullopt);
  EXPECT_FALSE(hub->route_evidence().payload_capacity().has_value());
  EXPECT_FALSE(hub->probe_budget().missing_units().has_value());
  EXPECT_EQ(hub->capacity_plan().plan(), std::nullopt);
  EXPECT_TRUE(hub->capacity_outcomes().take().empty());
  EXPECT_TRUE(hub->capabilities().dc_probe_capable()) << "the capability is the viewer's, not the route's";
}

// A viewer's receipt is credited only to the book of its own lane, and only
// for a unit the book holds; the answer is the book's probe id.
TEST(DcCapacityUnits, AReceiptIsCreditedToItsLanesBook) {
  const Instant at = Instant{} + 11s;
  EXPECT_EQ(SessionFeedback::create()->capacity_units().credit_capacity_receipt(0, 0, UnitId::media(7), 5, at),
            std::nullopt)
      << "no book";
  const auto hub = units_hub();
  CapacityUnits& units = hub->capacity_units();
  EXPECT_EQ(units.credit_capacity_receipt(1, 0, UnitId::media(7), 5, at), std::nullopt) << "another stream";
  EXPECT_EQ(units.credit_capacity_receipt(0, 1, UnitId::media(7), 5, at), std::nullopt) << "another epoch";
  EXPECT_EQ(units.credit_capacity_receipt(0, 0, UnitId::media(8), 5, at), std::nullopt) << "a unit it never held";
  EXPECT_EQ(hub->with_capacity_book([](auto& b) { return b->diagnostic_counts().kinds[0].receipted_units; }), 0u);
  EXPECT_EQ(units.credit_capacity_receipt(0, 0, UnitId::media(7), 5, at), kUnitsProbe.probe_id);
  EXPECT_EQ(units.credit_capacity_receipt(0, 0, UnitId::chroma(7), 6, at), kUnitsProbe.probe_id);
  EXPECT_EQ(hub->with_capacity_book([](auto& b) { return b->diagnostic_counts().kinds[0].receipted_units; }), 1u);
}

// Which book unit the writer's note lands on, and what keeps it out: the
// class picks the unit (frame id or marker), the route must still be the
// association's and the key the book's, and a frame needs its profile and
// both checks.
TEST(DcCapacityUnits, TheWritersNoteNormalizesItsUnitAtItsWireSize) {
  const DcRouteIdentity moved{11, 12, 14};
  struct Case {
    const char* name;
    std::uint16_t unit_class;
    ProbeKey key;
    const DcRouteIdentity* reader;  // the hub's route reader
    bool with_profile;
    bool with_plan;
    bool accepted;
  };
  const Case cases[] = {
      {"base frame", 0, kUnitsProbe, &kUnitsRoute, true, true, true},
      {"enhancement frame", 1, kUnitsProbe, &kUnitsRoute, true, true, true},
      {"probe marker", 2, kUnitsProbe, &kUnitsRoute, false, false, true},
      {"unknown class", 3, kUnitsProbe, &kUnitsRoute, true, true, false},
      {"another probe", 0, ProbeKey{0, 0, 4}, &kUnitsRoute, true, true, false},
      {"the route moved", 0, kUnitsProbe, &moved, true, true, false},
      {"no route reader", 0, kUnitsProbe, nullptr, true, true, false},
      {"frame without a plan", 0, kUnitsProbe, &kUnitsRoute, true, false, false},
      {"frame without a profile", 0, kUnitsProbe, &kUnitsRoute, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = units_hub(c.reader);
    const bool marker = c.unit_class == 2;
    const bool ok = hub->capacity_units().normalize_dc_capacity_unit(
        c.key, c.unit_class, /*probe_seq=*/2, /*unit_word=*/7, kUnitsRoute, /*total_wire=*/2'400,
        /*last_unit_wire=*/1'700, /*payload=*/marker ? 0 : 1'500,
        c.with_profile ? std::optional(units_profile()) : std::nullopt, c.with_plan ? yes() : nullptr, yes());
    EXPECT_EQ(ok, c.accepted);
    // The unit's 1,000 reserved bytes become the write's 2,400 wire bytes.
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kUnitsProbe), ok ? 4'400u : 3'000u);
  }
}

// The geometry a base key leaves: kept only when it describes something
// sent whole on the association's current route for a live lane, and while
// its own check holds.
TEST(DcCapacityUnits, ASourceGeometryIsKeptOnlyWhileItHolds) {
  struct Case {
    const char* name;
    std::function<void(dc_capacity::DcSourceGeometry&)> change;
    bool kept;
  };
  const Case cases[] = {
      {"whole key on the route", [](auto&) {}, true},
      {"not present", [](auto& g) { g.present = false; }, false},
      {"partial", [](auto& g) { g.partial = true; }, false},
      {"no payload", [](auto& g) { g.size_a = 0; }, false},
      {"payload above the wire bytes", [](auto& g) { g.size_a = g.size_b + 1; }, false},
      {"another route", [](auto& g) { g.route_c = 99; }, false},
      {"a new INIT since", [](auto& g) { g.current = [] { return false; }; }, false},
      {"no check", [](auto& g) { g.current = nullptr; }, false},
      {"a lane epoch not live", [](auto& g) { g.epoch = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = units_hub();
    auto geometry = std::make_shared<dc_capacity::DcSourceGeometry>();
    geometry->present = true;
    geometry->size_a = 30'000;
    geometry->size_b = 30'600;
    geometry->route_a = kUnitsRoute.a;
    geometry->route_b = kUnitsRoute.b;
    geometry->route_c = kUnitsRoute.c;
    geometry->current = yes();
    c.change(*geometry);
    const bool kept = hub->capacity_units().note_dc_source_geometry(geometry);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(hub->carriers().dc_source_geometry(), kept ? geometry : nullptr);
  }
}

}  // namespace
}  // namespace tavric_host::feedback
