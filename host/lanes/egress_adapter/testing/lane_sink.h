// A lane binding whose notification sink posts into a mailbox the test reads:
// how many notifications the lane sent (`reports`) and whether one is a
// terminal still waiting for the actor.
//
//   auto lane = TestLane::make(gates, root, 2, 1, 7);
//   held.end(SourceClosed);
//   EXPECT_EQ(lane.reports(), 1u);
#pragma once

#include <cstdint>
#include <memory>

#include "host-control/handles/gates.h"
#include "host-control/handles/mailbox.h"
#include "host-control/handles/sinks.h"
#include "host-control/handles/wake.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host::egress_adapter::testing {

struct TestLane {
  std::shared_ptr<tavric_host_control::handles::SourceMailbox> mailbox;
  tavric_host_control::ports::dispatch::EgressLaneBinding binding;

  static TestLane make(const std::shared_ptr<tavric_host_control::handles::IngressGates>& gates,
                       tavric_host_control::ids::SessionId root, std::uint32_t sid, std::uint32_t generation,
                       std::uint64_t epoch) {
    namespace ids = tavric_host_control::ids;
    namespace handles = tavric_host_control::handles;
    auto box = std::make_shared<handles::SourceMailbox>(
        ids::NotificationSourceId{(static_cast<std::uint64_t>(sid) + 1) * 1000 + epoch},
        std::make_shared<handles::RuntimeWake>());
    box->set_binding(tavric_host_control::notification::EgressLaneBinding{
        root, ids::StreamId{sid}, ids::Generation{generation}, ids::EgressLaneEpoch{epoch}});
    const std::uint64_t first = box->observe().next_sequence.value();
    return TestLane{box,
                    {ids::StreamId{sid}, ids::Generation{generation}, ids::EgressLaneEpoch{epoch},
                     std::make_shared<handles::EgressLaneNotificationSink>(gates, box)},
                    first};
  }
  // Notifications the lane's sink has emitted.
  std::uint64_t first_sequence = 0;

  std::uint64_t reports() const { return mailbox->observe().next_sequence.value() - first_sequence; }
  bool terminated() const { return mailbox->has_unreduced_terminal(); }
};

}  // namespace tavric_host::egress_adapter::testing
