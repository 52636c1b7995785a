/*
 * Checks the random id source and the two tables that draw from it. One takes a sign-in from a
 * nonce to a verified identity that is handed out once; the other turns a grant into a capability
 * that an edge reserves and then claims. The current time is passed in as an argument, counted
 * from kT, so limits are tested at the exact second. A scripted generator forces the failures and
 * id collisions that real randomness would not give.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/web/authz/capability_table.h"
#include "host/web/authz/identity_table.h"

namespace tavric_host::authz {
namespace {

using ::testing::MatchesRegex;

constexpr std::uint64_t kT = 1'700'000'000;

// Counts up, so every draw differs, unless told to repeat one byte or fail.
class ScriptedGen final : public IdGen {
 public:
  // The check comes before the countdown, so fail_after = 1 lets one draw through and fails the
  // next, while -1 skips both branches. With repeat set, ids of the same length come out
  // identical, which is how the tests force collisions.
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    if (fail_after == 0) return std::unexpected(std::string("CSPRNG failure: scripted"));
    if (fail_after > 0) --fail_after;
    for (auto& b : out) b = repeat ? *repeat : static_cast<std::uint8_t>(counter++);
    return {};
  }
  int fail_after = -1;  // draws left before failing; -1: never
  std::optional<std::uint8_t> repeat;
  std::uint64_t counter = 0;
};

TEST(OsRngTest, FillsAndEmptyBufferSucceeds) {
  OsRng rng;
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(rng.fill(empty).has_value());
  auto a = gen_hex(rng, 16);
  auto b = gen_hex(rng, 16);
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
  ScriptedGen failing;
  failing.fail_after = 0;
  EXPECT_EQ(gen_hex(failing, 4).error(), "CSPRNG failure: scripted");
}

IdentityTable::TokenClaims claims() { return {"velid", "https://iss", "sub-1", "a@example.com", kT - 10}; }

TEST(IdentityTableTest, BeginCapsTheTtlAndCarriesThePasskeyWindow) {
  // The window source answers 7 and the nonce carries 420, sixty times that; a table built without
  // a source carries 300. The number does not follow the transaction's lifetime: the 10 s case
  // shows 420 too.
  IdentityTable table(std::make_shared<OsRng>(), [] { return std::uint64_t{7}; });
  struct Case {
    std::uint64_t ttl, expires;
  };
  for (auto c : {Case{900, kT + 300}, Case{10, kT + 10}, Case{300, kT + 300}}) {
    auto begun = table.begin("host", "edge-s", "thumb", AccessMode::View, kT, c.ttl);
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(begun->expires_at_unix, c.expires);
    EXPECT_THAT(begun->txn_id, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(begun->nonce, MatchesRegex("pk1\\.420\\.[0-9a-f]{64}"));
  }
  IdentityTable plain;
  EXPECT_THAT(plain.begin("h", "e", "t", AccessMode::View, kT, 300)->nonce, MatchesRegex("pk1\\.300\\.[0-9a-f]{64}"));
}

TEST(IdentityTableTest, CapacityAndTheSweep) {
  IdentityTable table;
  // Stops at 4095 entries, to leave the last place for the short-lived one.
  for (std::size_t i = 0; i + 1 < IdentityTable::kMaxEntries; ++i) {
    ASSERT_TRUE(table.begin("h", "e", "t", AccessMode::View, kT, 300).has_value());
  }
  ASSERT_TRUE(table.begin("h", "e", "t", AccessMode::View, kT, 10).has_value());  // the 4096th, short-lived
  EXPECT_EQ(table.begin("h", "e", "t", AccessMode::View, kT, 300).error(), IdentityError::AtCapacity);
  EXPECT_EQ(table.begin("h", "e", "t", AccessMode::View, kT + 9, 300).error(), IdentityError::AtCapacity);
  // At kT + 9 the short-lived entry still counted; at kT + 10 it has expired and begin sweeps it.
  // The new entry fills the freed place, so clear then counts the full number again.
  EXPECT_TRUE(table.begin("h", "e", "t", AccessMode::View, kT + 10, 300).has_value());
  EXPECT_EQ(table.clear(), IdentityTable::kMaxEntries);
}

TEST(IdentityTableTest, NonceThenStates) {
  IdentityTable table;
  auto begun = table.begin("host-1", "edge-s", "thumb", AccessMode::Control, kT, 300);
  ASSERT_TRUE(begun.has_value());
  const std::string& id = begun->txn_id;
  EXPECT_EQ(table.consume(id, kT).error(), IdentityError::WrongState);
  EXPECT_EQ(table.peek_verified(id, kT).error(), IdentityError::WrongState);
  // A wrong nonce does not use up the transaction: the right one is accepted straight after.
  EXPECT_EQ(table.verify_nonce(id, begun->nonce + "x", claims(), kT).error(), IdentityError::NonceMismatch);
  ASSERT_TRUE(table.verify_nonce(id, begun->nonce, claims(), kT + 1).has_value());
  EXPECT_EQ(table.verify_nonce(id, begun->nonce, claims(), kT + 2).error(), IdentityError::WrongState);

  const VerifiedIdentity want{kT - 10,         "host-1", "edge-s",           "velid", "https://iss", "sub-1",
                              "a@example.com", "thumb",  AccessMode::Control};
  // Peeking twice gives the same answer, as it leaves the state alone; consume hands the identity
  // out once. A second consume gets WrongState and not NotFound, because the spent transaction is
  // still in the table.
  EXPECT_EQ(*table.peek_verified(id, kT + 3), want);
  EXPECT_EQ(*table.peek_verified(id, kT + 3), want);
  EXPECT_EQ(*table.consume(id, kT + 4), want);
  EXPECT_EQ(table.consume(id, kT + 5).error(), IdentityError::WrongState);
  EXPECT_EQ(table.peek_verified("00000000000000000000000000000000", kT).error(), IdentityError::NotFound);
}

TEST(IdentityTableTest, ExpiryRemovesTheTransaction) {
  IdentityTable table;
  auto begun = table.begin("h", "e", "t", AccessMode::View, kT, 60);
  EXPECT_EQ(table.verify_nonce(begun->txn_id, begun->nonce, claims(), kT + 60).error(), IdentityError::Expired);
  // The time goes back to kT + 1, when the transaction would still have been valid. NotFound shows
  // that the late attempt removed it and did not merely refuse it.
  EXPECT_EQ(table.verify_nonce(begun->txn_id, begun->nonce, claims(), kT + 1).error(), IdentityError::NotFound);
}

TEST(IdentityTableTest, GeneratorFailuresAndCollisionsAreInternal) {
  auto gen = std::make_shared<ScriptedGen>();
  IdentityTable table(gen);
  gen->fail_after = 0;
  EXPECT_EQ(table.begin("h", "e", "t", AccessMode::View, kT, 60).error(), IdentityError::Internal);
  gen->fail_after = 1;  // the nonce draw succeeds, the id draw fails
  EXPECT_EQ(table.begin("h", "e", "t", AccessMode::View, kT, 60).error(), IdentityError::Internal);
  gen->fail_after = -1;
  gen->repeat = 7;
  EXPECT_TRUE(table.begin("h", "e", "t", AccessMode::View, kT, 60).has_value());
  // Each draw is now the byte 7 repeated, so the second id equals the one already stored, and
  // begin fails rather than issue it twice.
  EXPECT_EQ(table.begin("h", "e", "t", AccessMode::View, kT, 60).error(), IdentityError::Internal);
}

// The grant counts as expired from kT + lifetime on. The results are dereferenced without a check,
// so the arguments must be ones that create accepts.
GrantRecord grant_of(AccessMode ceiling, std::uint64_t lifetime) {
  auto id = GrantId::from_hex("00112233445566778899aabbccddeeff");
  return *GrantRecord::create(*id, "velid", "iss", "sub", "edge-s", ceiling, true, true, "thumb", kT, kT + lifetime,
                              kT + lifetime, 1);
}

// NOLINTNEXTLINE(cert-err58-cpp): a test constant; a throw here ends the test binary, as it should
const EdgeId kHost{"host-node"};

TEST(CapabilityTableTest, MintCopiesTheGrantAndCapsModeAndTime) {
  CapabilityTable table;
  auto grant = grant_of(AccessMode::Control, 3600);
  auto cap = table.mint(grant, kHost, AccessMode::Control, 42, kT, 600);
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_THAT(cap->capability_id, MatchesRegex("[0-9a-f]{64}"));
  // 600 s were asked for, but the time to reserve is cut to 60 s, and further to the grant's own
  // end: the grant with 30 s left gives kT + 30.
  EXPECT_EQ(cap->reserve_by_unix, kT + 60);
  EXPECT_EQ(cap->issued_mode, AccessMode::Control);
  EXPECT_EQ(cap->grant_digest, grant.security_digest());
  EXPECT_EQ(cap->grant_id, grant.grant_id);
  EXPECT_EQ(cap->pop_key_thumbprint, grant.pop_key_thumbprint);
  EXPECT_EQ(cap->edge, kHost);
  EXPECT_EQ(cap->attempt_id, 42U);
  EXPECT_EQ(table.mint(grant_of(AccessMode::Control, 30), kHost, AccessMode::View, 1, kT, 60)->reserve_by_unix,
            kT + 30);

  // The issued mode is the lower of the one asked for and the grant's ceiling, so Control needs
  // both.
  struct Case {
    AccessMode requested, ceiling, issued;
  };
  for (auto c : {Case{AccessMode::Control, AccessMode::View, AccessMode::View},
                 Case{AccessMode::View, AccessMode::Control, AccessMode::View},
                 Case{AccessMode::View, AccessMode::View, AccessMode::View}}) {
    EXPECT_EQ(table.mint(grant_of(c.ceiling, 3600), kHost, c.requested, 1, kT, 60)->issued_mode, c.issued);
  }
}

TEST(CapabilityTableTest, MintRefusals) {
  auto gen = std::make_shared<ScriptedGen>();
  CapabilityTable table(gen);
  auto grant = grant_of(AccessMode::Control, 3600);
  EXPECT_EQ(table.mint(grant, kHost, AccessMode::View, 1, kT + 3600, 60).error(),
            "cannot mint a capability for an expired grant");
  // Still marked as bound to a key but without its thumbprint: mint checks the record it is given
  // and refuses one that contradicts itself.
  auto broken = grant;
  broken.pop_key_thumbprint.reset();
  EXPECT_EQ(table.mint(broken, kHost, AccessMode::View, 1, kT, 60).error(),
            "grant 00112233445566778899aabbccddeeff: pop_backed/thumbprint mismatch");
  gen->fail_after = 0;
  EXPECT_EQ(table.mint(grant, kHost, AccessMode::View, 1, kT, 60).error(), "CSPRNG failure: scripted");
  gen->fail_after = -1;
  // A retry draws the same bytes again, so the second mint runs out of retries.
  gen->repeat = 3;
  ASSERT_TRUE(table.mint(grant, kHost, AccessMode::View, 1, kT, 60).has_value());
  EXPECT_EQ(table.mint(grant, kHost, AccessMode::View, 1, kT, 60).error(), "capability id collision after retries");
}

TEST(CapabilityTableTest, MintCapacityAndSweep) {
  CapabilityTable table;
  auto grant = grant_of(AccessMode::Control, 3600);
  // Two capabilities get the same 10 s limit but only the first is reserved, so the sweep has one
  // to keep and one to drop. The fill loop starts at 2 because both already count towards the
  // 4096.
  auto first = table.mint(grant, kHost, AccessMode::View, 1, kT, 10);
  auto reserved = table.reserve(first->capability_id, EdgeId{"edge"}, kT);
  ASSERT_TRUE(reserved.has_value());
  auto second = table.mint(grant, kHost, AccessMode::View, 1, kT, 10);
  for (std::size_t i = 2; i < CapabilityTable::kMaxPending; ++i) {
    ASSERT_TRUE(table.mint(grant, kHost, AccessMode::View, 1, kT, 60).has_value());
  }
  EXPECT_EQ(table.mint(grant, kHost, AccessMode::View, 1, kT, 60).error(), "capability table at capacity (4096)");
  // At kT+10 the unreserved short-lived capability is swept; the reserved one stays.
  EXPECT_TRUE(table.mint(grant, kHost, AccessMode::View, 1, kT + 10, 60).has_value());
  EXPECT_EQ(table.mint(grant, kHost, AccessMode::View, 1, kT + 10, 60).error(), "capability table at capacity (4096)");
  EXPECT_TRUE(table.snapshot(first->capability_id, *reserved).has_value());
  // Asked at kT, before the limit, so the refusal means that the entry is gone, not that the call
  // is late.
  EXPECT_EQ(table.reserve(second->capability_id, EdgeId{"edge"}, kT).error(), ReserveError::NotFoundOrExpired);
}

TEST(CapabilityTableTest, ReservationLimitsPerEdgeAndInAll) {
  CapabilityTable table;
  auto grant = grant_of(AccessMode::Control, 3600);
  auto mint = [&] { return table.mint(grant, kHost, AccessMode::View, 1, kT, 60)->capability_id; };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(table.reserve(mint(), EdgeId{"edge-a"}, kT).has_value());
  EXPECT_EQ(table.reserve(mint(), EdgeId{"edge-a"}, kT).error(), ReserveError::AtEdgeCapacity);
  for (int edge = 0; edge < 3; ++edge) {
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(table.reserve(mint(), EdgeId{"edge-" + std::to_string(edge)}, kT).has_value());
    }
  }
  // 16 for edge-a and 3 x 16 for the numbered edges make 64, the limit in all. edge-z holds none
  // itself, so the limit of 16 per edge is not what refuses it.
  EXPECT_EQ(table.reserve(mint(), EdgeId{"edge-z"}, kT).error(), ReserveError::AtCapacity);
}

TEST(CapabilityTableTest, ReserveClaimReleaseDiscard) {
  CapabilityTable table;
  auto cap = table.mint(grant_of(AccessMode::Control, 3600), kHost, AccessMode::Control, 9, kT, 60);
  const std::string& id = cap->capability_id;
  const EdgeId edge{"edge"};
  // The limit is kT + 60, and that second is already too late; kT + 59 works. The refused attempt
  // leaves the capability in place, or the reservation at kT + 59 would find nothing.
  EXPECT_EQ(table.reserve(id, edge, kT + 60).error(), ReserveError::NotFoundOrExpired);
  EXPECT_EQ(table.reserve(std::string(64, '0'), edge, kT).error(), ReserveError::NotFoundOrExpired);
  auto r1 = table.reserve(id, edge, kT + 59);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(table.reserve(id, edge, kT + 59).error(), ReserveError::AlreadyReserved);
  table.discard(id);  // reserved: stays
  EXPECT_EQ(table.snapshot(id, *r1), *cap);
  EXPECT_FALSE(table.snapshot(id, *r1 + 1).has_value());

  // A wrong reservation number is refused without disturbing the real one, which the snapshot
  // still finds.
  EXPECT_EQ(table.claim(id, 5, *r1 + 1).error(), ClaimError::ReservationMismatch);
  EXPECT_TRUE(table.snapshot(id, *r1).has_value());
  table.release(id, *r1 + 1);  // not this capability's reservation: nothing
  EXPECT_TRUE(table.snapshot(id, *r1).has_value());
  table.release(id, *r1);
  EXPECT_FALSE(table.snapshot(id, *r1).has_value());
  auto r2 = table.reserve(id, edge, kT + 1);
  ASSERT_TRUE(r2.has_value());
  // Numbers grow, so whoever still has the number of the released reservation cannot act on the
  // new one.
  EXPECT_GT(*r2, *r1);

  // Claimed after its reserve-by time: a reservation taken in time holds.
  auto claimed = table.claim(id, 77, *r2);
  // claim takes no time argument, only the reservation. After it the capability is spent: claiming
  // and reserving answer AlreadyClaimed, and a snapshot finds nothing even with the right number.
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, *cap);
  EXPECT_EQ(table.claim(id, 78, *r2).error(), ClaimError::AlreadyClaimed);
  EXPECT_EQ(table.reserve(id, edge, kT + 1).error(), ReserveError::AlreadyClaimed);
  EXPECT_FALSE(table.snapshot(id, *r2).has_value());
  EXPECT_EQ(table.claim(std::string(64, '1'), 1, *r2).error(), ClaimError::NotFound);

  auto free_cap = table.mint(grant_of(AccessMode::Control, 3600), kHost, AccessMode::View, 1, kT, 60);
  table.discard(free_cap->capability_id);
  EXPECT_EQ(table.reserve(free_cap->capability_id, edge, kT).error(), ReserveError::NotFoundOrExpired);
  // The claimed capability stays in the table and is the one counted; the discarded one is gone.
  EXPECT_EQ(table.clear(), 1U);
}

}  // namespace
}  // namespace tavric_host::authz
