/*
 * Drives `reserve_source` through fake ports and checks what a decision leaves behind: its kind,
 * its due time, the observations on the receipt and the counters of the works. A fixture supplies
 * one plan and a fake clock, and its helpers build works whose service is stamped at that clock
 * and selections whose receipt can still be read after the decision has consumed them. The cases
 * cover streams left alone, plans that vanish or change in mid-decision, a table of outcome codes,
 * several works decided together, and frames let through on a recovery grant. Bytes are counted
 * per work, so the cases drop their reservations and then look for a total of zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/source_admission.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"

namespace tavric_host::native_source_admission {
namespace {

using native_source_work::State;
using std::chrono::milliseconds;
namespace nsw_fakes = native_source_work::testing;

constexpr std::uint64_t kSource = 42;
// At the plan's 2 Mbit/s, 20 ms is 40,000 bits, hence the 5,000-byte cost that later cases expect.
constexpr Duration kFrame = milliseconds(20);

class ReserveSource : public ::testing::Test {
 protected:
  // Also called by hand in the outcome table to start a row on fresh ports, so state that must not
  // leak between rows has to be rebuilt here.
  void SetUp() override {
    ports = std::make_shared<testing::FakePorts>();
    SourcePlan plan;
    plan.source = kSource;
    plan.revision = 5;
    plan.targets.base_bitrate_bps = 2'000'000;
    ports->plans[0] = plan;
  }
  // The service is published at the fake clock's present, so it is neither stale nor from the
  // future unless a case publishes another. Its first figure sets the frame cost: 2,000,000 gives
  // 5,000 bytes, and 4,000,000 gives 10,000 in the two-work case.
  Work live_work() {
    Work w;
    nsw_fakes::publish_service(w, ports->clock, 2'000'000, 5'000'000);
    return w;
  }
  // Takes the selection by value and moves it on, so a case that wants to look at it later must
  // keep a raw pointer or the receipt first.
  Admission decide(SelectionHandle selection = nullptr, std::uint32_t sid = 0) {
    return reserve_source(ports, sid, kSource, kFrame, std::move(selection));
  }
  // Returns the code of the first Outcome observation, which is written for an admission as well
  // as for a refusal: the table expects `Reserved` from it too. Without such an observation the
  // result is `nullopt`, which compares unequal to any code.
  static std::optional<AdmissionOutcome> refusal_of(const testing::FakeReceipt& receipt) {
    for (const auto& o : receipt.observations) {
      if (o.kind == PlanObservationKind::Outcome) return static_cast<AdmissionOutcome>(*o.outcome);
    }
    return std::nullopt;
  }
  // A selection whose receipt records the decision.
  std::pair<SelectionHandle, std::shared_ptr<testing::FakeReceipt>> observed_selection() {
    // Shared between the selection and the caller, because a deferral does not give the selection
    // back and the observations must still be readable.
    auto receipt = std::make_shared<testing::FakeReceipt>();
    auto selection = std::make_unique<testing::FakeSelection>();
    selection->receipt = receipt;
    selection->current = false;
    return {std::move(selection), receipt};
  }

  // Lives as long as the fixture, so the switch is on for the whole test unless an inner override
  // replaces it for a while.
  platform::env::Switch<bool>::ScopedOverride on{switch_for_tests(), true};
  std::shared_ptr<testing::FakePorts> ports;
};

// Each row changes one condition that takes the stream out of management; the rest stays as in a
// stream that would be managed. The work is live in each row, so a total of zero shows the
// decision stopped before reserving and not for lack of service.
TEST_F(ReserveSource, UnmanagedStreamsKeepTheirSelection) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    bool enabled;
    bool game;
    std::uint8_t codec;
  };
  const Case cases[] = {
      {"stream 1", 1, true, false, 0},
      {"switch off", 0, false, false, 0},
      {"game mode", 0, true, true, 0},
      {"AV1 active", 0, true, false, 2},
  };
  for (const auto& c : cases) {
    ports->works = {live_work()};
    ports->game = c.game;
    ports->codec = c.codec;
    // Scoped to one iteration, so the row's value ends before the next row sets its own.
    platform::env::Switch<bool>::ScopedOverride sw(switch_for_tests(), c.enabled);
    auto selection = std::make_unique<testing::FakeSelection>();
    // Kept because the handle is moved away; comparing addresses shows that the very same object
    // returns, not an equal one.
    auto* raw = selection.get();
    auto result = decide(std::move(selection), c.sid);
    EXPECT_TRUE(std::holds_alternative<Unmanaged>(result.decision)) << c.name;
    EXPECT_EQ(result.selection.get(), raw) << c.name << ": the selection comes back unchanged";
    EXPECT_EQ(ports->works[0].snapshot().total, 0u) << c.name;
  }
}

// The work could take a frame, so the missing plan is the one reason to defer. The retry is due 10
// ms after the fake clock's present.
TEST_F(ReserveSource, NoPlanDefersAtTheRecheck) {
  ports->works = {live_work()};
  ports->plans.clear();
  auto [selection, receipt] = observed_selection();
  auto* raw = dynamic_cast<testing::FakeSelection*>(selection.get());
  // Copied out before the move: the selection is gone by the time the flag is read.
  auto dropped = raw->dropped;
  auto result = decide(std::move(selection));
  const auto* deferred = std::get_if<Deferred>(&result.decision);
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(deferred->deferral.due, ports->clock + milliseconds(10));
  EXPECT_EQ(result.selection, nullptr);
  EXPECT_TRUE(*dropped) << "a deferral hands the claim back";
  // Must stop the test here, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(receipt->observations.empty());
  EXPECT_EQ(receipt->observations.back().kind, PlanObservationKind::Refused);
}

// Covers a plan that is valid at first and has another revision when it is read again. The work
// must show no bytes, no open encoding and no unsent frame, and no admission may be noted.
TEST_F(ReserveSource, ARevisionChangedBeforeTheGuardLeavesNothingReserved) {
  ports->works = {live_work()};
  // The last plan read is the guard's: the plan moved on under the decision.
  ports->before_plan_read = [&](int n) {
    if (n == 2) ports->plans[0].bump_revision();
  };
  auto [selection, receipt] = observed_selection();
  auto result = decide(std::move(selection));
  const auto* deferred = std::get_if<Deferred>(&result.decision);
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(deferred->deferral.due, ports->clock + milliseconds(10));
  EXPECT_EQ(receipt->observations.back().kind, PlanObservationKind::Changed);
  const auto s = ports->works[0].snapshot();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.open_encodings, 0u);
  EXPECT_EQ(s.unsent_frames, 0u);
  EXPECT_EQ(ports->admitted_notes, 0);
}

// Holders a case keeps alive through the decision.
struct Held {
  // These give their bytes back when destroyed, so dropping them before the decision would make
  // the work look idle and turn the expected refusal into an admission.
  std::vector<native_source_work::Encoding> encodings;
  std::vector<native_source_work::Packet> packets;
};

// One row of the outcome table. `setup` runs after the work has received its live service, so a
// row states just what differs from an admissible work.
struct OutcomeCase {
  const char* name;
  AdmissionOutcome code;
  // Prepares the one work (and the ports) of the case.
  std::function<void(testing::FakePorts&, Work&, Held&)> setup;
  // Two rows replace it: zero makes the budget invalid, and ten seconds combined with the largest
  // 64-bit rate makes the quote overflow.
  Duration frame = kFrame;
};

// Runs each row on fresh ports and checks the code in two places, on the receipt and in the ports'
// counters, then the decision itself, and last that the work returns to zero bytes.
TEST_F(ReserveSource, EveryOutcomeFromItsInput) {
  using O = AdmissionOutcome;
  // Read once from the first ports and captured by the rows, while the loop builds new ports for
  // each row. The due times therefore rely on a fresh `FakePorts` starting at the same instant.
  const Instant now = ports->clock;
  const std::vector<OutcomeCase> cases = {
      {"admitted", O::Reserved, [](auto&, Work&, Held&) {}},
      {"unknown loss tail under the dependency limit", O::DependencyLimit,
       [](auto&, Work& w, Held&) {
         w.with_state([](State& s) {
           s.dependency_limit = true;
           s.loss_tail_kind = 3;
         });
       }},
      {"zero frame interval", O::InvalidBudget, [](auto&, Work&, Held&) {}, Duration::zero()},
      {"closed work", O::Refused, [](auto&, Work& w, Held&) { w.close_because("explicit-or-lifecycle"); }},
      {"six open encodings", O::TooManyEncodes,
       [](auto&, Work& w, Held& held) {
         // Six reservations of 1 keep the byte total tiny, so the refusal comes from the count of
         // encodings and not from a byte limit.
         for (int i = 0; i < 6; ++i) held.encodings.push_back(nsw_fakes::reserve(w, 1));
       }},
      {"no service", O::MissingService,
       [](auto&, Work& w, Held&) { w.with_state([](State& s) { s.source_service.reset(); }); }},
      {"service from the future", O::FromTheFuture,
       [now](auto&, Work& w, Held&) { nsw_fakes::publish_service(w, now + milliseconds(1), 2'000'000, 5'000'000); }},
      {"stale service", O::Stale,
       [now](auto&, Work& w, Held&) { nsw_fakes::publish_service(w, now - milliseconds(251), 2'000'000, 5'000'000); }},
      {"listed cap of 0", O::ZeroRate,
       [](testing::FakePorts& p, Work& w, Held&) {
         // A listed cap of 0 is a real limit and gives a zero rate; the other rows list no cap and
         // are not held to zero by that. The cap names the work itself, which is why `setup`
         // receives the handle.
         p.plans[0].budget = source_plan::Budget::aggregate(2'000'000, 0);
         p.caps = {{w, 0}};
       }},
      {"rate overflows the quote", O::Overflow,
       [now](auto&, Work& w, Held&) { nsw_fakes::publish_service(w, now, UINT64_MAX, UINT64_MAX); },
       std::chrono::seconds(10)},
      {"uncommitted bytes over the horizon", O::QueueFull,
       [](auto&, Work& w, Held& held) { held.packets.push_back(*w.independent_packet(100'000)); }},
      {"total over the ceiling", O::OverCeiling,
       [](auto&, Work& w, Held& held) {
         // Five stays one below the six encodings that give `TooManyEncodes`, so the 50,000 bytes
         // held here are what trips the ceiling.
         for (int i = 0; i < 5; ++i) held.encodings.push_back(nsw_fakes::reserve(w, 10'000));
       }},
      {"pushback hold", O::PushbackHold,
       [now](auto&, Work& w, Held&) {
         // A divisor of 2 stretches the 20 ms frame to a spacing of 40 ms. The last admission was
         // 30 ms ago, so the next is due 10 ms from now.
         w.with_state([now](State& s) {
           s.pushback = native_source_work::pushback::Pushback::with_divisor(2);
           s.last_admitted_at = now - milliseconds(30);
         });
       }},
  };
  for (const auto& c : cases) {
    // Must come before `live_work()`, which stamps the service with the clock of the current
    // ports.
    SetUp();
    Work w = live_work();
    Held held;
    c.setup(*ports, w, held);
    ports->works = {w};
    // Read before the decision so the later check measures a step of exactly one.
    const std::uint64_t counted = ports->outcomes().of(static_cast<std::uint8_t>(c.code));
    auto [selection, receipt] = observed_selection();
    // Called directly because `decide` would pass the fixed 20 ms and lose the row's own frame
    // interval.
    auto result = reserve_source(ports, 0, kSource, c.frame, std::move(selection));
    EXPECT_EQ(refusal_of(*receipt), c.code) << c.name;
    EXPECT_EQ(ports->outcomes().of(static_cast<std::uint8_t>(c.code)), counted + 1) << c.name;
    if (c.code == O::Reserved) {
      auto* reserved = std::get_if<Reserved>(&result.decision);
      ASSERT_NE(reserved, nullptr) << c.name;
      ASSERT_EQ(reserved->work.size(), 1u);
      EXPECT_EQ(reserved->work[0].cost(), 5'000u) << "2 Mbit/s over 20 ms";
      EXPECT_EQ(w.snapshot().total, 5'000u);
      // An admission stamps the work with the decision's time, the same field from which the
      // pushback row measures its spacing.
      EXPECT_EQ(w.snapshot().last_admitted_at, ports->clock);
      EXPECT_NE(result.selection, nullptr);
      reserved->work.clear();
    } else {
      const auto* deferred = std::get_if<Deferred>(&result.decision);
      ASSERT_NE(deferred, nullptr) << c.name;
      EXPECT_EQ(result.selection, nullptr) << c.name;
      // The pushback time is counted from the last admission, the others from now. With these
      // numbers both come to now + 10 ms.
      const Instant due =
          c.code == O::PushbackHold ? now - milliseconds(30) + milliseconds(40) : now + milliseconds(10);
      EXPECT_EQ(deferred->deferral.due, due) << c.name;
    }
    // Replacing the result destroys any reservation in it, and the next line does the same for the
    // holders. Both must go before the total is read, or their bytes would still be counted.
    result = Admission{Unmanaged{}, nullptr};
    held = Held{};
    EXPECT_EQ(w.snapshot().total, 0u) << c.name << ": every byte is back";
  }
}

// Both entries are handles to one shared state, so admitting them would charge a single work for
// two frames. The whole decision is refused and the work stays at zero.
TEST_F(ReserveSource, AWorkListedTwiceRefusesWithNothingReserved) {
  Work w = live_work();
  ports->works = {w, w};
  auto [selection, receipt] = observed_selection();
  auto result = decide(std::move(selection));
  EXPECT_TRUE(std::holds_alternative<Deferred>(result.decision));
  EXPECT_EQ(refusal_of(*receipt), AdmissionOutcome::Refused);
  EXPECT_EQ(w.snapshot().total, 0u);
}

TEST_F(ReserveSource, AnAdmissionIsOnEveryWorksTimelineAndTheReceiptOnThePlans) {
  // Must be in place before the decision, since it captures the rows recorded while it is alive.
  native_recovery_timeline::testing::RecordingScope timeline;
  Work w = live_work();
  // The same number, 31, goes on the work and on the plan's service, so the work's row and the
  // receipt's row are both looked up on timeline 31.
  w.with_state([](State& s) { s.diagnostic_allocator = 31; });
  source_plan::ServiceIdentity service;
  service.timeline = 31;
  ports->plans[0].services = std::make_shared<const std::vector<source_plan::ServiceIdentity>>(
      std::vector<source_plan::ServiceIdentity>{service});
  ports->works = {w};
  auto [selection, receipt] = observed_selection();
  // Values that can be recognised in the receipt's row below: serial 7, then source 42.
  receipt->facts_.serial = 7;
  receipt->facts_.source = kSource;
  auto result = decide(std::move(selection));
  ASSERT_TRUE(std::holds_alternative<Reserved>(result.decision));
  using Row = native_recovery_timeline::testing::RecordingTimeline::Row;
  const auto rows = timeline.rows();
  // Searches for the row instead of comparing the whole list, so other rows and their order do not
  // matter.
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{31, 8, 23, {0, kSource}}), rows.end());
  // Rows hold unsigned values, so the marker for a missing time is cast before it is compared.
  const auto absent = static_cast<std::uint64_t>(native_recovery_timeline::Timeline::kAbsent);
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{31, 5, 30, {7, kSource, absent}}), rows.end());
  ASSERT_FALSE(receipt->timelines.empty());
  EXPECT_EQ(receipt->timelines[0], 31u);
}

// The able work stands first in the list, so the second one refuses after the first has been
// looked at. Neither may keep bytes, an open encoding, an unsent frame or an admission time; a
// stamp left on the first would delay its next frame under pushback.
TEST_F(ReserveSource, OneRefusingWorkCommitsNeither) {
  Work first = live_work();
  Work second = live_work();
  second.with_state([](State& s) { s.source_service.reset(); });
  ports->works = {first, second};
  auto result = decide();
  EXPECT_TRUE(std::holds_alternative<Deferred>(result.decision));
  for (const Work& w : {first, second}) {
    const auto s = w.snapshot();
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.open_encodings, 0u);
    EXPECT_EQ(s.unsent_frames, 0u);
    EXPECT_FALSE(s.last_admitted_at);
  }
}

// The list is given as second, first, and the two rates differ, so the costs reveal the order: 4
// Mbit/s over 20 ms is 10,000 bytes, 2 Mbit/s is 5,000.
TEST_F(ReserveSource, TwoWorksReservedTogetherInListOrderAndReturnedWhenDropped) {
  Work first = live_work();
  Work second = live_work();
  nsw_fakes::publish_service(second, ports->clock, 4'000'000, 5'000'000);
  ports->works = {second, first};
  auto result = decide();
  auto* reserved = std::get_if<Reserved>(&result.decision);
  ASSERT_NE(reserved, nullptr);
  ASSERT_EQ(reserved->work.size(), 2u);
  EXPECT_TRUE(reserved->work[0].work()->same(second));
  EXPECT_EQ(reserved->work[0].cost(), 10'000u);
  EXPECT_EQ(reserved->work[1].cost(), 5'000u);
  // One note for the decision, not one per work.
  EXPECT_EQ(ports->admitted_notes, 1);
  // Dropping the reservations unsent must undo both the bytes and the count of unsent frames.
  reserved->work.clear();
  EXPECT_EQ(first.snapshot().total, 0u);
  EXPECT_EQ(second.snapshot().total, 0u);
  EXPECT_EQ(first.snapshot().unsent_frames, 0u);
}

// Only the second work is at its dependency limit, yet the first work's notifier must fire too.
TEST_F(ReserveSource, ADependencyRefusalWakesEveryNotifierOnce) {
  Work first = live_work();
  Work second = live_work();
  second.with_state([](State& s) {
    s.dependency_limit = true;
    s.loss_tail_kind = 2;
    s.loss_tail_count = 8;
  });
  int woken = 0;
  for (const Work& w : {first, second}) {
    // Held just while the waiters are added and released at the end of each iteration, before the
    // decision runs.
    std::lock_guard lock(w.notify().mutex);
    // Two waiters per work tell the possible behaviours apart: waking all of them would count 4,
    // waking one on the refusing work alone would count 1, and one on each work gives 2.
    w.notify().waiters.push_back([&] { ++woken; });
    w.notify().waiters.push_back([&] { ++woken; });
  }
  ports->works = {first, second};
  auto result = decide();
  EXPECT_TRUE(std::holds_alternative<Deferred>(result.decision));
  EXPECT_EQ(woken, 2) << "one waiter of each work";
}

// Follows the grant path from end to end: the plan's envelope has expired, the claim in the
// selection justifies a request, and the frame is then reserved under the limit that came with it.
TEST_F(ReserveSource, AnExpiredEnvelopeLetsTheRecoveryKeyThroughOnItsGrant) {
  Work w;
  testing::expired_envelope_scene(*ports, w, kSource);
  ports->works = {w};
  auto selection = testing::claim_selection(*ports, kSource);
  auto result = decide(std::move(selection));
  ASSERT_EQ(ports->requests.size(), 1u) << "the ladder was asked for a grant";
  auto* reserved = std::get_if<Reserved>(&result.decision);
  ASSERT_NE(reserved, nullptr);
  ASSERT_EQ(reserved->work.size(), 1u);
  EXPECT_EQ(reserved->work[0].cost(), 5'000u);
  const auto& limit = reserved->work[0].source_frame()->recovery_limit();
  ASSERT_TRUE(limit) << "the frame is bound to the grant's limit";
  // This is the byte limit of the whole grant, much larger than the 5,000 bytes this one frame
  // costs.
  EXPECT_EQ(limit->original_maximum, 67'500u);
  EXPECT_NE(result.selection, nullptr);
  reserved->work.clear();
  EXPECT_EQ(w.snapshot().total, 0u);
}

// The grant is valid when the work is examined and over when the decision is about to commit, so
// the second clock reading has to catch it. No bytes, open encoding or admission time may remain.
TEST_F(ReserveSource, AGrantThatExpiresBeforeTheCommitRefusesWithNothingCommitted) {
  Work w;
  testing::expired_envelope_scene(*ports, w, kSource);
  ports->works = {w};
  // The decision reads now, then again after every work passed: 300 ms on,
  // past the grant's 250 ms window.
  ports->clock_script = {ports->clock, ports->clock + milliseconds(300)};
  auto selection = testing::claim_selection(*ports, kSource);
  const Receipt receipt = selection->receipt;
  auto result = decide(std::move(selection));
  EXPECT_TRUE(std::holds_alternative<Deferred>(result.decision));
  // The ports are new in this test, so the absolute count of 1 is enough.
  EXPECT_EQ(ports->outcomes().of(static_cast<std::uint8_t>(AdmissionOutcome::Refused)), 1u);
  const auto s = w.snapshot();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.open_encodings, 0u);
  EXPECT_FALSE(s.last_admitted_at);
}

}  // namespace
}  // namespace tavric_host::native_source_admission
