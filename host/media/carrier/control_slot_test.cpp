#include "host/media/carrier/control_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace tavric_host::carrier {
namespace {

namespace rt = platform::runtime;

// Stand-ins for a control channel's halves: only their identity matters.
struct Half {
  int id = 0;
};
using Slot = ControlSlot<Half, Half>;

static_assert(ControlAcceptor<Slot>);

struct SlotCase {
  std::string name;
  bool direct = false;     // a carrier built for a directly admitted session
  bool opened = false;     // the open handler delivered the channel
  bool dropped = false;    // the carrier dropped the sender unsent
  bool pc_closed = false;  // the peer connection has reported closed
  std::string result;      // "opened" or the error text
};

// Everything happens before the first accept, so both events are ready at
// its first look: which one wins is the slot's order alone.
TEST(ControlSlot, ThePeerConnectionsCloseIsCheckedBeforeTheChannel) {
  const std::vector<SlotCase> cases = {
      {"opened", false, true, false, false, "opened"},
      {"opened but closed at the same moment", false, true, false, true, std::string(kClosedBeforeControl)},
      {"sender dropped", false, false, true, false, std::string(kControlSenderDropped)},
      {"sender dropped and closed", false, false, true, true, std::string(kClosedBeforeControl)},
      {"direct carrier", true, false, false, false, std::string(kControlSlotEmpty)},
      {"direct carrier, closed", true, false, false, true, std::string(kControlSlotEmpty)},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    const std::string got = runtime.block_on([&]() -> rt::Task<std::string> {
      rt::CancellationToken closed;
      auto [gated, deliver] = Slot::claim_gated(closed);
      Slot slot = c.direct ? Slot::direct(closed) : std::move(gated);
      if (c.opened) (void)deliver.send(Slot::Opened{Half{1}, Half{2}, rt::now()});
      if (c.dropped) {
        auto gone = std::move(deliver);
      }
      if (c.pc_closed) closed.cancel();
      auto accepted = co_await slot.accept_control();
      if (!accepted) co_return accepted.error();
      co_return accepted->writer.id == 1 && accepted->reader.id == 2 ? "opened" : "wrong halves";
    }());
    EXPECT_EQ(got, c.result);
  }
}

TEST(ControlSlot, OnlyTheFirstCallerTakesTheChannel) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  const std::vector<std::string> got = runtime.block_on([]() -> rt::Task<std::vector<std::string>> {
    rt::CancellationToken closed;
    auto [slot, deliver] = Slot::claim_gated(closed);
    (void)deliver.send(Slot::Opened{Half{1}, Half{2}, rt::now()});
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto accepted = co_await slot.accept_control();
      out.push_back(accepted ? "opened" : accepted.error());
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"opened", std::string(kControlSlotEmpty)}));
}

}  // namespace
}  // namespace tavric_host::carrier
