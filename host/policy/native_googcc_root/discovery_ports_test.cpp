// The root's discovery ports inside the release owner's discovery tick: a
// session whose work is a bounded primary owner and whose covered template
// belongs to its send context makes one discovery; one that is not, or
// whose template no longer belongs, makes none and says why.
#include "host/policy/native_googcc_root/discovery_ports.h"

#include <gtest/gtest.h>

#include "googcc/src/session_test_support.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_release/testing/padding_fixture.h"

namespace tavric_host::native_googcc_root {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace nsw = native_source_work;
namespace release = native_googcc_release;
using platform::runtime::Task;

// A scripted session with everything a discovery needs in place. The ports' lambdas capture `this`
// and read `game`, `owner_listed` and `work` when called, so a test can change them after start()
// and the next tick sees the change. The fixture must therefore stay at the same address while the
// ports are in use.
struct PortsFixture : release::testing::PaddingFixture {
  std::shared_ptr<release::testing::Rows> rows = std::make_shared<release::testing::Rows>();
  nsw::Instant t0{};
  nsw::Work work;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
  bool game = false;
  bool owner_listed = true;
  ladder_alloc::network::NativeVideoAllowance allowance;
  std::optional<release::ReleaseOwner> owner;

  nsw::Instant starts() const { return t0 + 1s; }

  std::shared_ptr<SessionDiscoveryPorts> ports() {
    // `primary_source` is left unset, so the send context falls back to the template's recorded
    // source and its guard. The test of the pump's check depends on this.
    return std::make_shared<SessionDiscoveryPorts>(DiscoveryReadings{
        .tx = stats->tx(),
        .rtx = rtx,
        .game_mode = [this] { return game; },
        .primary_owners = [this] { return owner_listed ? std::vector<nsw::Work>{work} : std::vector<nsw::Work>{}; }});
  }

  // Ports are attached before the first tick, and the work, RTX binding, allowance and service are
  // in place before the parent is published. The template is thus published against the state that
  // the tests later disturb. Passing false publishes the same parent without the discovery kind.
  Task<void> start(bool discovery_kind = true) {
    t0 = platform::runtime::now();
    gs::Session session = co_await gs::testing::Scripted(script);
    tavric_googcc::Response first;
    first.next_send_time_us = 1'000'000'000;
    owner.emplace(session, first, nullptr);
    owner->set_timeline(7, rows);
    owner->set_discovery_ports(ports());
    EXPECT_TRUE(owner->enable_probe_transactions(first, stats, release::testing::kTwccId, 28, 1'500).has_value());
    EXPECT_TRUE(stats->tx()->set_source_work(work));
    owner->set_source_work(work);
    rtx->set({std::make_shared<release::testing::Physical>(), 0xB, 0xA, 97});
    allowance = nsw::testing::allowance(t0 - 1s, starts(), 4'000'000, 3'000'000);
    nsw::testing::publish_allowance(work, allowance, 2'000'000);
    nsw::testing::publish_service(work, t0, 2'000'000, 2'000'000);
    native_padding_policy::ParentDescriptor d = retained_parent(40, 1, 1'000, t0, 30s);
    d.context.source_id = 7;  // the source the plan's receipt binds
    EXPECT_TRUE(slot->publish_kind(d, discovery_kind).has_value());
  }
  // Sleeps only if `when` is still ahead, then publishes service again stamped with the current
  // time, so that the next tick does not work from the reading start() left at `t0`.
  Task<void> at(nsw::Instant when) {
    if (when > platform::runtime::now()) co_await platform::runtime::sleep(when - platform::runtime::now());
    nsw::testing::publish_service(work, platform::runtime::now(), 2'000'000, 2'000'000);
  }
  // The added space makes the whole command word match: "Q" counts a line starting "Q " but not
  // one starting "QX ".
  std::size_t commands(std::string_view letter) {
    std::size_t n = 0;
    for (const std::string& l : script->lines()) n += l.starts_with(std::string(letter) + " ") ? 1 : 0;
    return n;
  }
};

// Follows one discovery over three ticks: the first admits and reserves it, the second, just past
// its start, issues the OD command, and the third retires it because the authority is gone.
TEST(RootDiscoveryPorts, AParentAndACandidateMakeOneDiscoveryUntilTheAuthorityGoes) {
  release::testing::run([]() -> Task<void> {
    PortsFixture f;
    co_await f.start();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    CO_ASSERT_TRUE(f.owner->probe_owner()->discovery.has_value());
    EXPECT_EQ(f.rows->of(12, 50).size(), 1U);  // admitted, waiting for its start
    EXPECT_GT(f.work.snapshot().future, 0U);
    // Carries the same 7 that start() sets as the parent's `source_id`. It is bound after the
    // first tick, once the plan exists, and before the tick that commits it.
    auto receipt = std::make_shared<nsw::testing::FakeReceipt>(1, nsw::ReceiptState{3, 7, f.starts() + 10s, false});
    CO_ASSERT_TRUE(nsw::discovery::bind_receipt(f.work, receipt));

    // The allowance starts one second after `t0`, so 10 ms later the waiting discovery is due.
    co_await f.at(f.starts() + 10ms);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.rows->of(13, 63).size(), 1U);
    EXPECT_EQ(f.commands("OD"), 1U);

    // The video allowance's discovery authority is withdrawn: reason 6, the
    // committed slot's permit cancelled.
    f.allowance.discovery_scope->clear();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_FALSE(f.owner->probe_owner()->discovery.has_value());
    const auto retired = f.rows->of(12, 47);
    CO_ASSERT_EQ(retired.size(), 1U);
    EXPECT_EQ(retired[0].values[0], 6);
    EXPECT_EQ(f.commands("Q"), 1U);
  });
}

// Each case spoils one condition after start() and before the first tick, except the second, which
// publishes no discovery template at all. The expected row tells the stages apart: 39 for
// ownership, 40 for a missing template, 41 for a template that no longer fits its send context.
TEST(RootDiscoveryPorts, WithoutAnOwnerOrACurrentCandidateNoDiscoveryIsMade) {
  struct Case {
    const char* name;
    std::function<void(PortsFixture&)> change;
    bool discovery_kind;
    std::uint8_t row;
  };
  const std::vector<Case> cases = {
      {"not a bounded primary owner", [](PortsFixture& f) { f.owner_listed = false; }, true, 39},
      {"no covered template", [](PortsFixture&) {}, false, 40},
      {"game mode", [](PortsFixture& f) { f.game = true; }, true, 41},
      {"work closed", [](PortsFixture& f) { f.work.close_because("explicit-or-lifecycle"); }, true, 41},
      {"RTX rebound to another stream",
       [](PortsFixture& f) {
         // The slot still has a writer, so padding_binding() returns a value. The refusal comes
         // from the changed 0xB to 0xC, unlike the unbound case below, where there is no binding
         // to compare.
         f.rtx->set({std::make_shared<release::testing::Physical>(), 0xC, 0xA, 97});
       },
       true, 41},
      {"RTX unbound", [](PortsFixture& f) { f.rtx->clear(); }, true, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release::testing::run([&c]() -> Task<void> {
      PortsFixture f;
      co_await f.start(c.discovery_kind);
      c.change(f);
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      EXPECT_FALSE(f.owner->probe_owner()->discovery.has_value());
      EXPECT_EQ(f.rows->of(12, c.row).size(), 1U);
      EXPECT_EQ(f.work.snapshot().future, 0U);  // nothing reserved
      EXPECT_EQ(f.commands("OD"), 0U);
    });
  }
}

// Two separate causes lead to the same row 41, so they are applied one after the other and the row
// count, which accumulates, shows each refusal: 1 after the guard fails, 2 after the route
// changes.
TEST(RootDiscoveryPorts, ThePumpsOwnCheckAndTheRouteRefuseTheCandidate) {
  release::testing::run([]() -> Task<void> {
    PortsFixture f;
    co_await f.start();
    bool pump_says = true;
    // A template whose pump check (which reads the primary chain) fails.
    native_padding_policy::ParentDescriptor d = f.retained_parent(41, 2, 1'000, f.t0, 30s);
    d.guard = [&pump_says] { return pump_says; };
    CO_ASSERT_TRUE(f.slot->publish_kind(d, true).has_value());
    // The guard reads this variable by reference, so the template already published starts failing
    // without being published again.
    pump_says = false;
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.rows->of(12, 41).size(), 1U);
    // With the guard holding again, the second refusal can be put down to the route change.
    pump_says = true;
    // The send ledger's repair route moves on.
    {
      // The inner scope gives the book back before the tick, because route_generation() locks the
      // same book while the candidate is checked.
      auto locked = f.stats->tx()->send_book()->lock();
      locked.book.repair_rtt.selected_route("other route", platform::runtime::now());
    }
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.rows->of(12, 41).size(), 2U);
    EXPECT_FALSE(f.owner->probe_owner()->discovery.has_value());
  });
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
