/*
 * Follows physical charges from committed work to their end, against a fake port and a real route
 * object. Committed work gives a unit, the unit prepares an account per message, the account mints
 * one charge per fragment, and each charge ends in the admission's statistics. The tests watch two
 * ledgers: the unit's continuation, which counts message bytes, and the admission's counters,
 * which count priced bytes. Control accounts skip the unit and charge the admission directly.
 */
#include "host/carriers/carrier_web_dc/physical.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/carriers/carrier_web_dc/testing/in_runtime.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::carrier_web_dc::physical {
namespace {

namespace rt = platform::runtime;
using custody::FragmentGeometry;
using testing::in_runtime;
using namespace std::chrono_literals;

// The pair each fixture starts on; the relay pair noted in the route change test differs from it,
// which is what moves the selected route.
constexpr std::string_view kUdp = "(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2";

// An admission with a selected route already in place. The port is declared before the admission
// because members are initialised in declaration order and the admission is created from it.
struct Fixture {
  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>();
  std::shared_ptr<AssociationAdmission> adm = AssociationAdmission::create(port);
  std::shared_ptr<SelectedRoute> route = std::make_shared<SelectedRoute>();
  Fixture() {
    adm->bind_route(route);
    route->note_pair(std::string(kUdp));
  }
  // Commits the given bytes, which become the unit's starting continuation. The reservation goes
  // into the caller's optional so that it outlives this call. Unit kind 0 maps to class 0, which
  // is why the tests look for message charges in stats[0].
  Unit unit(std::uint64_t bytes, std::optional<WorkReservation>& work) {
    work.emplace(*adm->commit(bytes, std::nullopt));
    return **physical_unit(
        *work, [] { return true; }, 0, std::nullopt, rt::now() + 10s, 150ms);
  }
};

// For a 200 byte message the fragments' user bytes must add up to exactly 200, with one nonzero
// quote for each fragment.
TEST(PhysicalUnit, GeometryMustMatchTheMessage) {
  in_runtime([] {
    Fixture f;
    std::optional<WorkReservation> work;
    auto u = f.unit(1000, work);
    struct Case {
      std::vector<FragmentGeometry> geometry;
      std::vector<std::uint64_t> quotes;
    };
    const Case bad[] = {
        {{{100, 116}, {100, 116}}, {100, 0}},   // a zero quote
        {{{100, 116}, {99, 116}}, {100, 100}},  // one user byte short of the message
        {{{200, 216}}, {100, 100}},             // counts differ
        {{}, {}},                               // nothing
    };
    for (const Case& c : bad) {
      auto r = u->prepare(200, c.geometry, c.quotes);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "physical fragment geometry mismatch");
      EXPECT_EQ(r.error().kind, carrier::IoErrorKind::invalid_data);
    }
    // A refused prepare takes nothing: after four refusals the full 1000 bytes are still there.
    EXPECT_EQ(u->continuation(), 1000u);
  });
}

// The continuation is counted in message bytes, not in quotes: 30000 less 20000 leaves 10000,
// although the quote is 20100. A second message of 20000 therefore doesn't fit until the first
// account gives its bytes back.
TEST(PhysicalUnit, ContinuationIsTakenAndGivenBack) {
  in_runtime([] {
    Fixture f;
    std::optional<WorkReservation> work;
    auto u = f.unit(30000, work);
    std::vector<FragmentGeometry> g{{20000, 20016}};
    auto first = u->prepare(20000, g, {20100});
    ASSERT_TRUE(first);
    auto second = u->prepare(20000, g, {20100});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "physical unit continuation exhausted");
    // Running out of continuation counts as a retired write, so callers can tell it from malformed
    // input.
    EXPECT_TRUE(carrier::media_write_retired(second.error()));
    first->reset();  // never reserved: its bytes come back
    EXPECT_EQ(u->continuation(), 30000u);
    auto again = u->prepare(20000, g, {20100});
    ASSERT_TRUE(again);
    // The first reservation consumes the prepared bytes, even though the returned charges are
    // dropped at once.
    ASSERT_TRUE((*again)->reserve_message(g));
    auto twice = (*again)->reserve_message(g);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "physical message already consumed");
    again->reset();
    EXPECT_EQ(u->continuation(), 10000u);  // consumed: kept
  });
}

TEST(PhysicalUnit, RouteChangeRetiresAccountsAndOlderCharges) {
  in_runtime([] {
    Fixture f;
    std::optional<WorkReservation> work;
    auto u = f.unit(5000, work);
    std::vector<FragmentGeometry> g{{1200, 1216}};
    // Two accounts from the same route, one left unreserved and one already turned into charges,
    // so the route change is seen at both stages.
    auto account = *u->prepare(1200, g, {1300});
    auto other = *u->prepare(1200, g, {1300});
    auto charges = *other->reserve_message(g);
    f.route->note_pair("(local) udp relay 10.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
    auto r = account->reserve_message(g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "physical message owner or geometry retired");
    // A charge minted earlier reports the old route as a pricing result, where the unreserved
    // account above returns an error.
    EXPECT_EQ(charges[0]->reprice(1310), custody::PriceResult(custody::Priced::not_accountable));
    EXPECT_FALSE(u->current());
  });
}

// The bound is kMaxProtocolAttempt, 65548 + 107 = 65655: that size is accepted and one byte more
// is refused.
TEST(ControlAccount, ProtocolAttemptsAreBoundedByTheLargestRecord) {
  in_runtime([] {
    Fixture f;
    ControlAccount account(f.adm->current_route(), f.adm);
    auto ok = account.independent_attempt(custody::AttemptKind::Protocol, 65655);
    ASSERT_TRUE(ok);
    // Success may still carry an empty box, so the result and the box are checked separately.
    EXPECT_TRUE(*ok);
    auto big = account.independent_attempt(custody::AttemptKind::Protocol, 65656);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "physical SCTP record exceeds framing bound");
    auto zero = account.independent_attempt(custody::AttemptKind::Protocol, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "zero physical attempt cost");
    auto media = account.reserve_message({});
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().message, "protocol owner cannot mint media admission");
    // Only the accepted attempt is on the books; the three refusals added nothing.
    EXPECT_EQ(f.adm->counters().required_charge_bytes, 65655u);
    ok->reset();  // dropped: completes Dropped
    EXPECT_EQ(f.adm->counters().required_charge_bytes, 0u);
    EXPECT_EQ(f.adm->counters().stats[kProtocolClass].dropped, 1u);

    // A route that isn't the selected one gives success with no charge, so the caller must test
    // the box before using it.
    ControlAccount stale(f.adm->current_route() + 1, f.adm);
    auto refused = stale.independent_attempt(custody::AttemptKind::Protocol, 100);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);  // not accountable
  });
}

// Two fragments at 1200 make 2400 outstanding. Repricing the second to 1250 gives 2450, and
// completing the first takes its 1200 off, leaving 1250.
TEST(PhysicalCharge, CompletionAndRepricingMoveTheCounters) {
  in_runtime([] {
    Fixture f;
    std::optional<WorkReservation> work;
    auto u = f.unit(5000, work);
    std::vector<FragmentGeometry> g{{1200, 1216}, {1200, 1216}};
    auto account = *u->prepare(2400, g, {1200, 1200});
    auto charges = *account->reserve_message(g);
    EXPECT_EQ(f.adm->counters().message_charge_bytes, 2400u);
    // Leaving the pending queue doesn't end a charge: its bytes are counted as left and also stay
    // in the message total.
    charges[1]->leave_pending();
    EXPECT_EQ(f.adm->counters().left_pending_bytes, 1200u);
    EXPECT_EQ(charges[1]->reprice(1250), custody::PriceResult(custody::Priced::ok));
    EXPECT_EQ(f.adm->counters().message_charge_bytes, 2450u);
    charges[0]->complete(custody::kWritten);
    EXPECT_EQ(f.adm->counters().message_charge_bytes, 1250u);
    EXPECT_EQ(f.adm->counters().stats[0].written_bytes, 1200u);
    charges[0]->complete(custody::kWritten);  // once only
    EXPECT_EQ(f.adm->counters().stats[0].written, 1u);
    // Written without repricing: not on a known route kind.
    EXPECT_TRUE(f.adm->counters().sticky[1]);
    EXPECT_TRUE(f.adm->counters().sticky[2]);
    // An abandoned charge comes off both totals at its repriced size, so both return to 0.
    charges[1]->complete(custody::kAbandoned);
    auto c = f.adm->counters();
    EXPECT_EQ(c.message_charge_bytes, 0u);
    EXPECT_EQ(c.left_pending_bytes, 0u);
    EXPECT_EQ(c.stats[0].abandoned, 1u);
    EXPECT_TRUE(c.sticky[0]);  // a priced charge ended unwritten
  });
}

// A message's charges live in one block and each goes its own way: some end
// Written on other threads, some are dropped unfinished, in no order. Each
// ends once in the books and the block goes with the last (the sanitizers
// watch the memory).
TEST(PhysicalCharge, AMessagesChargesEndOneByOneOnAnyThread) {
  in_runtime([] {
    Fixture f;
    std::optional<WorkReservation> work;
    auto u = f.unit(1u << 20, work);
    constexpr std::size_t kFragments = 12;
    std::vector<FragmentGeometry> g(kFragments, FragmentGeometry{100, 116});
    std::vector<std::uint64_t> quotes(kFragments, 150);
    // The message takes 100 * 12 = 1200 bytes of continuation, while its charges are priced at 150
    // * 12 = 1800.
    auto account = u->prepare(100 * kFragments, g, quotes);
    ASSERT_TRUE(account);
    auto charges = (*account)->reserve_message(g);
    ASSERT_TRUE(charges);
    ASSERT_EQ(charges->size(), kFragments);
    EXPECT_EQ(f.adm->counters().message_charge_bytes, 150 * kFragments);
    // Every third charge is dropped here, unfinished; the others end Written
    // on four threads, each taking every fourth of what is left.
    std::vector<custody::ChargeBox> written;
    // Indices 0, 3, 6 and 9 are dropped, which leaves eight charges, two for each thread.
    for (std::size_t i = 0; i < kFragments; ++i) {
      if (i % 3 == 0)
        (*charges)[i].reset();
      else
        written.push_back(std::move((*charges)[i]));
    }
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&written, t] {
        // Thread 0 takes entries 0 and 4, thread 1 takes 1 and 5, and so on. No entry is shared
        // and the vector isn't resized meanwhile, so it needs no lock.
        for (std::size_t i = t; i < written.size(); i += 4) {
          written[i]->complete(custody::kWritten);
          // Letting go here makes the block's live count fall from several threads. The charge is
          // already complete, so its destructor doesn't count it again as dropped.
          written[i].reset();
        }
      });
    }
    // All threads must finish before the counters are read, or some charges could still be
    // outstanding.
    for (auto& t : threads) t.join();
    const auto c = f.adm->counters();
    EXPECT_EQ(c.message_charge_bytes, 0u);
    // Of 12 charges, 12 / 3 = 4 were dropped and 8 written, giving 8 * 150 = 1200 written bytes.
    EXPECT_EQ(c.stats[0].written, kFragments - kFragments / 3);
    EXPECT_EQ(c.stats[0].written_bytes, 150 * (kFragments - kFragments / 3));
    EXPECT_EQ(c.stats[0].dropped, kFragments / 3);
  });
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc::physical
