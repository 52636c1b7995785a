/*
 * Covers the exact refusal statuses, ticket accounting in each phase, completion of closed() for
 * early and late waiters, and the release of a replaced publisher. The ticket cases share one
 * drain state, so its counters add up from case to case.
 */
#include "velid/rpc/drain.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace velid::rpc::drain {
namespace {

using namespace std::chrono_literals;

TEST(DrainTest, StatusesCarryTheirDetailsInOrder) {
  EXPECT_EQ(server_closed_status(), (RpcStatus{1, "server closed", {"velid.server_closed"}, {"true"}}));
  EXPECT_EQ(sealed_status(),
            (RpcStatus{1, "server closed", {"velid.server_closed", "velid.not_dispatched"}, {"true", "true"}}));
  EXPECT_EQ(
      draining_status(),
      (RpcStatus{
          14, "server draining; reconnect elsewhere", {"velid.draining", "velid.not_dispatched"}, {"true", "true"}}));
  EXPECT_EQ(drain_closed_status(),
            (RpcStatus{14, "server draining; connection closed, the call may have run", {"velid.draining"}, {"true"}}));
}

TEST(DrainTest, TicketsCountByPhaseAndWakeOutsideTheOpenPhase) {
  auto d = std::make_shared<DrainShared>();
  struct Case {
    std::uint8_t phase;
    std::uint64_t p1, p2;
    bool woken;
  };
  std::uint64_t p1 = 0;
  std::uint64_t p2 = 0;
  // Phase 7 stands for any other value: neither finished counter moves, yet waiters are woken,
  // because the ticket only tests for non-zero.
  for (const Case& c : {Case{0, 0, 0, false}, Case{1, 1, 0, true}, Case{2, 0, 1, true}, Case{7, 0, 0, true}}) {
    d->set_phase(c.phase);
    auto n = d->changed.notified();
    // Enabled before the ticket goes, so the wake-up is not missed; the second enable() below
    // reports whether it came.
    n.enable();
    {
      auto t = DrainTicket::admit(d);
      EXPECT_EQ(d->in_flight.load(), 1);
    }
    p1 += c.p1;
    p2 += c.p2;
    EXPECT_EQ(d->in_flight.load(), 0) << int(c.phase);
    EXPECT_EQ(d->finished_phase1.load(), p1);
    EXPECT_EQ(d->finished_phase2.load(), p2);
    EXPECT_EQ(n.enable(), c.woken) << int(c.phase);
  }
}

TEST(DrainTest, ClosedCompletesForEveryWaiter) {
  platform::runtime::Runtime rt = platform::runtime::Runtime::current_thread();
  rt.block_on([]() -> platform::runtime::Task<void> {
    auto d = std::make_shared<DrainShared>();
    // This waiter starts before close(), so it must be woken; the last check covers one that
    // starts afterwards.
    auto waiter = platform::runtime::spawn(d->closed());
    // While the flag is false the wait must run into its timeout.
    EXPECT_FALSE((co_await platform::runtime::timeout(10ms, d->closed())).has_value());
    d->close();
    d->close();
    EXPECT_TRUE(d->is_closed());
    EXPECT_TRUE((co_await platform::runtime::timeout(1s, std::move(waiter))).has_value());
    EXPECT_TRUE((co_await platform::runtime::timeout(1ms, d->closed())).has_value());  // already closed
  }());
}

TEST(DrainTest, ReplacingTheAnnouncementLetsTheFirstPublisherGo) {
  DrainShared d;
  // A publisher reference that shares ownership of a stand-in object.
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owner;
  // The aliasing constructor pairs a null pointer with the int's ownership, so the incomplete
  // LeasePublisher is never touched while `weak` still tracks the reference.
  d.set_announcement(std::shared_ptr<leases::LeasePublisher>(std::move(owner), nullptr), 2s);
  EXPECT_FALSE(weak.expired());
  // A null publisher still stores an announcement, which is why the grace reads 3 s afterwards.
  d.set_announcement(nullptr, 3s);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(d.announcement()->grace, 3s);
  EXPECT_EQ(d.identity(), nullptr);
}

}  // namespace
}  // namespace velid::rpc::drain
