// Frame-stream capacity tickets: which units of which lane get one, the probe
// ticket's deadline, and that completing and abandoning touch only the book a
// ticket names.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {
namespace {

using namespace std::chrono_literals;
using dc_capacity::ProbeKey;
using dc_capacity::UnitId;

constexpr std::uint64_t kTicketTrial = 7;
constexpr std::uint32_t kTicketTarget = 8'000'000;
constexpr ProbeKey kTicketProbe{0, 0, 1};
constexpr Instant kTicketT0 = Instant{} + 100s;

// A frame-stream probe running on stream 0, with media frame 10 and probe
// unit 3 booked.
std::shared_ptr<SessionFeedback> ticket_probing_hub() {
  auto hub = SessionFeedback::create();
  hub->probe_topology().set_wt_frame_probe_capable(true);
  hub->audio_off = true;
  hub->probe_topology().set_wt_capacity_base_only(true);
  hub->capacity_plan().set_plan(CapacityPlan{kTicketTrial, kTicketTarget});
  EXPECT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kTicketProbe, kTicketTrial, kTicketTarget, kTicketT0,
                                                                   /*frame_probe=*/true, false));
  EXPECT_TRUE(
      hub->explicit_probes().reserve_wt_frame_capacity_unit(kTicketProbe, UnitId::media(10), 20'000, kTicketT0));
  EXPECT_TRUE(hub->explicit_probes().reserve_wt_frame_capacity_unit(kTicketProbe, UnitId::marker(3), 1'000, kTicketT0));
  return hub;
}

TEST(FrameStreamTickets, OnlyABookedUnitOfTheMeasuredLaneGetsATicket) {
  struct Case {
    const char* name;
    std::function<void(SessionFeedback&)> change;
    std::uint32_t sid;
    std::uint32_t epoch;
    UnitId unit;
    bool ticket;
  };
  const Case cases[] = {
      {"booked media frame", {}, 0, 0, UnitId::media(10), true},
      {"booked probe unit asked as a unit", {}, 0, 0, UnitId::marker(3), true},
      {"frame not booked", {}, 0, 0, UnitId::media(11), false},
      {"same frame id as chroma", {}, 0, 0, UnitId::chroma(10), false},
      {"another epoch", {}, 0, 1, UnitId::media(10), false},
      {"another stream", {}, 1, 0, UnitId::media(10), false},
      {"no frame-probe capability", [](SessionFeedback& h) { h.probe_topology().set_wt_frame_probe_capable(false); }, 0,
       0, UnitId::media(10), false},
      {"unit abandoned",
       [](SessionFeedback& h) { h.capacity_units().abandon_dc_capacity_unit(kTicketProbe, UnitId::media(10)); }, 0, 0,
       UnitId::media(10), false},
      {"measurement invalidated",
       [](SessionFeedback& h) { h.explicit_probes().invalidate_explicit_capacity(kTicketProbe); }, 0, 0,
       UnitId::media(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = ticket_probing_hub();
    if (c.change) c.change(*hub);
    const auto ticket = hub->capacity_units().wt_frame_capacity_ticket(c.sid, c.epoch, c.unit);
    EXPECT_EQ(ticket.has_value(), c.ticket);
    if (ticket) EXPECT_EQ(*ticket, kTicketProbe);
  }
}

TEST(FrameStreamTickets, AProbeTicketNamesTheBookAndTheEndOfItsFrameWindow) {
  const auto hub = ticket_probing_hub();
  EXPECT_EQ(hub->capacity_units().wt_frame_probe_ticket(0, 0, 3),
            (WtFrameProbeTicket{kTicketProbe, kTicketT0 + 300ms}));
  EXPECT_EQ(hub->capacity_units().wt_frame_probe_ticket(0, 0, 10),
            std::nullopt);  // index 10 is a media frame, not a probe unit
  EXPECT_EQ(hub->capacity_units().wt_frame_probe_ticket(0, 1, 3), std::nullopt);
  hub->capacity_plan().set_plan(std::nullopt);  // the trial is withdrawn: no closing instant, no ticket
  EXPECT_EQ(hub->capacity_units().wt_frame_probe_ticket(0, 0, 3), std::nullopt);
}

TEST(FrameStreamTickets, CompletingAndAbandoningActOnlyOnTheBookTheTicketNames) {
  const ProbeKey other{0, 0, 2};
  const auto hub = ticket_probing_hub();
  ASSERT_TRUE(hub->explicit_probes().start_wt_frame_capacity_unit(kTicketProbe, UnitId::media(10), kTicketT0 + 10ms));
  hub->capacity_units().abandon_dc_capacity_unit(other, UnitId::media(10));
  EXPECT_FALSE(hub->capacity_units().complete_dc_capacity_unit(other, UnitId::media(10), kTicketT0 + 20ms));
  EXPECT_TRUE(hub->capacity_units().wt_frame_capacity_ticket(0, 0, UnitId::media(10)).has_value());

  EXPECT_TRUE(hub->capacity_units().complete_dc_capacity_unit(kTicketProbe, UnitId::media(10), kTicketT0 + 20ms));
  EXPECT_FALSE(
      hub->capacity_units().complete_dc_capacity_unit(kTicketProbe, UnitId::media(10), kTicketT0 + 30ms));  // once
  EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book->diagnostic_counts().kinds[0].completed_units; }), 1u);

  // A probe unit started inside the frame window but completed after it
  // does not count.
  ASSERT_TRUE(hub->explicit_probes().start_wt_frame_capacity_unit(kTicketProbe, UnitId::marker(3), kTicketT0 + 290ms));
  EXPECT_FALSE(hub->capacity_units().complete_dc_capacity_unit(kTicketProbe, UnitId::marker(3), kTicketT0 + 301ms));
}

}  // namespace
}  // namespace tavric_host::feedback
