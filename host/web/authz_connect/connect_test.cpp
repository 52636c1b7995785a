#include "host/web/authz_connect/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/web/authz/testing/memory_grant_store.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "tavric-saas-rpc/names.h"

namespace tavric_host::authz_connect {
namespace {

namespace rt = platform::runtime;
using authz::AccessMode;
using authz::GrantId;
using authz::GrantRecord;
using authz::PendingCapability;
using ::testing::MatchesRegex;

constexpr std::uint64_t kNow = 1'800'000'000;
// NOLINTNEXTLINE(cert-err58-cpp): a test constant; a throw here ends the test binary, as it should
const std::string kNode = "host-node-1";

struct Viewer {
  platform::crypto::EcdsaP256PrivateKey key = *platform::crypto::EcdsaP256PrivateKey::generate();
  PopJwk jwk() const {
    auto point = *key.public_key().uncompressed();
    return PopJwk{platform::crypto::base64url_encode(platform::crypto::ByteView(point.data() + 1, 32)),
                  platform::crypto::base64url_encode(platform::crypto::ByteView(point.data() + 33, 32))};
  }
  std::vector<std::uint8_t> sign(const PendingCapability& cap, std::string_view host) const {
    auto sig = *key.sign(tavric_saas_rpc::pop_transcript(cap.capability_id, cap.challenge, host, cap.attempt_id));
    return {sig.begin(), sig.end()};
  }
};

GrantRecord grant_for(const Viewer& viewer, AccessMode ceiling = AccessMode::Control) {
  return *GrantRecord::create(*GrantId::from_hex("0123456789abcdef0123456789abcdef"), "velid", "https://iss", "sub",
                              "edge-s", ceiling, true, true, viewer.jwk().thumbprint(), kNow, kNow + 3600, kNow + 3600,
                              1);
}

TEST(PopJwkTest, ThumbprintIsRfc7638) {
  const PopJwk key{"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"};
  // The value python3 hashlib and base64 give for the same canonical text.
  EXPECT_EQ(key.thumbprint(), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
  const Viewer viewer;
  const PopJwk jwk = viewer.jwk();
  EXPECT_THAT(jwk.thumbprint(), MatchesRegex("[A-Za-z0-9_-]{43}"));
  PopJwk changed = jwk;
  changed.x[5] = changed.x[5] == 'A' ? 'B' : 'A';
  EXPECT_NE(changed.thumbprint(), jwk.thumbprint());
  EXPECT_NE((PopJwk{jwk.y, jwk.x}).thumbprint(), jwk.thumbprint());
}

// A key whose x uses a character of the URL alphabet ('-' or '_'), so that
// writing it in the standard alphabet really changes it (a quarter of keys have
// neither).
Viewer url_alphabet_viewer() {
  for (;;) {
    Viewer viewer;
    if (viewer.jwk().x.find_first_of("-_") != std::string::npos) return viewer;
  }
}

TEST(VerifyPopTest, OnlyTheBoundKeyOverThisTranscriptPasses) {
  const Viewer viewer = url_alphabet_viewer();
  const Viewer other;
  authz::CapabilityTable table;
  const GrantRecord grant = grant_for(viewer);
  const PendingCapability cap = *table.mint(grant, authz::EdgeId{kNode}, AccessMode::Control, 7, kNow, 60);
  const std::string thumb = *cap.pop_key_thumbprint;
  const auto good = viewer.sign(cap, kNode);
  ASSERT_TRUE(verify_pop(viewer.jwk(), good, thumb, cap).has_value());

  auto der = [&] {
    std::array<std::uint8_t, 64> raw{};
    std::copy(good.begin(), good.end(), raw.begin());
    // r and s as DER INTEGERs, each padded with a zero byte when its top bit is set.
    std::vector<std::uint8_t> body;
    for (int half = 0; half < 2; ++half) {
      const std::ptrdiff_t at = std::ptrdiff_t{32} * half;
      std::vector<std::uint8_t> v(raw.begin() + at, raw.begin() + at + 32);
      while (v.size() > 1 && v[0] == 0 && v[1] < 0x80) v.erase(v.begin());
      if (v[0] >= 0x80) v.insert(v.begin(), 0);
      body.push_back(0x02);
      body.push_back(static_cast<std::uint8_t>(v.size()));
      body.insert(body.end(), v.begin(), v.end());
    }
    body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
    return body;
  }();
  auto with_attempt = cap;
  with_attempt.attempt_id += 1;
  auto with_challenge = cap;
  with_challenge.challenge[0] ^= 1;
  const PopJwk jwk = viewer.jwk();
  auto x_bytes = *platform::crypto::base64url_decode(jwk.x);
  const PopJwk padded{jwk.x + "=", jwk.y};
  std::string std_alphabet = platform::crypto::base64_encode(x_bytes);
  std_alphabet.erase(std_alphabet.find('='));
  const PopJwk standard{std_alphabet, jwk.y};
  const PopJwk short_x{platform::crypto::base64url_encode(platform::crypto::ByteView(x_bytes.data() + 1, 31)), jwk.y};
  auto long_bytes = x_bytes;
  long_bytes.insert(long_bytes.begin(), 0);
  const PopJwk long_x{platform::crypto::base64url_encode(long_bytes), jwk.y};

  struct Case {
    const char* name;
    PopJwk key;
    std::vector<std::uint8_t> signature;
    std::string thumbprint;  // empty: the key's own (so only the check under test can fail)
    PendingCapability capability;
  };
  const Case cases[] = {
      {"changed attempt id", jwk, good, thumb, with_attempt},
      {"changed challenge", jwk, good, thumb, with_challenge},
      {"signed for another host", jwk, viewer.sign(cap, "host-node-2"), thumb, cap},
      {"DER signature", jwk, der, thumb, cap},
      {"another key", other.jwk(), other.sign(cap, kNode), thumb, cap},
      {"another key under its own thumbprint", other.jwk(), viewer.sign(cap, kNode), "", cap},
      {"padded x", padded, good, "", cap},
      {"x in the standard alphabet", standard, good, "", cap},
      {"31-byte x", short_x, good, "", cap},
      {"33-byte x", long_x, good, "", cap},
      {"truncated signature", jwk, std::vector<std::uint8_t>(good.begin(), good.end() - 1), thumb, cap},
  };
  for (const auto& c : cases) {
    const std::string expected = c.thumbprint.empty() ? c.key.thumbprint() : c.thumbprint;
    auto result = verify_pop(c.key, c.signature, expected, c.capability);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().error, ConnectError::PopVerifyFailed) << c.name;
  }
}

class ClaimTest : public ::testing::Test {
 protected:
  ClaimTest() {
    run([&]() -> rt::Task<void> { EXPECT_TRUE((co_await store_.put(grant_)).has_value()); });
    cap_ = *mint_checked_grant(table_, grant_, kNode, true, 11, kNow);
    reservation_ = *table_.reserve(cap_.capability_id, authz::EdgeId{"edge-a"}, kNow);
  }
  template <typename F>
  void run(F body) {
    runtime_.block_on(body());
  }
  std::expected<ClaimedAuthorization, ConnectFailure> claim(std::optional<PopClaim> pop, bool allow_non_pop = false,
                                                            std::optional<authz::ReservationId> reservation = {}) {
    return runtime_.block_on(claim_capability(store_, table_, cap_.capability_id, reservation.value_or(reservation_),
                                              std::move(pop), allow_non_pop, 42, 3, kNow + 5));
  }
  PopClaim good_claim() const { return PopClaim{viewer_.jwk(), viewer_.sign(cap_, kNode)}; }

  rt::Runtime runtime_ = rt::Runtime::current_thread();
  Viewer viewer_;
  GrantRecord grant_ = grant_for(viewer_);
  authz::testing::MemoryGrantStore store_;
  authz::CapabilityTable table_;
  PendingCapability cap_;
  authz::ReservationId reservation_ = 0;
};

TEST_F(ClaimTest, ClaimTable) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("trace").value());
  PopClaim bad = good_claim();
  bad.signature[3] ^= 1;
  EXPECT_EQ(claim(std::nullopt).error().error, ConnectError::NonPopDenied);
  EXPECT_EQ(claim(std::nullopt, true).error().error, ConnectError::PopRequiredForCapability);
  EXPECT_EQ(claim(bad).error().error, ConnectError::PopVerifyFailed);
  EXPECT_EQ(claim(good_claim(), false, reservation_ + 1).error().error, ConnectError::CapabilityNotFoundOrExpired);
  // A failed proof leaves the reservation: the viewer may try again.
  auto claimed = claim(good_claim());
  ASSERT_TRUE(claimed.has_value()) << claimed.error().debug();
  EXPECT_EQ(claimed->grant, grant_);
  EXPECT_EQ(claimed->capability, cap_);
  EXPECT_EQ(claimed->session_id, 42U);
  EXPECT_EQ(claimed->claimed_at_unix, kNow + 5);
  EXPECT_EQ(claimed->epoch, 3U);
  // Claimed: the reservation is gone, so the snapshot finds nothing.
  EXPECT_EQ(claim(good_claim()).error().error, ConnectError::CapabilityNotFoundOrExpired);

  const auto principal = principal_from_claim(*claimed);
  EXPECT_EQ(principal.session_id, 42U);
  EXPECT_EQ(principal.grant_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(principal.grant_digest, authz::hex(grant_.security_digest()));
  EXPECT_EQ(principal.edge, kNode);
  EXPECT_EQ(principal.issued_mode, AccessMode::Control);
  EXPECT_EQ(principal.requested_mode, AccessMode::Control);
  EXPECT_EQ(principal.grant_expiry_unix, grant_.absolute_expiry_unix);
  EXPECT_EQ(principal.claimed_at_unix, kNow + 5);
  EXPECT_EQ(principal.issuer, "https://iss");
  EXPECT_TRUE(principal.audio_receive_allowed);

  // Neither the signatures, the challenge nor the capability id reach the logs.
  const PopClaim good = good_claim();
  const std::string secrets[] = {platform::crypto::base64url_encode(good.signature), authz::hex(good.signature),
                                 platform::crypto::base64url_encode(bad.signature), authz::hex(cap_.challenge),
                                 cap_.capability_id};
  for (const auto& line : log->lines()) {
    for (const auto& secret : secrets) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret))) << line;
  }
  platform::log::testing::reset_global();
}

TEST_F(ClaimTest, TheGrantMustStillStandUnchanged) {
  struct Case {
    const char* name;
    void (*edit)(authz::testing::MemoryGrantStore&, GrantRecord&);
    ConnectFailure failure;
  };
  const Case cases[] = {
      {"ceiling dropped",
       [](authz::testing::MemoryGrantStore&, GrantRecord& g) { g.mode_ceiling = AccessMode::View; },
       {ConnectError::GrantChanged, {}}},
      {"renewed",
       [](authz::testing::MemoryGrantStore&, GrantRecord& g) { g.absolute_expiry_unix += 1; },
       {ConnectError::GrantChanged, {}}},
      {"revoked",
       [](authz::testing::MemoryGrantStore& s, GrantRecord&) { s.fail_with = "revoke"; },
       {ConnectError::GrantRevoked, {}}},
      {"store down",
       [](authz::testing::MemoryGrantStore& s, GrantRecord&) { s.fail_with = "the store is down"; },
       {ConnectError::GrantStore, "the store is down"}},
      {"expired",
       [](authz::testing::MemoryGrantStore&, GrantRecord& g) { g.absolute_expiry_unix = kNow + 5; },
       {ConnectError::GrantExpired, {}}},
  };
  for (const auto& c : cases) {
    ClaimTest::TearDown();
    store_ = authz::testing::MemoryGrantStore();
    GrantRecord changed = grant_;
    c.edit(store_, changed);
    if (store_.fail_with == "revoke") {
      store_.fail_with.reset();
      run([&]() -> rt::Task<void> {
        (void)co_await store_.put(grant_);
        (void)co_await store_.revoke(grant_.grant_id);
      });
    } else if (!store_.fail_with) {
      run([&]() -> rt::Task<void> { EXPECT_TRUE((co_await store_.put(changed)).has_value()); });
    }
    auto result = claim(good_claim());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.failure) << c.name << ": " << result.error().debug();
  }
  // None of them consumed the capability.
  store_ = authz::testing::MemoryGrantStore();
  run([&]() -> rt::Task<void> { (void)co_await store_.put(grant_); });
  EXPECT_TRUE(claim(good_claim()).has_value());
}

TEST_F(ClaimTest, AClaimedCapabilityIsClaimedOnce) {
  auto second = *table_.mint(grant_, authz::EdgeId{kNode}, AccessMode::View, 12, kNow, 60);
  auto r = *table_.reserve(second.capability_id, authz::EdgeId{"edge-a"}, kNow);
  PopClaim pop{viewer_.jwk(), viewer_.sign(second, kNode)};
  auto first = runtime_.block_on(claim_capability(store_, table_, second.capability_id, r, pop, false, 1, 1, kNow));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->capability.issued_mode, AccessMode::View);
  // Reserved again under a new id after the claim: the table says AlreadyClaimed.
  EXPECT_EQ(table_.reserve(second.capability_id, authz::EdgeId{"edge-a"}, kNow).error(),
            authz::ReserveError::AlreadyClaimed);
  EXPECT_EQ(table_.claim(second.capability_id, 2, r).error(), authz::ClaimError::AlreadyClaimed);
}

bool always(std::string_view, std::string_view, std::optional<std::uint64_t>, std::uint64_t) { return true; }
bool never(std::string_view, std::string_view, std::optional<std::uint64_t>, std::uint64_t) { return false; }

TEST(PrepareTest, ChecksInOrder) {
  authz::IdentityTable identities;
  auto begun = *identities.begin(kNode, "edge-s", "thumb", AccessMode::Control, kNow, 300);
  ASSERT_TRUE(identities.verify_nonce(begun.txn_id, begun.nonce, {"velid", "https://iss", "sub", "a@b", kNow}, kNow));
  const EdgeRequest good{"edge-s", "velid", "sub", kNow + 100};
  struct Case {
    const char* name;
    std::string txn, node;
    EdgeRequest request;
    bool passkey;
    std::optional<ConnectError> error;
  };
  const Case cases[] = {
      {"unknown transaction", std::string(32, '0'), kNode, good, true, ConnectError::TransactionNotConsumable},
      {"other host first", begun.txn_id, "host-node-2", EdgeRequest{"x", "y", "z", 0}, true,
       ConnectError::HostMismatch},
      {"edge session", begun.txn_id, kNode, EdgeRequest{"x", "y", "z", 0}, true, ConnectError::EdgeSessionMismatch},
      {"provider", begun.txn_id, kNode, EdgeRequest{"edge-s", "google", "z", 0}, true, ConnectError::ProviderMismatch},
      {"subject", begun.txn_id, kNode, EdgeRequest{"edge-s", "velid", "z", 0}, true, ConnectError::SubjectMismatch},
      {"session expired", begun.txn_id, kNode, EdgeRequest{"edge-s", "velid", "sub", kNow}, true,
       ConnectError::SessionExpired},
      {"passkey", begun.txn_id, kNode, good, false, ConnectError::PasskeyRequired},
      {"prepared", begun.txn_id, kNode, good, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_authorization(identities, c.txn, c.node, c.request, true, kNow, c.passkey ? always : never);
    if (c.error) {
      ASSERT_FALSE(prepared.has_value()) << c.name;
      EXPECT_EQ(prepared.error().error, *c.error) << c.name;
    } else {
      ASSERT_TRUE(prepared.has_value()) << c.name;
      EXPECT_EQ(prepared->consent_context(), (ConsentContext{"velid", "sub", "a@b", AccessMode::Control, false}));
      EXPECT_EQ(prepared->session_exp_unix, kNow + 100);
    }
  }
  // Nothing consumed the transaction.
  EXPECT_TRUE(identities.peek_verified(begun.txn_id, kNow).has_value());
}

TEST(StandingGrantTest, ChecksInOrder) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  const Viewer viewer;
  const GrantRecord grant = grant_for(viewer);
  authz::testing::MemoryGrantStore store;
  runtime.block_on([&]() -> rt::Task<void> { (void)co_await store.put(grant); }());
  const EdgeRequest good{"edge-s", "velid", "sub", kNow + 100};
  struct Case {
    const char* name;
    GrantId id;
    EdgeRequest request;
    std::uint64_t now;
    bool passkey;
    std::optional<ConnectError> error;
  };
  const GrantId missing = *GrantId::from_hex(std::string(32, 'f'));
  const Case cases[] = {
      {"missing", missing, good, kNow, true, ConnectError::GrantNotFound},
      {"expired first", grant.grant_id, EdgeRequest{}, kNow + 3600, true, ConnectError::GrantExpired},
      {"edge session", grant.grant_id, EdgeRequest{"x", "velid", "sub", kNow + 100}, kNow, true,
       ConnectError::EdgeSessionMismatch},
      {"provider", grant.grant_id, EdgeRequest{"edge-s", "google", "sub", kNow + 100}, kNow, true,
       ConnectError::ProviderMismatch},
      {"subject", grant.grant_id, EdgeRequest{"edge-s", "velid", "x", kNow + 100}, kNow, true,
       ConnectError::SubjectMismatch},
      {"session", grant.grant_id, EdgeRequest{"edge-s", "velid", "sub", kNow}, kNow, true,
       ConnectError::SessionExpired},
      {"passkey", grant.grant_id, good, kNow, false, ConnectError::PasskeyRequired},
      {"standing", grant.grant_id, good, kNow, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = runtime.block_on(checked_connect_grant(store, c.id, c.request, c.now, c.passkey ? always : never));
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().error, *c.error) << c.name;
    } else {
      EXPECT_EQ(*result, grant) << c.name;
    }
  }
  store.fail_with = "down";
  EXPECT_EQ(runtime.block_on(checked_connect_grant(store, grant.grant_id, good, kNow, always)).error(),
            (ConnectFailure{ConnectError::GrantStore, "down"}));
}

TEST(CommitTest, WritesAGrantOrGivesUpAfterEightTakenIds) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  authz::testing::MemoryGrantStore store;
  authz::CapabilityTable table;
  authz::OsRng rng;
  authz::VerifiedIdentity identity{kNow - 10, kNode,   "edge-s",           "velid", "https://iss", "sub",
                                   "a@b",     "thumb", AccessMode::Control};
  PreparedAuthorization prepared{identity, "txn", kNow + 900, true};
  struct Case {
    GrantDecision decision;
    AccessMode ceiling;
  };
  for (auto c :
       {Case{{AccessMode::Control, true}, AccessMode::Control}, Case{{AccessMode::View, false}, AccessMode::View}}) {
    store.refuse_new = 7;  // seven taken ids, then a free one
    auto cap = runtime.block_on(commit_authorization(store, table, rng, prepared, c.decision, kNode, 5, kNow));
    ASSERT_TRUE(cap.has_value()) << cap.error().debug();
    auto stored = runtime.block_on(store.get(cap->grant_id));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->mode_ceiling, c.ceiling);
    EXPECT_EQ((*stored)->audio_receive_allowed, c.decision.audio);
    EXPECT_EQ((*stored)->absolute_expiry_unix, kNow + 900);
    EXPECT_EQ((*stored)->passkey_verified_at_unix, kNow - 10);
    EXPECT_EQ(cap->grant_digest, (*stored)->security_digest());
    EXPECT_EQ(cap->edge.id, kNode);
  }
  EXPECT_EQ(table.clear(), 2U);  // the refused attempts left no capability behind
  store.refuse_new = 8;
  EXPECT_EQ(
      runtime.block_on(commit_authorization(store, table, rng, prepared, {AccessMode::View, false}, kNode, 5, kNow))
          .error()
          .error,
      ConnectError::GrantIdCollision);
  EXPECT_EQ(table.clear(), 0U);
  store.fail_with = "down";
  EXPECT_EQ(
      runtime.block_on(commit_authorization(store, table, rng, prepared, {AccessMode::View, false}, kNode, 5, kNow))
          .error(),
      (ConnectFailure{ConnectError::GrantStore, "down"}));
  EXPECT_EQ(table.clear(), 0U);
}

}  // namespace
}  // namespace tavric_host::authz_connect
