// A remote viewer's world for tests, on a virtual-time runtime: a loopback
// HTTPS issuer whose tokens the real verifier checks, an in-memory grant
// store, an owner who answers from a script, a P-256 viewer key and an
// authorisation state whose clocks follow the runtime's.
//
//   RemoteWorld world;                                  // make one per test
//   auto cap = world.run(world.signed_in("velid"));     // begin, establish, authorize_and_mint
//   auto handle = world.run(world.admit(*cap));         // reserve, prove possession, admit
//   world.runtime.advance(10s);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/web/authz/testing/memory_grant_store.h"
#include "host/web/authz_oidc/testing/loopback_issuer.h"
#include "host/web/authz_state/authz_state.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tavric-saas-rpc/names.h"

namespace tavric_host::authz_state::testing {

namespace rt = platform::runtime;

// The virtual wall clock starts here, so times in tokens and requests are the same on each run.
inline constexpr std::uint64_t kStartUnix = 1'800'000'000;
// Used both as the state's node id and as the default host in a signed claim; the two must agree
// for the signed transcript to name this node.
inline constexpr const char* kNode = "host-node-1";

// Wall-clock seconds that move with the runtime's (virtual) clock.
class RuntimeWall final : public authz_oidc::WallClock {
 public:
  // The origin is taken at construction, so the wall clock starts exactly at kStartUnix whatever
  // the runtime's clock reads then. The runtime is held by reference and must outlive this object.
  explicit RuntimeWall(rt::Runtime& runtime) : runtime_(runtime), origin_(runtime.handle().now()) {}
  // Whole seconds, rounded down: after 1'999 ms of virtual time this gives 1'800'000'001.
  std::uint64_t now_unix() override { return now_unix_ms() / 1000; }
  std::uint64_t now_unix_ms() override { return kStartUnix * 1000 + elapsed_ms(); }
  // Virtual milliseconds since construction. The wall clock here and the monotonic clock in
  // make_state both add this value to a fixed base, so they advance together.
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.handle().now() - origin_).count());
  }

 private:
  rt::Runtime& runtime_;
  rt::Instant origin_;
};

// The owner: answers `answer` after `prompt` of (virtual) time.
class ScriptedOwner final : public authz_consent::ConsentProvider {
 public:
  // Approves with control and audio unless a test changes it. It is read after the prompt delay,
  // so a change made while a decision is pending still takes effect.
  authz_consent::ConsentDecision answer{.approved = true, .mode = authz::AccessMode::Control, .audio = true};
  std::chrono::seconds prompt{0};
  int asked = 0;
  int remembered = 0;
  std::optional<authz_connect::ConsentContext> last;

  // Counts the question and keeps its context before any waiting, so a test can see that the owner
  // was asked while the answer is still outstanding. With a prompt of zero it answers without
  // suspending; otherwise the runtime's clock has to move past the delay.
  rt::Task<authz_consent::ConsentDecision> decide(authz_connect::ConsentContext context, consent::RunToken) override {
    ++asked;
    last = context;
    if (prompt.count() > 0) co_await rt::sleep(prompt);
    co_return answer;
  }
  // Counts the call and stores nothing, so a test can tell a remembered approval from one that was
  // merely given.
  void remember_committed_access(const authz_connect::ConsentContext&, const authz_consent::ConsentDecision&) override {
    ++remembered;
  }
};

// The key pair that stands for one viewer. The thumbprint given when a transaction begins and the
// signature given at admission must come from the same key, so a second ViewerKey can play another
// viewer. A failed generation is not handled: the result is dereferenced directly.
struct ViewerKey {
  platform::crypto::EcdsaP256PrivateKey key = *platform::crypto::EcdsaP256PrivateKey::generate();
  // An uncompressed P-256 point is 65 bytes: one format byte, then X and Y of 32 bytes each. X
  // therefore starts at offset 1 and Y at offset 33.
  authz_connect::PopJwk jwk() const {
    auto point = *key.public_key().uncompressed();
    return {platform::crypto::base64url_encode(platform::crypto::ByteView(point.data() + 1, 32)),
            platform::crypto::base64url_encode(platform::crypto::ByteView(point.data() + 33, 32))};
  }
  // Signs the transcript of capability id, challenge, host and attempt id. Passing another host,
  // or a capability with one of these fields altered, yields a well-formed claim whose signature
  // covers different data.
  authz_connect::PopClaim claim(const authz::PendingCapability& cap, std::string_view host = kNode) const {
    auto sig = *key.sign(tavric_saas_rpc::pop_transcript(cap.capability_id, cap.challenge, host, cap.attempt_id));
    return {jwk(), {sig.begin(), sig.end()}};
  }
};

// One issuer per test program: making its keys takes a moment.
// Stopped at exit, so no server outlives the test program.
inline authz_oidc::testing::LoopbackIssuer& shared_issuer() {
  static authz_oidc::testing::LoopbackIssuer issuer;
  // The comma expression publishes key k1 once, during the first call, and after the issuer above
  // has been built. The key name must match the kid in the header that token() signs with.
  static const bool published = (issuer.publish_keys({"k1"}), true);
  (void)published;
  return issuer;
}

// Member order matters here: each initialiser uses members declared above it, from the runtime up
// to the state. The state's revoke callback also captures this object's address, so a world must
// stay where it was built for as long as its state can call back.
struct RemoteWorld {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  authz_oidc::testing::LoopbackIssuer& issuer = shared_issuer();
  std::shared_ptr<RuntimeWall> wall = std::make_shared<RuntimeWall>(runtime);
  std::shared_ptr<authz::testing::MemoryGrantStore> store = std::make_shared<authz::testing::MemoryGrantStore>();
  std::shared_ptr<ScriptedOwner> owner = std::make_shared<ScriptedOwner>();
  std::shared_ptr<authz_oidc::HttpJwksSource> http =
      std::make_shared<authz_oidc::HttpJwksSource>(authz_oidc::HttpOptions{.ca_file = issuer.ca_file()});
  // Runs at once during construction and needs http and issuer ready. The client ids must match
  // the audiences that token() writes: host-client for velid, g-client for google.
  std::shared_ptr<authz_oidc::EdgePolicy> edge = [this] {
    auto policy = std::make_shared<authz_oidc::EdgePolicy>(
        http, authz_oidc::Issuers{issuer.google_issuer(), issuer.velid_issuer()});
    policy->set_policies(std::vector<authz_oidc::ProviderPolicy>{{"host-client", {}, authz_oidc::Provider::Velid},
                                                                 {"g-client", {}, authz_oidc::Provider::Google}});
    return policy;
  }();
  std::shared_ptr<authz_oidc::OidcVerifier> verifier = std::make_shared<authz_oidc::OidcVerifier>(
      authz_oidc::OidcOptions{edge, http, std::make_shared<authz_oidc::SystemMono>(), {}});
  // Provider and subject pairs passed to the revoke callback, joined by a colon: "velid" and
  // "user-1" are recorded as "velid:user-1".
  std::vector<std::string> acl_revoked;
  std::shared_ptr<AuthzState> state = make_state();
  ViewerKey viewer;
  std::vector<std::string> secrets;  // every token, nonce, capability, challenge and signature handed out

  // Can be called again for a second state over the same store, owner, verifier and clock, which
  // then finds the grants the first one stored. The monotonic clock starts at 5'000 ms and the
  // wall clock at 1'800'000'000'000 ms, so mixing the two up gives wildly different values.
  std::shared_ptr<AuthzState> make_state() {
    return AuthzState::create(
        {.store = store,
         .verifier = verifier,
         .node_id = kNode,
         .consent = owner,
         .wall = wall,
         .clocks = {.mono_ms = [w = wall] { return 5'000 + w->elapsed_ms(); },
                    .wall_ms = [w = wall] { return w->now_unix_ms(); }},
         .rng = std::make_shared<authz::OsRng>(),
         .links = nullptr,
         .passkey_minutes = {},
         .acl_revoke = [this](std::string_view p, std::string_view s) -> std::expected<void, std::string> {
           acl_revoked.push_back(std::string(p) + ":" + std::string(s));
           return {};
         }});
  }

  // Drives the task to its end on the virtual-time runtime and returns its result.
  template <typename T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Builds a signed RS256 token that is valid for 300 s of virtual time from now. Issuer and
  // audience follow the provider, and any provider other than "velid" is treated as google. The
  // nonce has to be the one the transaction was begun with.
  std::string token(const std::string& provider, const std::string& nonce, const std::string& subject) const {
    const auto now = static_cast<std::int64_t>(wall->now_unix());
    const bool velid = provider == "velid";
    nlohmann::json claims{{"iss", velid ? issuer.velid_issuer() : issuer.google_issuer()},
                          {"sub", subject},
                          {"aud", velid ? "host-client" : "g-client"},
                          {"exp", now + 300},
                          {"iat", now},
                          {"nonce", nonce},
                          {"email", subject + "@example.com"},
                          {"email_verified", true}};
    if (velid) {  // a passkey sign-in 20 s ago
      claims["acr"] = "phr";
      claims["auth_time"] = now - 20;
      claims["velid_auth"] = {{"uv", true}};
    }
    return issuer.sign("k1", R"({"alg":"RS256","typ":"JWT","kid":"k1"})", claims.dump());
  }

  // The session id matches the one signed_in_txn begins with, and attempt 77 matches the number
  // signed_in passes beside the request. A test that wants a mismatch can change one field of the
  // result. The session ends 86'400 s, one day, after the current virtual time by default.
  tavric_saas_rpc::AuthorizeAndMintReq request(const std::string& txn, const std::string& provider,
                                               const std::string& subject, std::uint64_t session_secs = 86'400) const {
    tavric_saas_rpc::AuthorizeAndMintReq req;
    req.txn_id = txn;
    req.edge_session_id = "edge-session-1";
    req.provider = provider;
    req.subject = subject;
    req.session_exp_unix = wall->now_unix() + session_secs;
    req.requested_mode = 1;
    req.attempt_id = 77;
    return req;
  }

  // begin_identity and establish_identity: the transaction id.
  rt::Task<std::expected<BegunTransaction, AuthzError>> signed_in_txn(
      std::string provider, std::string subject = "user-1", authz::AccessMode mode = authz::AccessMode::Control) {
    // Ties the transaction to the viewer key's thumbprint, which the claim in admit later has to
    // match.
    auto begun = co_await state->begin_identity("edge-session-1", viewer.jwk().thumbprint(), mode);
    if (!begun) co_return begun;
    // The token can be made only now, because it must carry the nonce that begin_identity
    // returned.
    const std::string jwt = token(provider, begun->nonce, subject);
    // Recorded before the token is presented, so a refused sign-in leaves its secrets on the list
    // too.
    secrets.push_back(jwt);
    secrets.push_back(begun->nonce);
    auto established = co_await state->establish_identity(begun->txn_id, provider, jwt);
    if (!established) co_return std::unexpected(established.error());
    co_return begun;
  }

  // Carries a viewer from sign-in to a pending capability. A failure at an earlier step is
  // returned as it is and the later steps do not run; capability id and challenge are recorded
  // only when minting succeeds.
  rt::Task<std::expected<authz::PendingCapability, AuthzError>> signed_in(std::string provider,
                                                                          std::string subject = "user-1") {
    auto begun = co_await signed_in_txn(provider, subject);
    if (!begun) co_return std::unexpected(begun.error());
    auto cap =
        co_await state->authorize_and_mint(begun->txn_id, request(begun->txn_id, provider, subject), true, false, 77);
    if (cap) {
      secrets.push_back(cap->capability_id);
      secrets.push_back(authz::hex(cap->challenge));
    }
    co_return cap;
  }

  rt::Task<std::expected<authz::SessionHandle, AuthzError>> admit(authz::PendingCapability cap) {
    authz::EdgeId direct;  // named: g++ 12 mishandles a braced temporary across co_await
    direct.id = "__direct-wt__";
    // The reservation comes first, because claim_and_admit takes it together with the proof.
    auto reservation = co_await state->reserve_quarantine(cap.capability_id, std::move(direct));
    if (!reservation) co_return std::unexpected(reservation.error());
    auto claim = viewer.claim(cap);
    // The signature is kept in both Base64url and hex, so a search for leaked secrets can find
    // either form. This must happen before the claim is moved away below.
    secrets.push_back(platform::crypto::base64url_encode(claim.signature));
    secrets.push_back(authz::hex(claim.signature));
    co_return co_await state->claim_and_admit(*reservation, std::move(claim));
  }
};

}  // namespace tavric_host::authz_state::testing
