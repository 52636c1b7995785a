/*
 * Checks a registry that holds one live viewer session at a time, and the AuthzState that wraps
 * it. A test admits a principal, gets a handle of connection id and generation, and passes that
 * handle to the later calls. A session is live while both its lease, kept on the monotonic clock,
 * and its grant, kept on the wall clock, have time left. Both clocks are moved by hand, so
 * deadlines are met exactly and without sleeping. Renewals read a scripted store whose hook can
 * move time or change the registry during the read.
 */
#include "host/web/authz/principal_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

#include "host/web/authz/pop_admission.h"
#include "host/web/authz/testing/scripted_grants.h"

namespace tavric_host::authz {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Kind = RenewOutcome::Kind;

constexpr std::uint64_t kWallStartMs = 1'800'000'000'000;  // 2027-01-15, whole seconds

// Clocks the test moves by hand.
struct HandClocks {
  // Shared, so that the readers already handed to a registry see every later advance. With a start
  // of 5'000 and a 30 s lease, the first lease deadline is 35'000.
  std::shared_ptr<std::uint64_t> mono = std::make_shared<std::uint64_t>(5'000);
  std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(kWallStartMs);
  RegistryClocks clocks() const {
    return {.mono_ms = [m = mono] { return *m; }, .wall_ms = [w = wall] { return *w; }};
  }
  void advance(std::chrono::milliseconds by) const {
    *mono += static_cast<std::uint64_t>(by.count());
    *wall += static_cast<std::uint64_t>(by.count());
  }
};

// The grant runs out grant_left after the clocks' start: 10 s gives second 1'800'000'010. With 0 s
// the expiry equals the current second, which already counts as expired. The digest matches
// stored_grant(1), so a renewal that reads that record finds the grant unchanged.
SessionPrincipal principal(std::uint64_t connection, std::chrono::seconds grant_left = 3600s, std::uint64_t epoch = 1) {
  return SessionPrincipal{.session_id = connection,
                          .provider = "https://accounts.example.org",
                          .subject = "viewer-" + std::to_string(connection),
                          .grant_id = "00112233445566778899aabbccddeeff",
                          .grant_digest = testing::digest_of(1),
                          .grant_expiry_unix = kWallStartMs / 1000 + static_cast<std::uint64_t>(grant_left.count()),
                          .issued_mode = AccessMode::Control,
                          .epoch = epoch};
}

// A grant store answering from a script: the digest, none (revoked) or an error.
class ScriptedStore final : public testing::GetOnlyGrantStore {
 public:
  std::expected<std::optional<GrantRecord>, std::string> answer = std::optional<GrantRecord>(testing::stored_grant(1));
  // Runs inside the read, after the renewal has begun and before it has its answer.
  std::function<void()> while_reading;
  int reads = 0;
  Result<std::optional<GrantRecord>> get(GrantId grant_id) override {
    ++reads;
    // EXPECT and not ASSERT: a failing ASSERT runs a plain return, which a coroutine may not
    // contain.
    EXPECT_EQ(grant_id.to_hex(), "00112233445566778899aabbccddeeff");
    if (while_reading) while_reading();
    co_return answer;
  }
};

TEST(PrincipalRegistryTest, AdmissionKeepsOneLiveSessionAndRefusesInTheCheckOrder) {
  HandClocks t;
  PrincipalRegistry registry(t.clocks());
  auto first = registry.admit(principal(7));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (SessionHandle{7, 1}));
  EXPECT_EQ(registry.get(7)->lease_deadline_ms, 5'000U + PrincipalRegistry::kLeaseMs);

  // Connection 7 holds the only slot throughout, so the errors show the order of the checks.
  // Connection 9 gets Expired or StaleEpoch and connection 7 gets DuplicateConnection, none of
  // them AtCapacity, so the capacity check comes after those three.
  struct Case {
    const char* name;
    SessionPrincipal who;
    AdmitError error;
  } cases[] = {
      {"the one slot is taken", principal(8), AdmitError::AtCapacity},
      {"the same connection again", principal(7), AdmitError::DuplicateConnection},
      {"a grant already expired", principal(9, 0s), AdmitError::Expired},
      {"a claim from another epoch", principal(9, 3600s, 2), AdmitError::StaleEpoch},
  };
  for (const auto& c : cases) {
    auto refused = registry.admit(c.who);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(name_of(refused.error()), name_of(c.error)) << c.name;
  }

  // 30 s without renewal: the lease lapses, the next admission sweeps it and
  // takes a higher generation; the old handle removes nothing.
  t.advance(30s);
  // The clock stands exactly at the deadline, 35'000, and the lease is already over: the deadline
  // itself is not part of it.
  EXPECT_FALSE(registry.time_until_expiry(*first).has_value());
  auto second = registry.admit(principal(7));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (SessionHandle{7, 2}));
  EXPECT_FALSE(registry.remove(*first).has_value());
  EXPECT_TRUE(registry.principal_of(*second).has_value());
  EXPECT_EQ(registry.remove(*second)->subject, "viewer-7");
  EXPECT_FALSE(registry.get(7).has_value());
}

TEST(PrincipalRegistryTest, StopDropsEveryoneAndFencesOlderClaims) {
  HandClocks t;
  PrincipalRegistry registry(t.clocks());
  auto handle = registry.admit(principal(7));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(registry.stop(), 1U);
  EXPECT_TRUE(registry.is_stopping());
  EXPECT_FALSE(registry.time_until_expiry(*handle).has_value());
  EXPECT_FALSE(registry.claim_epoch_if_running().has_value());
  EXPECT_EQ(registry.admit(principal(7)).error(), AdmitError::Stopping);
  EXPECT_EQ(registry.claim_for_bridge(*handle).error(), BridgeRefusal::NotLive);
  EXPECT_FALSE(registry.start_if_live(*handle, [] { return 1; }).has_value());

  ASSERT_TRUE(registry.start().has_value());
  EXPECT_EQ(registry.claim_epoch_if_running(), 2U);
  // The restarted registry is at epoch 2. A principal stamped with epoch 1, before the stop, is
  // refused although the slot is free and its grant has time left; with epoch 2 it gets in.
  EXPECT_EQ(registry.admit(principal(7, 3600s, 1)).error(), AdmitError::StaleEpoch);
  EXPECT_TRUE(registry.admit(principal(7, 3600s, 2)).has_value());
}

TEST(PrincipalRegistryTest, ExpiryIsTheSoonerOfLeaseAndGrantAndABridgeIsClaimedOnce) {
  HandClocks t;
  PrincipalRegistry registry(t.clocks());
  auto handle = registry.admit(principal(7, 10s));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(registry.time_until_expiry(*handle), 10'000ms);  // the grant, not the 30 s lease
  t.advance(2'500ms);
  EXPECT_EQ(registry.time_until_expiry(*handle), 7'500ms);

  auto claimed = registry.claim_for_bridge(*handle);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->subject, "viewer-7");
  EXPECT_EQ(registry.claim_for_bridge(*handle).error(), BridgeRefusal::AlreadyBridged);
  // Being claimed does not end liveness. The adapter counts on this: take_custody claims the
  // bridge first, and release_bridge calls start_if_live afterwards.
  EXPECT_EQ(registry.start_if_live(*handle, [] { return 5; }), 5);

  t.advance(7'500ms);  // the grant's second has come: no longer live
  EXPECT_FALSE(registry.time_until_expiry(*handle).has_value());
  EXPECT_FALSE(registry.start_if_live(*handle, [] { return 5; }).has_value());
  EXPECT_EQ(registry.claim_for_bridge(SessionHandle{7, 9}).error(), BridgeRefusal::NotLive);
}

TEST(PrincipalRegistryTest, PermissionsFollowTheIssuedModeWhileLive) {
  // Control is allowed when the issued mode is Control and the action either needs no controller
  // or comes from it. A View session stays refused even as the controller. Audio follows its own
  // flag, whatever the mode.
  struct Case {
    AccessMode mode;
    bool audio;
    bool requires_controller;
    bool is_controller;
    bool may_control;
  } cases[] = {
      {AccessMode::Control, true, true, false, false},  // the action needs the controller
      {AccessMode::Control, false, true, true, true},  {AccessMode::Control, false, false, false, true},
      {AccessMode::View, true, false, false, false},   {AccessMode::View, false, true, true, false},
  };
  for (const auto& c : cases) {
    HandClocks t;
    PrincipalRegistry registry(t.clocks());
    SessionPrincipal who = principal(7);
    who.issued_mode = c.mode;
    who.audio_receive_allowed = c.audio;
    auto handle = registry.admit(who);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(registry.may_control(*handle, c.requires_controller, c.is_controller), c.may_control);
    EXPECT_EQ(registry.may_claim_controller(*handle), c.mode == AccessMode::Control);
    EXPECT_EQ(registry.may_receive_audio(*handle), c.audio);
    EXPECT_EQ(registry.grant_id_for(*handle), "00112233445566778899aabbccddeeff");
    t.advance(30s);  // lapsed, not yet swept: every query treats it as gone
    // These arguments would pass for a live Control session, so the refusal comes from the lapsed
    // lease.
    EXPECT_FALSE(registry.may_control(*handle, false, true));
    EXPECT_FALSE(registry.may_claim_controller(*handle));
    EXPECT_FALSE(registry.may_receive_audio(*handle));
    EXPECT_FALSE(registry.grant_id_for(*handle).has_value());
  }
}

TEST(PrincipalRegistryTest, RenewalExtendsTheLeaseOnlyWhileTheStoredGrantIsUnchanged) {
  struct Case {
    const char* name;
    std::expected<std::optional<GrantRecord>, std::string> store;
    std::chrono::milliseconds before;        // time passed since admission
    std::chrono::milliseconds during = 0ms;  // time the store read takes
    Kind outcome;
    bool entry_kept;
    int reads = 1;
    std::chrono::seconds grant = 60s;  // grant left at admission
  };
  // The last two rows start the read while the session is live and finish it too late. 29 s + 2 s
  // = 31 s passes the 30 s lease. 10 s + 15 s = 25 s is inside the lease but past the 20 s grant,
  // so the outcome names the grant. The row that lapses beforehand expects 0 reads: the store is
  // not even asked.
  const std::vector<Case> cases = {
      {"unchanged grant", std::optional<GrantRecord>(testing::stored_grant(1)), 10s, 0ms, Kind::Renewed, true},
      {"store down", std::unexpected(std::string("unreachable")), 10s, 0ms, Kind::StoreUnavailable, true},
      {"grant revoked", std::optional<GrantRecord>(), 10s, 0ms, Kind::GrantRevoked, false},
      {"grant reissued", std::optional<GrantRecord>(testing::stored_grant(2)), 10s, 0ms, Kind::GrantChanged, false},
      {"lease lapsed before", std::optional<GrantRecord>(testing::stored_grant(1)), 30s, 0ms, Kind::LeaseExpired, false,
       0},
      {"lease lapsed while reading", std::optional<GrantRecord>(testing::stored_grant(1)), 29s, 2s, Kind::LeaseExpired,
       false},
      {"grant expired while reading", std::optional<GrantRecord>(testing::stored_grant(1)), 10s, 15s,
       Kind::GrantExpired, false, 1, 20s},
  };
  rt::Runtime runtime = rt::Runtime::current_thread();
  for (const auto& c : cases) {
    HandClocks t;
    PrincipalRegistry registry(t.clocks());
    auto handle = registry.admit(principal(7, c.grant));
    ASSERT_TRUE(handle.has_value()) << c.name;
    const std::uint64_t deadline = registry.get(7)->lease_deadline_ms;
    ScriptedStore store;
    store.answer = c.store;
    store.while_reading = [&t, by = c.during] { t.advance(by); };
    t.advance(c.before);
    const RenewOutcome outcome = runtime.block_on(registry.renew(store, *handle));
    EXPECT_EQ(outcome.kind, c.outcome) << c.name;
    EXPECT_EQ(store.reads, c.reads) << c.name;
    EXPECT_EQ(registry.get(7).has_value(), c.entry_kept) << c.name;
    if (c.outcome == Kind::Renewed) {
      // The new lease counts from the moment of renewal, not from the old deadline: 5'000 + 10'000
      // + 30'000 = 45'000, where the old one was 35'000.
      EXPECT_EQ(outcome.lease_deadline_ms, *t.mono + PrincipalRegistry::kLeaseMs) << c.name;
      EXPECT_EQ(registry.get(7)->lease_deadline_ms, outcome.lease_deadline_ms) << c.name;
    } else if (c.entry_kept) {
      // An outage neither ends nor prolongs the session. renewal_verdict lets the monitor carry on
      // for this outcome, so the untouched deadline is what limits how long a session lasts
      // without the store.
      EXPECT_EQ(registry.get(7)->lease_deadline_ms, deadline) << c.name << ": the lease is not extended";
    }
  }
}

TEST(PrincipalRegistryTest, ARenewalOfAnEntryReplacedWhileReadingExtendsNothing) {
  HandClocks t;
  PrincipalRegistry registry(t.clocks());
  auto first = registry.admit(principal(7));
  ASSERT_TRUE(first.has_value());
  ScriptedStore store;
  // The hook calls back into the registry in the middle of a renewal, so renew must not hold the
  // registry's lock across the store read. Afterwards connection 7 exists again, but the handle of
  // generation 1 no longer matches it and the outcome is NotLive.
  store.while_reading = [&] {
    (void)registry.remove(*first);
    (void)registry.admit(principal(7));  // generation 2 under the same id
  };
  rt::Runtime runtime = rt::Runtime::current_thread();
  EXPECT_EQ(runtime.block_on(registry.renew(store, *first)).kind, Kind::NotLive);
  EXPECT_EQ(registry.get(7)->lease_deadline_ms, 5'000U + PrincipalRegistry::kLeaseMs);
}

TEST(AuthzStateTest, StopDropsTheRegistrysPrincipalsAndRenewalWithoutAStoreExtendsNothing) {
  HandClocks t;
  auto state = AuthzState::create({.clocks = t.clocks()});
  auto handle = state->registry().admit(principal(7));
  ASSERT_TRUE(handle.has_value());
  rt::Runtime runtime = rt::Runtime::current_thread();
  // The state was created with clocks but no grant store, so even a live handle cannot be renewed.
  EXPECT_EQ(runtime.block_on(state->renew(*handle)).kind, Kind::StoreUnavailable);
  EXPECT_EQ(state->registry().get(7)->lease_deadline_ms, 5'000U + PrincipalRegistry::kLeaseMs);
  state->stop();
  EXPECT_TRUE(state->registry().is_stopping());
  EXPECT_FALSE(state->registry().get(7).has_value());
  // Liveness is decided before the absent store matters: the same call now answers NotLive, which
  // the adapter turns into the end of the session.
  EXPECT_EQ(runtime.block_on(state->renew(*handle)).kind, Kind::NotLive);
}

}  // namespace
}  // namespace tavric_host::authz
