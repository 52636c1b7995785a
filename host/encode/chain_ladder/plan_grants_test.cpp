/*
 * Checks when the chain ladder table opens, grants, renews and withdraws recovery permissions, and
 * how its ticks turn headroom into a target bitrate. The tests arm a chain, drive the table with
 * explicit instants, then compare a copy of the plan's terms, its revision, the recorded timeline
 * rows and the log text. An accepted change to a lease or grant is expected to raise the revision
 * by exactly one, and a refusal to leave the plan as it was. Chain, source generation and token
 * have to agree, so tests bind a generation first and retire the chain before reusing its id with
 * fresh state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/encode/chain_ladder/testing/fake_recovery.h"
#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::chain_ladder {
namespace {

using namespace std::chrono_literals;
using ladder_alloc::Allocation;
using ladder_alloc::AllocRegistry;
using ladder_alloc::ServiceIdentity;
using testing::FakeClaimOwner;
using testing::FakeReceipt;
using testing::token_of;

// Passed both when an intent is published and on later ticks, so wall time stands still in these
// tests and only the monotonic instant decides what has expired.
constexpr std::uint64_t kPlanWall = 100'000'000;
// Well above zero, so instants just before it, such as kT0 - 1ms, are still ordinary positive
// times.
constexpr Instant kT0{std::chrono::seconds(50)};

struct Row {
  std::uint64_t root;
  std::uint8_t kind;
  std::uint8_t code;
  std::uint64_t value;
  bool operator==(const Row&) const = default;
};

// Zero-based index, so a row needs at least 18 words to have it. A row of exactly 17 words fails
// the strict comparison in record() and yields its first word instead.
constexpr std::size_t kValueSlot = 17;

// Keeps each row's root, kind, code and value (the first word of a short row).
class FirstValues final : public native_recovery_timeline::Timeline {
 public:
  // Holds a reference, not a copy: the vector has to outlive the installed timeline. The fixture
  // meets this by uninstalling in TearDown, before its members are destroyed.
  explicit FirstValues(std::vector<Row>& rows) : rows_(rows) {}
  void record(std::uint64_t root, std::uint8_t kind, std::uint8_t code, std::span<const std::int64_t> values) override {
    // A plan row's value sits after its nineteen plan and service words.
    const std::size_t at = values.size() > kValueSlot ? kValueSlot : 0;
    // The span is only borrowed for the call, so the chosen word is copied out. An empty row is
    // stored with value 0 rather than read out of bounds, and a negative word would turn into a
    // large unsigned number.
    rows_.push_back({root, kind, code, values.empty() ? 0 : static_cast<std::uint64_t>(values[at])});
  }
  std::optional<std::int64_t> stamp(std::uint64_t, native_recovery_timeline::Instant) override { return std::nullopt; }
  void freeze(std::uint64_t) override {}

 private:
  std::vector<Row>& rows_;
};

// Wraps the list in a shared pointer to a const vector, so plan copies can share one list and a
// test changes services by installing a new list instead of editing the old one.
ladder_alloc::ServiceIdentities identities(std::vector<ServiceIdentity> ids) {
  return std::make_shared<const std::vector<ServiceIdentity>>(std::move(ids));
}

// A service record is created only when a due time or lifetime is given. Without either, the
// session has no record at all, which differs from a record whose two fields are unset.
ServiceIdentity served_by(std::uint64_t id, std::optional<Instant> due = std::nullopt,
                          std::optional<Duration> lifetime = std::nullopt) {
  ServiceIdentity s;
  s.allocator_id = id;
  if (due || lifetime) {
    s.record = ladder_alloc::DcServiceRecord{};
    s.record->due = due;
    s.record->lifetime = lifetime;
  }
  return s;
}

// One byte limit of a native grant, valid until `end`.
std::vector<RecoveryLimit> until(Instant end) {
  return {RecoveryLimit::make(ladder_alloc::network::NativeVideoAllowance{}, end, 8'000'000, 100'000)};
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
    // The installed timeline is process-wide and writes into this fixture's rows, so TearDown has
    // to remove it before the next test builds its own fixture.
    native_recovery_timeline::install(std::make_shared<FirstValues>(rows));
    ports = std::make_shared<testing::FakePorts>();
    ports->monotonic = kT0;
    table = ChainLadderTable::make(registry, ports);
  }
  void TearDown() override {
    native_recovery_timeline::install(nullptr);
    platform::log::testing::reset_global();
  }

  // Chain `sid` bound to generation 5, served by the given sessions, with a
  // budget of `budget` and no base allowance unless `mode` says otherwise
  // (unusable headroom and a zero target).
  void arm(std::uint32_t sid, std::vector<ServiceIdentity> services, std::uint32_t budget = 0, std::uint8_t mode = 0) {
    table->ensure(sid, 20'000'000, 4'000'000);
    ASSERT_TRUE(table->bind_source_checked(sid, 5));
    table->update_source_plan(sid, [&](LadderPlan& p) {
      p.services = identities(std::move(services));
      p.budget_bps = budget;
      p.budget_mode = mode;
      // With a nonzero mode the headroom and target keep what the table gave them, so a test that
      // needs a certain base rate sets it in a second update.
      if (mode == 0) {
        p.headroom.state = ladder_alloc::HeadroomState::Unusable;
        p.targets.bitrate_bps = 0;
      }
    });
  }
  // The ladder's terms, and the revision of the plan committed from them.
  LadderPlan plan(std::uint32_t sid = 1) { return *table->plan_terms(sid); }
  std::uint64_t rev(std::uint32_t sid = 1) { return table->source_plan(sid)->revision; }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  std::vector<Row> rows;
  AllocRegistry registry;
  std::shared_ptr<testing::FakePorts> ports;
  // Declared last and therefore destroyed first, while the registry and ports it was made from
  // still exist.
  std::shared_ptr<ChainLadderTable> table;
};

TEST_F(PlanTest, ContentCountsOnlyOnTheBoundGenerationAndAdmissionClearsPending) {
  arm(1, {});
  const auto before = plan();
  const auto revision_before = rev();
  // Generation 4 is not the bound one, so even the content count stays put. The next call, for
  // generation 5, also returns false but does change the record: the result tells whether a lease
  // opened, not whether the content was counted.
  EXPECT_FALSE(table->note_source_content(1, 4, kT0, false));
  EXPECT_EQ(plan(), before);
  EXPECT_FALSE(table->note_source_content(1, 5, kT0, false));  // no lease without an owner
  EXPECT_EQ(plan().content_count, 1u);
  EXPECT_EQ(plan().last_content, kT0);
  EXPECT_TRUE(plan().content_pending);
  // Content and admission update the bookkeeping without committing a new plan, so code that
  // watches the revision does not see them.
  EXPECT_EQ(rev(), revision_before);
  table->note_source_admitted(1, 4);
  EXPECT_TRUE(plan().content_pending);
  table->note_source_admitted(1, 5);
  EXPECT_FALSE(plan().content_pending);
  EXPECT_EQ(plan().admitted_count, 1u);
  EXPECT_EQ(rev(), revision_before);
  // A new source starts a fresh content record.
  table->note_source_content(1, 5, kT0, false);
  table->bind_source_checked(1, 6);
  EXPECT_EQ(plan().content_count, 0u);
  EXPECT_FALSE(plan().last_content.has_value());
}

// The table covers what a first content note needs: a session to serve it, a phase that permits
// it, and either an owner or a delivery lifetime in place of one. The window is 250 ms unless a
// lifetime shortens it (100 ms here) or a zero budget reduces it to nothing.
TEST_F(PlanTest, NativeLeaseOpensOnContent) {
  struct Case {
    const char* name;
    std::vector<ServiceIdentity> services;
    std::uint32_t budget;
    std::uint8_t dc_phase;
    bool owner;
    bool opens;
    Duration window;
    std::uint8_t row;
  };
  const std::vector<Case> cases = {
      {"no-owner", {served_by(10)}, 2'000'000, 0, false, false, {}, 0},
      {"no-sessions", {}, 2'000'000, 0, true, false, {}, 0},
      {"budget", {served_by(10)}, 2'000'000, 0, true, true, 250ms, 24},
      // Nothing to spend: the lease opens already run out, with the zero's provenance.
      {"no-budget", {served_by(10)}, 0, 0, true, true, 0ms, 22},
      // A short delivery history bounds the window and stands in for the owner.
      {"lifetime", {served_by(10, std::nullopt, 100ms)}, 2'000'000, 0, false, true, 100ms, 24},
      {"phase-2", {served_by(10)}, 2'000'000, 2, true, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before arm(), not after it, so the exact row lists below also show that arming the
    // chain records nothing.
    rows.clear();
    auto services = c.services;
    for (auto& s : services) s.dc_phase = c.dc_phase;
    arm(1, services, c.budget);
    const auto revision_before = rev();
    EXPECT_EQ(table->note_source_content(1, 5, kT0, c.owner), c.opens);
    const auto after = plan();
    if (!c.opens) {
      EXPECT_FALSE(after.lease.expiry.has_value());
      EXPECT_EQ(rev(), revision_before);
      EXPECT_TRUE(rows.empty());
    } else {
      EXPECT_EQ(after.lease.opened_at, kT0);
      // With a zero budget the expiry equals opened_at: the call still reports an opening and
      // commits a revision, but the lease has no usable time. The zero marker is present in that
      // case alone.
      EXPECT_EQ(after.lease.expiry, kT0 + c.window);
      EXPECT_TRUE(after.lease.key_only);
      EXPECT_EQ(after.lease.state, 2);
      EXPECT_EQ(rev(), revision_before + 1);
      EXPECT_EQ(after.zero_marker.has_value(), c.budget == 0);
      // The plan's row for the session: its participants, then the event.
      const std::uint8_t kind = c.row == 24 ? 33 : 35;
      EXPECT_EQ(rows, (std::vector<Row>{{10, 37, 19, 1}, {10, kind, c.row, c.budget}}));
      // An open lease does not open again.
      EXPECT_FALSE(table->note_source_content(1, 5, kT0 + 1ms, c.owner));
    }
    table->retire(1);
  }
  // Only the budget case has a 250 ms window, hence one match. Revision 3 in the third case run on
  // the same chain id also shows that retire() made the count start over.
  EXPECT_EQ(log->count("native revalidation lease opened sid=1 generation=5 revision=3 key_only=true window_ms=250"),
            1u);
}

TEST_F(PlanTest, SourceRecoveryGrantAndItsWithheldRetirement) {
  arm(1, {served_by(10)});
  auto owner = std::make_shared<FakeClaimOwner>();
  auto yes = std::make_shared<std::function<bool()>>([] { return true; });
  auto no = std::make_shared<std::function<bool()>>([] { return false; });
  const ClaimWindow window{kT0, kT0 + 1s, {3, 4}};
  const auto revision = rev();

  EXPECT_FALSE(table->authorize_source_recovery(1, 5, token_of(owner, 5, 1), yes, {7, 8}));  // no window
  // The window is looked up on the owner during authorization, so the same token arguments that
  // were just refused succeed once the owner has one.
  owner->window = window;
  struct Refusal {
    const char* name;
    std::uint64_t generation;
    std::uint64_t token_generation;
    SourceCheck check;
  };
  // One condition is broken at a time. In the unbound case token and request agree on generation
  // 6, but the chain is bound to 5. A null check counts as a refusal, not as permission.
  for (const Refusal& r : {Refusal{"token of another source", 5, 4, yes}, Refusal{"check refuses", 5, 5, no},
                           Refusal{"unbound generation", 6, 6, yes}, Refusal{"no check", 5, 5, nullptr}}) {
    EXPECT_FALSE(
        table->authorize_source_recovery(1, r.generation, token_of(owner, r.token_generation, 1), r.check, {7, 8}))
        << r.name;
  }
  EXPECT_EQ(rev(), revision);

  ASSERT_TRUE(table->authorize_source_recovery(1, 5, token_of(owner, 5, 1), yes, {7, 8}));
  EXPECT_EQ(rev(), revision + 1);
  EXPECT_EQ(plan().source_recovery->window, window);
  EXPECT_FALSE(table->authorize_source_recovery(1, 5, token_of(owner, 5, 2), yes, {7, 8}));  // one at a time

  // Retirement needs the very token that was granted as well as the bound generation: token 2
  // fails on the right generation, and token 1 fails when the caller names generation 4.
  EXPECT_FALSE(table->retire_source_recovery_after_withheld(1, 5, token_of(owner, 5, 2)));
  EXPECT_FALSE(table->retire_source_recovery_after_withheld(1, 4, token_of(owner, 5, 1)));
  EXPECT_TRUE(table->retire_source_recovery_after_withheld(1, 5, token_of(owner, 5, 1)));
  EXPECT_FALSE(plan().source_recovery.has_value());
  EXPECT_EQ(rev(), revision + 2);

  // A new source generation drops a grant made for the old one.
  ASSERT_TRUE(table->authorize_source_recovery(1, 5, token_of(owner, 5, 3), yes, {7, 8}));
  table->bind_source_checked(1, 6);
  EXPECT_FALSE(plan().source_recovery.has_value());
}

TEST_F(PlanTest, NativeRevalidationIsGrantedOnlyForAMatchingRequest) {
  const Instant now = kT0;
  const Instant t = kT0 + 100ms;  // the request's window end
  const Instant lease = kT0 + 200ms;
  // The baseline receipt has no claim, serial or lease, and its instant equals the requested
  // window end. Cases alter a copy through with(), so this snapshot can be reused for the
  // successful grant at the end.
  const ReceiptSnapshot fresh{ReceiptSnapshot::Claim::None, std::nullopt, t, std::nullopt, 9, std::nullopt};
  struct Case {
    const char* name;
    std::vector<RecoveryLimit> limits;
    RevalidationRequest request;
    ReceiptSnapshot snapshot;
    Instant at;
    // Added to an unsigned revision: -1 converts to the largest 64-bit value and the sum wraps
    // round to the revision just before the current one.
    std::int64_t revision_offset;
    std::uint32_t base;
  };
  auto with = [&](auto edit) {
    ReceiptSnapshot s = fresh;
    edit(s);
    return s;
  };
  // The window end is exclusive, so a request made at exactly t is refused. The limits, the
  // receipt instant and the request have to name the same t; being 1 ms off in either of the first
  // two is enough to refuse.
  const std::vector<Case> refusals = {
      {"no limits", {}, {t, lease, std::nullopt, 9}, fresh, now, 0, 0},
      {"limit of another window", until(t + 1ms), {t, lease, std::nullopt, 9}, fresh, now, 0, 0},
      {"window already over", until(t), {t, lease, std::nullopt, 9}, fresh, t, 0, 0},
      {"receipt older than the window",
       until(t),
       {t, lease, std::nullopt, 9},
       with([&](auto& s) { s.instant = t - 1ms; }),
       now,
       0,
       0},
      {"renewal of another claim", until(t), {t, lease, 4, 9}, with([&](auto& s) { s.serial = 5; }), now, 0, 0},
      {"fresh request for a granted lease",
       until(t),
       {t, lease, std::nullopt, 9},
       with([&](auto& s) { s.serial = 5, s.lease = lease; }),
       now,
       0,
       0},
      {"stale revision", until(t), {t, lease, std::nullopt, 9}, fresh, now, -1, 0},
      {"base allowance offered", until(t), {t, lease, std::nullopt, 9}, fresh, now, 0, 3'000'000},
      {"lease instant before the window end", until(t), {t, t - 1ms, std::nullopt, 9}, fresh, now, 0, 0},
      {"renewal without a lease",
       until(t),
       {t, lease, 5, 9},
       with([&](auto& s) { s.serial = 5, s.lease = lease; }),
       now,
       0,
       0},
  };
  auto owner = std::make_shared<FakeClaimOwner>();
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    arm(1, {served_by(10), served_by(11)}, 0, c.base != 0 ? 2 : 0);
    if (c.base != 0) {
      // The update has to come before rev() is read below. Otherwise the request would carry an
      // old revision and be refused for that instead of for the 3'000'000 base rate.
      table->update_source_plan(1, [&](LadderPlan& p) { p.targets.bitrate_bps = c.base; });
    }
    const auto before = plan();
    const auto receipt = std::make_shared<FakeReceipt>(c.snapshot);
    EXPECT_FALSE(table->authorize_native_revalidation(1, 5, rev() + c.revision_offset, token_of(owner, 5, 1), receipt,
                                                      c.limits, c.request, c.at));
    EXPECT_EQ(plan(), before);
    table->retire(1);
  }

  arm(1, {served_by(10), served_by(11)});
  const auto receipt = std::make_shared<FakeReceipt>(fresh);
  const auto revision = rev();
  ASSERT_TRUE(table->authorize_native_revalidation(1, 5, revision, token_of(owner, 5, 1), receipt, until(t),
                                                   {t, lease, std::nullopt, 9}, now));
  const auto granted = plan();
  EXPECT_EQ(rev(), revision + 1);
  ASSERT_TRUE(granted.native_revalidation.has_value());
  EXPECT_EQ(granted.native_revalidation->window_start, now);
  EXPECT_EQ(granted.native_revalidation->window_end, t);
  ASSERT_EQ(granted.native_revalidation->entries.size(), 2u);
  EXPECT_EQ(granted.native_revalidation->entries[1]->root, 11u);
  // The current revision is passed, so staleness cannot explain this refusal; the grant already in
  // place does.
  EXPECT_FALSE(table->authorize_native_revalidation(1, 5, rev(), token_of(owner, 5, 2), receipt, until(t),
                                                    {t, lease, std::nullopt, 9}, now));
}

// Under a lease, the granted window starts at the lease's opening, not at the time of the call,
// and ends at the earlier of the requested end and the expiry. A fresh request for 200 ms ends at
// 200 ms, while a renewal asking for 400 ms is cut to 250 ms even though it is made at 300 ms.
TEST_F(PlanTest, NativeRevalidationUnderAnOpenLease) {
  // The lease opened on content: (kT0, kT0 + 250 ms), key-only.
  arm(1, {served_by(10)}, 2'000'000);
  ASSERT_TRUE(table->note_source_content(1, 5, kT0, true));
  const Instant expiry = kT0 + 250ms;
  auto owner = std::make_shared<FakeClaimOwner>();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> serial;
    Instant t;
    Instant lease;
    Instant now;
    bool granted;
    Instant start;
    Instant end;
  };
  for (const Case& c : {
           Case{"fresh within the lease", std::nullopt, kT0 + 200ms, expiry, kT0 + 10ms, true, kT0, kT0 + 200ms},
           Case{"fresh past the lease", std::nullopt, kT0 + 300ms, expiry, kT0 + 10ms, false, {}, {}},
           Case{"fresh for another lease", std::nullopt, kT0 + 200ms, expiry + 1ms, kT0 + 10ms, false, {}, {}},
           Case{"renewal before the lease ran out", 7, kT0 + 400ms, expiry, kT0 + 10ms, false, {}, {}},
           Case{"renewal after the lease ran out", 7, kT0 + 400ms, expiry, kT0 + 300ms, true, kT0, expiry},
       }) {
    SCOPED_TRACE(c.name);
    ReceiptSnapshot snap{ReceiptSnapshot::Claim::None, std::nullopt, c.t, c.serial, 9, c.lease};
    // A receipt that already carries a lease makes a fresh request fail, as the refusal table
    // above shows, so only renewals keep it.
    if (!c.serial) snap.lease.reset();
    const auto receipt = std::make_shared<FakeReceipt>(snap);
    const auto revision = rev();
    EXPECT_EQ(table->authorize_native_revalidation(1, 5, revision, token_of(owner, 5, 1), receipt, until(c.t),
                                                   {c.t, c.lease, c.serial, 9}, c.now),
              c.granted);
    if (c.granted) {
      EXPECT_EQ(plan().native_revalidation->window_start, c.start);
      EXPECT_EQ(plan().native_revalidation->window_end, c.end);
      // Frees the single grant slot but leaves the lease alone. A leftover grant would make later
      // cases fail for the wrong reason.
      table->update_source_plan(1, [](LadderPlan& p) { p.native_revalidation.reset(); });
    }
  }
}

TEST_F(PlanTest, GrantRetirement) {
  const Instant t = kT0 + 100ms;
  auto owner = std::make_shared<FakeClaimOwner>();
  // Serial 12 with no lease still passes as a fresh request, and it is the serial expected in the
  // retirement messages below.
  const auto receipt = std::make_shared<FakeReceipt>(
      ReceiptSnapshot{ReceiptSnapshot::Claim::None, std::nullopt, t, 12, 9, std::nullopt});
  const auto grant = [&] {
    arm(1, {served_by(10), served_by(11)});
    ASSERT_TRUE(table->authorize_native_revalidation(1, 5, rev(), token_of(owner, 5, 1), receipt, until(t),
                                                     {t, kT0 + 200ms, std::nullopt, 9}, kT0));
  };

  // Unused after its window: not before the window ends, not while an entry
  // is claimed (the grant stays), then every entry retired.
  grant();
  EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 5, t - 1ms));
  // The vector is copied but its pointers are shared with the table's grant. Writing a claim here
  // is therefore seen by the table, and the retired marks can still be read after the plan has
  // dropped the grant.
  auto entries = plan().native_revalidation->entries;
  entries[1]->claim = 77;
  EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 5, t));
  EXPECT_TRUE(plan().native_revalidation.has_value());
  entries[1]->claim = GrantEntry::kUnclaimed;
  EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 4, t));
  const auto revision = rev();
  EXPECT_TRUE(table->retire_unused_expired_native_grant(1, 5, t));
  EXPECT_FALSE(plan().native_revalidation.has_value());
  EXPECT_EQ(rev(), revision + 1);
  EXPECT_EQ(entries[0]->claim.load(), GrantEntry::kRetired);
  EXPECT_EQ(entries[1]->claim.load(), GrantEntry::kRetired);
  EXPECT_EQ(log->count("native recovery grant retired unused after its window sid=1 generation=5 serial=12"), 1u);
  table->retire(1);

  // A grant that no session shares still lasts its window.
  arm(1, {});
  ASSERT_TRUE(table->authorize_native_revalidation(1, 5, rev(), token_of(owner, 5, 1), receipt, until(t),
                                                   {t, kT0 + 200ms, std::nullopt, 9}, kT0));
  EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 5, t - 1ms));
  EXPECT_TRUE(table->retire_unused_expired_native_grant(1, 5, t));
  table->retire(1);

  // Retired with its claim once the claim is spent or presented.
  struct Case {
    ReceiptSnapshot::Claim claim;
    std::optional<Instant> presented;
    bool retired;
  };
  for (const Case c :
       {Case{ReceiptSnapshot::Claim::Held, std::nullopt, false},
        Case{ReceiptSnapshot::Claim::Spent, std::nullopt, true}, Case{ReceiptSnapshot::Claim::Held, kT0 + 5ms, true}}) {
    // The grant is made while the receipt has no claim, and the claim appears afterwards.
    // Resetting it here keeps the previous case's claim from leaking into the next grant.
    receipt->set({ReceiptSnapshot::Claim::None, std::nullopt, t, 12, 9, std::nullopt});
    grant();
    receipt->set({c.claim, c.presented, t, 12, 9, std::nullopt});
    EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 5, t));  // a claim was made
    // A claim that is merely held keeps the grant alive; being spent, or having a presentation
    // time while still held, releases it. That gives two retirements in three cases, matching the
    // log count after the loop.
    table->retire_native_grant_of_spent_claim(1, 5);
    EXPECT_EQ(plan().native_revalidation.has_value(), !c.retired);
    table->retire(1);
  }
  EXPECT_EQ(log->count("native recovery grant retired with its claim sid=1 generation=5 serial=12"), 2u);
}

TEST_F(PlanTest, PresentationRenewsTheLease) {
  arm(1, {served_by(10)}, 2'000'000);
  const auto receipt = std::make_shared<FakeReceipt>(
      ReceiptSnapshot{ReceiptSnapshot::Claim::Held, std::nullopt, kT0, 3, 9, std::nullopt});
  EXPECT_FALSE(table->renew_native_revalidation_after_presentation(1, 5, receipt, kT0));  // no lease yet
  ASSERT_TRUE(table->note_source_content(1, 5, kT0, true));
  auto owner = std::make_shared<FakeClaimOwner>();
  receipt->set({ReceiptSnapshot::Claim::Held, std::nullopt, kT0 + 100ms, 3, 9, std::nullopt});
  ASSERT_TRUE(table->authorize_native_revalidation(1, 5, rev(), token_of(owner, 5, 1), receipt, until(kT0 + 100ms),
                                                   {kT0 + 100ms, kT0 + 250ms, std::nullopt, 9}, kT0));
  // The port's clock supplies the age in the log message: 40 ms now minus a presentation at 30 ms
  // gives presented_ms_ago=10.
  ports->monotonic = kT0 + 40ms;
  EXPECT_FALSE(table->renew_native_revalidation_after_presentation(1, 5, receipt, kT0 - 1ms));
  const auto revision = rev();
  EXPECT_TRUE(table->renew_native_revalidation_after_presentation(1, 5, receipt, kT0 + 30ms));
  EXPECT_FALSE(plan().native_revalidation.has_value());
  EXPECT_EQ(plan().lease.opened_at, kT0 + 30ms);
  // The renewed lease starts and expires at the moment of presentation, so it has no remaining
  // time. Repeating the call with the same instant changes nothing and returns false.
  EXPECT_EQ(plan().lease.expiry, kT0 + 30ms);
  EXPECT_EQ(rev(), revision + 1);
  EXPECT_EQ(log->count("native recovery key presented, lease renewed sid=1 generation=5 serial=3 "
                       "presented_ms_ago=10"),
            1u);
  EXPECT_FALSE(table->renew_native_revalidation_after_presentation(1, 5, receipt, kT0 + 30ms));  // already so
}

TEST_F(PlanTest, ReopeningAfterWithholdingAnswersWhy) {
  const native_source_work::Work work{42};
  ports->admission = true;
  ports->primary_works = {42};
  struct Case {
    const char* name;
    std::function<void(LadderPlan&)> edit;
    bool bound;
    std::uint8_t code;
  };
  // Due exactly at the instant the test asks about, which counts as due; the case with a due time
  // 1 ms later is refused with code 9.
  const auto due = served_by(10, kT0);
  const auto live = std::make_shared<FakeReceipt>(
      ReceiptSnapshot{ReceiptSnapshot::Claim::Held, std::nullopt, kT0, 4, 9, std::nullopt});
  const std::vector<Case> cases = {
      {"lease still open", [](LadderPlan& p) { p.lease.expiry = kT0 + 1ms; }, true, 1},
      {"live claim", [&](LadderPlan& p) { p.native_revalidation = NativeRevalidation{{}, live, {}, kT0, kT0, {}}; },
       true, 2},
      {"data-channel service",
       [&](LadderPlan& p) {
         auto s = due;
         s.has_dc_service = true;
         p.services = identities({s});
       },
       true, 3},
      {"unbound", [&](LadderPlan& p) { p.services = identities({due}); }, false, 4},
      {"expired lease without an owner, no sessions", [](LadderPlan& p) { p.lease.expiry = kT0; }, true, 6},
      {"expired lease without an owner",
       [&](LadderPlan& p) {
         // A lease whose expiry equals the current instant counts as expired. One that ends 1 ms
         // later is still open and gives code 1.
         p.lease.expiry = kT0;
         p.services = identities({due});
       },
       true, 7},
      {"phase above one",
       [&](LadderPlan& p) {
         auto s = due;
         s.dc_phase = 2;
         p.services = identities({s});
       },
       true, 8},
      {"nothing due", [](LadderPlan& p) { p.services = identities({served_by(10, kT0 + 1ms)}); }, true, 9},
      {"reopened", [&](LadderPlan& p) { p.services = identities({due}); }, true, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table->ensure(0, 20'000'000, 4'000'000);
    if (c.bound) table->bind_source_checked(0, 5);
    table->update_source_plan(0, c.edit);
    EXPECT_EQ(table->reopen_native_revalidation_after_withholding(0, kT0, work), c.code);
    if (c.code == 255) {
      EXPECT_EQ(plan(0).lease.opened_at, kT0);
      EXPECT_EQ(plan(0).lease.expiry, kT0 + 250ms);
      EXPECT_TRUE(plan(0).lease.key_only);
    }
    table->retire(0);
  }
  // The primary work opens only for the primary chain, off game mode and AV1.
  table->ensure(0, 20'000'000, 4'000'000);
  table->bind_source_checked(0, 5);
  table->update_source_plan(0, [&](LadderPlan& p) { p.services = identities({due}); });
  // The chain is set up as in the reopened case, so only the work number, 43 instead of the port's
  // 42, changes the answer. Game mode then refuses the matching work too.
  EXPECT_EQ(table->reopen_native_revalidation_after_withholding(0, kT0, native_source_work::Work{43}), 7);
  ports->game = true;
  EXPECT_EQ(table->reopen_native_revalidation_after_withholding(0, kT0, work), 7);
  // Chain 3 was not created in this test, and the call answers 0 instead of one of the codes
  // above.
  EXPECT_EQ(table->reopen_native_revalidation_after_withholding(3, kT0, work), 0);
}

// The steps share one chain and run in time order, so each tick starts from the state left by the
// one before and they cannot be reordered or run alone.
TEST_F(PlanTest, CommitKeepsABudgetThroughAZeroMarkerAndFollowsDataChannelEpisodes) {
  table->ensure(1, 20'000'000, 4'000'000);
  table->bind_source_checked(1, 5);
  registry.publish_claimed_intent(10, {Allocation{.sid = 1, .epoch = 1, .bps = 6'000'000}}, kPlanWall, true,
                                  std::nullopt, nullptr, std::nullopt);
  registry.with_session(10, false, 0, [&](ladder_alloc::StoredSession* s) {
    // The headroom is valid from kT0 up to, but not including, kT0 + 250ms, which is why the tick
    // at 250 ms already sees none.
    s->summary = ladder_alloc::NetworkSummary{kT0, kT0 + 250ms, 1, 1, 4'500'000, 0};
  });
  table->note_source_content(1, 5, kT0, false);  // content waits for admission
  struct Step {
    Duration at;
    std::uint32_t bps;
    bool marker;
    std::vector<std::uint8_t> rows;
  };
  // Valid headroom; then unusable: zero, marker captured (rows 19, 24, 21);
  // within the marker's hold the previous budget holds; after it, zero again
  // while content still waits (row 24).
  for (const Step& s : {Step{0ms, 4'500'000, false, {19}}, Step{250ms, 0, true, {19, 24, 21}},
                        Step{300ms, 4'500'000, true, {19}}, Step{600ms, 0, true, {19, 24}}}) {
    SCOPED_TRACE(s.at.count());
    rows.clear();
    table->tick_all_at(kPlanWall, kT0 + s.at);
    EXPECT_EQ(plan().targets.bitrate_bps, s.bps);
    EXPECT_EQ(plan().zero_marker.has_value(), s.marker);
    std::vector<std::uint8_t> kinds;
    for (const Row& r : rows) {
      // The plan's event rows (not its participant rows, nor the registry's
      // headroom verdicts).
      if (r.kind != 36 && r.kind != 37) kinds.push_back(r.code);
    }
    EXPECT_EQ(kinds, s.rows);
  }
  // The second zero, at 600 ms, does not restart the marker. If it did, the hold would begin again
  // and the old budget would come back.
  EXPECT_EQ(plan().zero_marker->start, kT0 + 250ms);

  // A data-channel episode sets the rate while it lasts, by the record's own
  // allowance (here the fresh service's projected payload caps nothing);
  // chroma stays off. Once its window has passed the episode is over.
  registry.with_session(10, false, 0, [&](ladder_alloc::StoredSession* s) {
    // The new headroom lasts until 3 s, beyond the episode's end at 2 s. The return to 4'500'000
    // therefore comes from the episode ending, and the 1'200'000 before it from the episode rather
    // than from lack of headroom.
    s->summary = ladder_alloc::NetworkSummary{kT0 + 1s, kT0 + 3s, 2, 1, 4'500'000, 0};
  });
  table->update_source_plan(1, [](LadderPlan& p) {
    p.dc_episode = DcContentEpisode{{kT0 + 1s, kT0 + 2s}, nullptr, 1'200'000};
  });
  table->tick_all_at(kPlanWall, kT0 + 1500ms);
  EXPECT_EQ(plan().targets.bitrate_bps, 1'200'000u);
  EXPECT_EQ(plan().targets.chroma_bps, 0u);
  EXPECT_EQ(table->source_plan(1)->dc_allowance_bps, 1'200'000u);
  table->tick_all_at(kPlanWall, kT0 + 2s);
  EXPECT_FALSE(plan().dc_episode.has_value());
  EXPECT_EQ(plan().targets.bitrate_bps, 4'500'000u);
}

}  // namespace
}  // namespace tavric_host::chain_ladder
