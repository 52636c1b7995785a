/*
 * Exercises the authorisation state end to end against a simulated remote world with a clock the
 * tests move by hand. A sign-in passes through begin, establish and authorise-and-mint to give a
 * capability; that is reserved in quarantine, claimed with a signed proof, and becomes a session
 * handle that is renewed or revoked. The tests break into this path at its joints: during the
 * owner's prompt, between reservation and claim, across a stop and start, and on failed proofs.
 * Refusals are mostly compared by their debug text, which names the reason inside the error kind.
 */
#include "host/web/authz_state/authz_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::authz_state {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using authz::AccessMode;
using Kind = AuthzError::Kind;
using RenewKind = authz::RenewOutcome::Kind;
using ::testing::HasSubstr;
using testing::RemoteWorld;

// Installs the recorder as the global log for one test. Members are built before the constructor
// body runs, so what world_ logs while it is being built is not recorded; the destructor body
// takes the recorder down while log_ and world_ still exist.
class AuthzStateTest : public ::testing::Test {
 protected:
  AuthzStateTest() { platform::log::testing::replace_global(log_, platform::log::Filter::parse("trace").value()); }
  ~AuthzStateTest() override { platform::log::testing::reset_global(); }

  std::size_t stored_grants() { return world_.run(world_.store->list_grants())->size(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  RemoteWorld world_;
};

TEST_F(AuthzStateTest, ASignedInViewerIsAdmittedAndRenewedAndNoSecretIsLogged) {
  auto& w = world_;
  // Read before the sign-in begins. The expiries below are compared with it exactly, so nothing
  // may advance the world's clock before the grant is checked.
  const std::uint64_t t0 = w.wall->now_unix();
  auto begun = w.run(w.state->begin_identity("edge-session-1", w.viewer.jwk().thumbprint(), AccessMode::Control));
  ASSERT_TRUE(begun.has_value()) << begun.error().debug();
  EXPECT_TRUE(std::regex_match(begun->txn_id, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(begun->nonce.starts_with("pk1.300.")) << "a five-minute passkey window";
  EXPECT_EQ(begun->expires_at_unix, t0 + 300);
  const std::string jwt = w.token("velid", begun->nonce, "user-1");
  // Later secrets are appended as they come into being. The log is scanned only at the end, so a
  // secret added late is still looked for in earlier lines.
  w.secrets = {jwt, begun->nonce};
  auto established = w.run(w.state->establish_identity(begun->txn_id, "velid", jwt));
  ASSERT_TRUE(established.has_value()) << established.error().debug();

  auto cap =
      w.run(w.state->authorize_and_mint(begun->txn_id, w.request(begun->txn_id, "velid", "user-1"), true, false, 77));
  ASSERT_TRUE(cap.has_value()) << cap.error().debug();
  EXPECT_TRUE(std::regex_match(cap->capability_id, std::regex("[0-9a-f]{64}")));
  EXPECT_LE(cap->reserve_by_unix, t0 + 60);
  EXPECT_EQ(cap->issued_mode, AccessMode::Control);
  auto grant = w.run(w.store->get(cap->grant_id));
  // Two layers: the outer one says whether the store could be read, the inner one whether the
  // grant exists. Both must hold before the double dereference below.
  ASSERT_TRUE(grant.has_value() && grant->has_value());
  // The edge's sign-in lasts a day; a grant made here lasts an hour at most.
  EXPECT_EQ((*grant)->absolute_expiry_unix, t0 + 3'600);
  // The device-access test passes the same two flags to the mint and gets a grant without audio,
  // so the flags alone do not decide this.
  EXPECT_TRUE((*grant)->audio_receive_allowed);
  EXPECT_EQ(w.owner->asked, 1);
  EXPECT_EQ(w.owner->remembered, 1);
  w.secrets.push_back(cap->capability_id);
  w.secrets.push_back(authz::hex(cap->challenge));

  auto handle = w.run(w.admit(*cap));
  ASSERT_TRUE(handle.has_value()) << handle.error().debug();
  EXPECT_EQ(w.state->registry().principal_of(*handle)->subject, "user-1");
  // A lease lapses after 30 s without renewal. The third renewal comes 30 s after admission, so it
  // can succeed only because the earlier ones extended the lease.
  for (int tick = 1; tick <= 3; ++tick) {
    w.runtime.advance(10s);
    EXPECT_EQ(w.run(w.state->renew(*handle)).kind, RenewKind::Renewed) << "at " << tick * 10 << " s";
  }
  // A second claim of the same capability is refused.
  EXPECT_FALSE(w.run(w.admit(*cap)).has_value());

  // Placed last so that the lines logged by the renewals and by the refused second claim are
  // scanned too.
  for (const auto& line : log_->lines()) {
    for (const auto& secret : w.secrets) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
  }
}

// The owner's answer would be Allow in every row, so a refusal can come only from what happened
// while the prompt was open.
TEST_F(AuthzStateTest, WhatHappensDuringTheOwnersPromptDecidesTheAuthorisation) {
  struct Case {
    const char* name;
    // The lambdas stored here are coroutines without captures. A coroutine frame does not keep its
    // closure alive, so the state is passed in as a parameter instead.
    std::function<rt::Task<void>(AuthzState&)> meanwhile;
    Kind kind;
  };
  const Case cases[] = {
      {"an owner revocation of another account",
       [](AuthzState& s) -> rt::Task<void> { (void)co_await s.revoke_owner_access("google", "someone-else"); },
       Kind::Connect},
      {"a stop and a start",
       [](AuthzState& s) -> rt::Task<void> {
         (void)co_await s.stop();
         (void)co_await s.start();
       },
       Kind::LifecycleChanged},
      {"a stop", [](AuthzState& s) -> rt::Task<void> { (void)co_await s.stop(); }, Kind::Stopping},
  };
  for (const auto& c : cases) {
    // A fresh world for each row: a row may leave its state stopped, and the grant count at the
    // end is meant to start from zero.
    RemoteWorld w;
    w.owner->prompt = 20s;  // the owner answers Allow after 20 s
    auto begun = w.run(w.signed_in_txn("google"));
    ASSERT_TRUE(begun.has_value()) << c.name;
    // This coroutine captures by reference. That holds because the closure lives until the end of
    // the full expression, and run returns only once the coroutine has finished.
    auto result = w.run([&]() -> rt::Task<std::expected<authz::PendingCapability, AuthzError>> {
      auto minting = rt::spawn(
          w.state->authorize_and_mint(begun->txn_id, w.request(begun->txn_id, "google", "user-1"), true, false, 77));
      // The prompt opens at 0 s and is answered at 20 s, so the change at 5 s lands while the mint
      // is still waiting.
      co_await rt::sleep(5s);
      co_await c.meanwhile(*w.state);
      // value() unwraps the outcome of the spawned task; the mint's own expected, with its error,
      // is passed on as the result.
      co_return (co_await minting).value();
    }());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().debug();
    // Kind::Connect covers several reasons, so the text is needed to pin this one. The revoked
    // account was not the one signing in: a revocation during the prompt refuses it all the same.
    if (c.kind == Kind::Connect) EXPECT_EQ(result.error().debug(), "Connect(ConsentDenied)");
    EXPECT_EQ(w.run(w.store->list_grants())->size(), 0U) << c.name;
  }
}

TEST_F(AuthzStateTest, TheDeviceAccessCheckReplacesTheOwnerAndIsAbsentByDefault) {
  auto& w = world_;
  EXPECT_TRUE(w.state->discovery_context().has_value()) << "a state is made without a device-access check";
  std::vector<std::string> checked;
  // The check answers with an optional error: empty admits, a value refuses. The lambda holds a
  // reference to checked, so that vector must outlive its use by the state.
  w.state->with_device_access([&](std::string_view issuer, std::string_view subject, bool control) {
    checked.push_back(std::string(subject) + (control ? " control" : " view"));
    (void)issuer;
    return std::optional<AuthzError>();
  });
  // The same call had a value before the check was installed; installing one is what makes the
  // discovery context absent.
  EXPECT_FALSE(w.state->discovery_context().has_value());
  // Control comes first because the assertion on checked.front() below expects it. Running both
  // modes shows that the grant's ceiling follows the mode asked for at sign-in.
  for (AccessMode mode : {AccessMode::Control, AccessMode::View}) {
    auto begun = w.run(w.signed_in_txn("google", "user-1", mode));
    ASSERT_TRUE(begun.has_value());
    auto cap =
        w.run(w.state->authorize_and_mint(begun->txn_id, w.request(begun->txn_id, "google", "user-1"), true, false, 1));
    ASSERT_TRUE(cap.has_value()) << cap.error().debug();
    auto grant = **w.run(w.store->get(cap->grant_id));
    EXPECT_EQ(grant.mode_ceiling, mode);
    EXPECT_FALSE(grant.audio_receive_allowed);
  }
  EXPECT_EQ(w.owner->asked, 0);
  EXPECT_EQ(w.owner->remembered, 0);
  EXPECT_EQ(checked.front(), "user-1 control");

  // A second call replaces the first check. Its error comes out of the mint as it is, without the
  // Connect(...) wrapping that other mint refusals have.
  w.state->with_device_access([](std::string_view, std::string_view, bool) {
    return std::optional<AuthzError>(AuthzError{Kind::DeviceAccessDenied});
  });
  auto begun = w.run(w.signed_in_txn("google"));
  auto refused =
      w.run(w.state->authorize_and_mint(begun->txn_id, w.request(begun->txn_id, "google", "user-1"), true, false, 1));
  EXPECT_EQ(refused.error().debug(), "DeviceAccessDenied");
}

TEST_F(AuthzStateTest, EightTakenGrantIdsLeaveNoCapabilityBehind) {
  auto& w = world_;
  // Eight refused ids in a row are enough to make the mint give up with a collision error.
  w.store->refuse_new = 8;
  auto cap = w.run(w.signed_in("google"));
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().debug(), "Connect(GrantIdCollision)");
  // stop reports how many capabilities it found, so it serves as the counter here: zero means that
  // the failed mint left none behind.
  EXPECT_EQ(w.run(w.state->stop()).capabilities, 0U);
}

TEST_F(AuthzStateTest, ReservationsBelongToTheirStateAndTheirRun) {
  auto& w = world_;
  auto cap = w.run(w.signed_in("google"));
  ASSERT_TRUE(cap.has_value());
  const authz::EdgeId edge{"__direct-wt__"};

  // Another state's reservation: WrongState, and the capability is untouched.
  RemoteWorld other;
  auto foreign = other.run(other.state->reserve_quarantine(cap->capability_id, edge));
  // The id is unknown here because each state keeps capabilities of its own; the refusal comes
  // from the lookup, before any reservation exists.
  EXPECT_EQ(foreign.error().debug(), "Reserve(NotFoundOrExpired)");
  {
    // The reservation object holds the capability exclusively while it lives, which is why the
    // second attempt is refused. The enclosing block exists to end that lifetime.
    auto mine = w.run(w.state->reserve_quarantine(cap->capability_id, edge));
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(w.run(w.state->reserve_quarantine(cap->capability_id, edge)).error().debug(), "Reserve(AlreadyReserved)");
    auto wrong = other.run(other.state->claim_and_admit(*mine, w.viewer.claim(*cap)));
    EXPECT_EQ(wrong.error().debug(), "WrongState");
  }  // dropped unadmitted: the capability can be reserved again

  // Kept alive across the stop and start below. Getting it at all also shows that the claim
  // refused with WrongState did not use up the capability.
  auto before_stop = w.run(w.state->reserve_quarantine(cap->capability_id, edge));
  ASSERT_TRUE(before_stop.has_value());
  (void)w.run(w.state->stop());
  EXPECT_EQ(w.run(w.state->reserve_quarantine(cap->capability_id, edge)).error().debug(), "Stopping");
  ASSERT_TRUE(w.run(w.state->start()).has_value());
  // The state is running again by now, yet the answer is still Stopping: a reservation is tied to
  // the run that made it, not just to the state object.
  auto late = w.run(w.state->claim_and_admit(*before_stop, w.viewer.claim(*cap)));
  EXPECT_EQ(late.error().debug(), "Stopping") << "its run was cancelled by the stop";
}

// One admitted session fills this world's registry. Capacity has to be checked before the claim,
// because a claim uses the capability up and a viewer turned away for lack of room could not try
// again.
TEST_F(AuthzStateTest, AFullRegistryRefusesBeforeTheCapabilityIsClaimed) {
  auto& w = world_;
  auto first = w.run(w.signed_in("google", "user-1"));
  auto second = w.run(w.signed_in("google", "user-2"));
  ASSERT_TRUE(first && second);
  auto admitted = w.run(w.admit(*first));
  ASSERT_TRUE(admitted.has_value());
  auto reservation = w.run(w.state->reserve_quarantine(second->capability_id, authz::EdgeId{"__direct-wt__"}));
  ASSERT_TRUE(reservation.has_value());
  auto full = w.run(w.state->claim_and_admit(*reservation, w.viewer.claim(*second)));
  EXPECT_EQ(full.error().debug(), "Admit(AtCapacity)");
  // 30 s without renewal: the first lease lapses; the same capability is still claimable.
  w.runtime.advance(30s);
  auto next = w.run(w.state->claim_and_admit(*reservation, w.viewer.claim(*second)));
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  // Generations grow from one admission to the next, so an old handle cannot be mistaken for the
  // newer session.
  EXPECT_GT(next->generation, admitted->generation);
}

TEST_F(AuthzStateTest, AProofIsVerifiedWithoutClaimingOrAdmittingAnything) {
  auto& w = world_;
  auto cap = w.run(w.signed_in("google"));
  ASSERT_TRUE(cap.has_value());
  auto reservation = w.run(w.state->reserve_quarantine(cap->capability_id, authz::EdgeId{"__direct-wt__"}));
  ASSERT_TRUE(reservation.has_value());
  const testing::ViewerKey stranger;
  struct Case {
    const char* name;
    authz_connect::PopClaim claim;
    const char* refusal;  // none: verified
  };
  // Altered after signing, so the claim's contents are right and only the signature is wrong.
  authz_connect::PopClaim flipped = w.viewer.claim(*cap);
  flipped.signature[5] ^= 0x01;
  authz_connect::PopClaim strangers_key = stranger.claim(*cap);
  // Copied before the key is swapped, so strangers_key remains a consistent claim by the stranger.
  authz_connect::PopClaim borrowed_key = strangers_key;
  borrowed_key.jwk = w.viewer.jwk();  // the bound key named, another key's signature
  const Case cases[] = {
      {"signed by the bound key", w.viewer.claim(*cap), nullptr},
      {"one bit of the signature changed", flipped, "Connect(PopVerifyFailed)"},
      {"signed for another host", w.viewer.claim(*cap, "other-node"), "Connect(PopVerifyFailed)"},
      {"another key, signing for itself", strangers_key, "Connect(PopVerifyFailed)"},
      {"the bound key named, signed by another", borrowed_key, "Connect(PopVerifyFailed)"},
  };
  // All rows share one reservation. Four of them fail, one short of the fifth failure that spends
  // a capability, so another failing row would endanger the admission after the loop. The valid
  // proof runs first, showing that success uses nothing up either.
  for (const auto& c : cases) {
    auto verified = w.state->verify_proof(*reservation, c.claim);
    if (c.refusal) {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error().debug(), c.refusal) << c.name;
    } else {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().debug();
    }
    // The reservation already carries the connection id the session will have, so the registry can
    // be asked about it before anything is admitted.
    EXPECT_FALSE(w.state->registry().get(reservation->connection_id()).has_value()) << c.name << ": nothing admitted";
  }
  // Nothing was claimed: the reservation still admits, once.
  auto admitted = w.run(w.state->claim_and_admit(*reservation, w.viewer.claim(*cap)));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().debug();
  EXPECT_EQ(w.state->verify_proof(*reservation, w.viewer.claim(*cap)).error().debug(),
            "Connect(CapabilityNotFoundOrExpired)")
      << "a claimed capability proves nothing more";

  RemoteWorld other;
  auto other_cap = other.run(other.signed_in("google"));
  ASSERT_TRUE(other_cap.has_value());
  auto foreign = other.run(other.state->reserve_quarantine(other_cap->capability_id, authz::EdgeId{"__direct-wt__"}));
  ASSERT_TRUE(foreign.has_value());
  // The proof itself is valid; it is refused because the reservation came from another state. Its
  // own state refuses it as well once stopped, with a different reason.
  EXPECT_EQ(w.state->verify_proof(*foreign, other.viewer.claim(*other_cap)).error().debug(), "WrongState");
  (void)other.run(other.state->stop());
  EXPECT_EQ(other.state->verify_proof(*foreign, other.viewer.claim(*other_cap)).error().debug(), "Stopping");
}

// Whoever has seen a capability's id cannot burn it with proofs of their
// own: a proof that fails leaves the capability to its viewer, through
// either way in (the check before a claim, the claim itself), until the
// fifth failure spends it, which is logged once.
TEST_F(AuthzStateTest, FailedProofsLeaveTheCapabilityToItsViewerUntilTheFifth) {
  auto& w = world_;
  const testing::ViewerKey stranger;
  using Forge = std::function<authz_connect::PopClaim(authz::PendingCapability)>;
  // Forge passes the capability by value, so a row may alter its copy before signing without
  // touching the real one used for the viewer's proof afterwards.
  const Forge strangers_key = [&](const authz::PendingCapability& cap) { return stranger.claim(cap); };
  struct Case {
    const char* name;
    Forge forge;         // none: no proof is tried before the viewer's own
    int failures;        // how many times the forged proof is tried, each in a quarantine of its own
    bool expire;         // the capability's minute passes before the viewer comes
    const char* viewer;  // what the viewer's own proof gets afterwards
  };
  const Case cases[] = {
      {"another key", strangers_key, 1, false, "admitted"},
      {"one bit of the signature changed",
       [&](const authz::PendingCapability& cap) {
         // Rows that change the claim after signing test a damaged signature; those that change
         // the capability first yield a sound signature over the wrong data.
         auto claim = w.viewer.claim(cap);
         claim.signature[9] ^= 0x20;
         return claim;
       },
       1, false, "admitted"},
      {"another challenge signed",
       [&](authz::PendingCapability cap) {
         cap.challenge[0] ^= 0x01;
         return w.viewer.claim(cap);
       },
       1, false, "admitted"},
      {"signed for another host",
       [&](const authz::PendingCapability& cap) { return w.viewer.claim(cap, "other-node"); }, 1, false, "admitted"},
      {"a proof of another attempt replayed",
       [&](authz::PendingCapability cap) {
         cap.attempt_id += 1;
         return w.viewer.claim(cap);
       },
       1, false, "admitted"},
      {"four failed proofs", strangers_key, 4, false, "admitted"},
      {"five failed proofs", strangers_key, 5, false, "Reserve(NotFoundOrExpired)"},
      {"six tries, five failed proofs", strangers_key, 6, false, "Reserve(NotFoundOrExpired)"},
      {"the capability's minute over", nullptr, 0, true, "Reserve(NotFoundOrExpired)"},
  };
  const authz::EdgeId edge{"__direct-wt__"};
  for (const auto& c : cases) {
    // The recorder keeps lines from earlier rows, so each row compares the count with this
    // starting value.
    const std::size_t spent_before = log_->count("connect capability spent after repeated failed proofs of possession");
    auto cap = w.run(w.signed_in("google"));
    ASSERT_TRUE(cap.has_value()) << c.name;
    for (int attempt = 0; attempt < c.failures; ++attempt) {
      // Scoped to one pass of the loop: the reservation is released before the next try, which
      // would otherwise be refused as already reserved.
      auto reservation = w.run(w.state->reserve_quarantine(cap->capability_id, edge));
      // With a limit of five, tries 0 to 4 reach the proof and try 5 finds the capability gone.
      // The fifth failure itself still answers PopVerifyFailed; the loss shows only at the next
      // reservation.
      if (attempt >= static_cast<int>(authz::CapabilityTable::kMaxFailedProofs)) {
        EXPECT_EQ(reservation.error().debug(), "Reserve(NotFoundOrExpired)") << c.name << ": spent";
        continue;
      }
      ASSERT_TRUE(reservation.has_value()) << c.name << " #" << attempt << ": " << reservation.error().debug();
      // The actor's "rwt" checks the proof first; the other ways in claim at once.
      const std::string refusal = attempt % 2 == 0
                                      ? w.state->verify_proof(*reservation, c.forge(*cap)).error().debug()
                                      : w.run(w.state->claim_and_admit(*reservation, c.forge(*cap))).error().debug();
      EXPECT_EQ(refusal, "Connect(PopVerifyFailed)") << c.name << " #" << attempt;
    }
    // One second past the capability's 60 s life.
    if (c.expire) w.runtime.advance(61s);
    auto admitted = w.run(w.admit(*cap));
    EXPECT_EQ(admitted ? std::string("admitted") : admitted.error().debug(), c.viewer) << c.name;
    // The registry has room for one session, and all rows share this world; without the removal
    // the next admission would be refused as at capacity.
    if (admitted) EXPECT_TRUE(w.state->remove(*admitted));
    // Rows with five and six tries both expect exactly one log line, since the sixth never gets as
    // far as a proof.
    const bool spends = c.failures >= static_cast<int>(authz::CapabilityTable::kMaxFailedProofs);
    EXPECT_EQ(log_->count("connect capability spent after repeated failed proofs of possession") - spent_before,
              spends ? 1U : 0U)
        << c.name;
  }
}

TEST_F(AuthzStateTest, LogoutAndOwnerRevocation) {
  auto& w = world_;
  auto cap = w.run(w.signed_in("google"));
  auto handle = w.run(w.admit(*cap));
  ASSERT_TRUE(handle.has_value());
  // A handle with the wrong generation matches no session and must leave the real grant alone,
  // which the Revoked answer to the next call confirms.
  EXPECT_EQ(w.run(w.state->revoke_session_grant({handle->connection_id, handle->generation + 1})),
            LogoutRevoke::NoGrant);
  EXPECT_EQ(w.run(w.state->revoke_session_grant(*handle)), LogoutRevoke::Revoked);
  w.runtime.advance(10s);
  // The session learns of the revocation at its next renewal, and is told the reason rather than
  // just losing its lease.
  EXPECT_EQ(w.run(w.state->renew(*handle)).kind, RenewKind::GrantRevoked);

  // Three grants of one account; the second cannot be revoked.
  for (std::uint8_t n = 1; n <= 3; ++n) {
    authz::GrantId::Bytes bytes{};
    bytes[0] = n;
    auto grant = *authz::GrantRecord::create(authz::GrantId(bytes), "google", "https://g", "sub-9", "edge-session-1",
                                             AccessMode::View, false, true, w.viewer.jwk().thumbprint(),
                                             w.wall->now_unix(), w.wall->now_unix() + 600, w.wall->now_unix() + 600, 1);
    ASSERT_TRUE(w.run(w.store->put(grant)).has_value());
  }
  authz::GrantId::Bytes second{};
  second[0] = 2;
  // Only id 2 fails, so of the three grants ids 1 and 3 are revoked; that is the 2 in the message
  // below.
  w.store->fail_revoke_id = authz::GrantId(second);
  const std::uint64_t revision = w.state->revision();
  auto revoked = w.run(w.state->revoke_owner_access("google", "sub-9"));
  ASSERT_FALSE(revoked.has_value());
  // The owner reads how far it got; the store's own words are in the warning.
  EXPECT_EQ(revoked.error(),
            "Approval removed, but active grants could not be revoked: revoked 2 grant(s) for google:sub-9 before a "
            "store failure");
  EXPECT_EQ(w.acl_revoked, std::vector<std::string>{"google:sub-9"});
  // The approval is removed and the revision moves by one even though a grant could not be
  // revoked, so a partial failure does not undo the rest.
  EXPECT_EQ(w.state->revision(), revision + 1);
  EXPECT_EQ(log_->count("revoke_identity: grant revoke failed"), 1U);
}

TEST_F(AuthzStateTest, ExpiredVelidGrantsAreSweptAtMostOnceAnHour) {
  auto& w = world_;
  const std::uint64_t now = w.wall->now_unix();
  for (const char* provider : {"velid", "google"}) {
    authz::GrantId::Bytes bytes{};
    // The provider's first letter, v or g, is enough to keep the two ids distinct. Both grants
    // expired 10 s ago, so only the provider can decide which is swept.
    bytes[0] = provider[0];
    auto grant = *authz::GrantRecord::create(authz::GrantId(bytes), provider, "https://iss", "sub", "edge-session-1",
                                             AccessMode::View, false, true, w.viewer.jwk().thumbprint(), now - 100,
                                             now - 10, now - 10, 1);
    ASSERT_TRUE(w.run(w.store->put(grant)).has_value());
  }
  // Returns the store's running total of listings, not the number made by this call, so the checks
  // below compare totals.
  auto sweeps = [&] {
    // The state is a parameter taken by value, not a capture: the coroutine frame then owns its
    // copy across the sleep.
    w.run([](std::shared_ptr<AuthzState> state) -> rt::Task<void> {
      AuthzState::schedule_expired_velid_grant_sweep(state);
      co_await rt::sleep(1ms);  // the sweep runs
    }(w.state));
    return w.store->lists;
  };
  EXPECT_EQ(sweeps(), 1);
  EXPECT_EQ(stored_grants(), 1U) << "the google grant is never swept";
  // Read afresh because stored_grants has listed the store itself since the last sweep.
  const int lists = w.store->lists;
  EXPECT_EQ(sweeps(), lists) << "within the hour";
  // Just past the 3,600 s spacing, so exactly one more listing is expected.
  w.runtime.advance(3'601s);
  EXPECT_EQ(sweeps(), lists + 1) << "an hour later";
}

TEST_F(AuthzStateTest, TheInstalledStateIsTheFirstPublished) {
  auto first = world_.state;
  RemoteWorld other;
  InstalledAuthz slot;
  EXPECT_TRUE(slot.set(first));
  EXPECT_FALSE(slot.set(other.state)) << "one was installed already";
  // The refused second set must also leave the first pointer in place, not merely return false.
  EXPECT_EQ(slot.get(), first);
}

}  // namespace
}  // namespace tavric_host::authz_state
