/*
 * Runs the verifier, the policy holder and the key download against a loopback issuer, with the
 * time of day fixed and the monotonic clock moved by hand. A test shapes claims, has the issuer
 * sign them and passes the token through the fixture's `verify`, then checks the error kind and
 * often how many requests the issuer saw. The issuer and its request list are shared by the suite,
 * while clock, policy, key source and verifier are new for each test. The fixture therefore
 * publishes the keys again and notes the request count before a test body starts. Some tests call
 * the download, the policy rules or one refresh pass directly, without a token.
 */
#include "host/web/authz_oidc/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "host/web/authz_oidc/testing/loopback_issuer.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::authz_oidc {
namespace {

namespace rt = platform::runtime;
using Kind = OidcErrorKind;
using nlohmann::json;
using ::testing::HasSubstr;

// The wall time passed to each verification. The signed twin is for claim values, so that sums
// such as `kNowS - 601` stay in signed arithmetic like the JSON numbers they become.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::int64_t kNowS = static_cast<std::int64_t>(kNow);

// Stands still until `advance` is called, so a hold-off can be tested one millisecond short of its
// limit and then exactly on it; time spent in a request adds nothing.
class HandMono final : public MonoClock {
 public:
  std::uint64_t now_ms() override { return ms.load(); }
  void advance(std::uint64_t by) { ms += by; }
  std::atomic<std::uint64_t> ms{1'000'000};
};

// One loopback issuer for the suite: making its keys takes a moment.
class OidcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { issuer_ = new testing::LoopbackIssuer(); }
  // Runs after the suite's last test, so no fixture still uses the raw pointer when the issuer is
  // deleted.
  static void TearDownTestSuite() {
    delete issuer_;
    issuer_ = nullptr;
  }

  OidcTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The filter admits trace level, so the leak test sees what the code logs at the lowest level
    // too. The receiver is global and the destructor has to take it out again, or it would stay in
    // place for later tests.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("trace").value());
    // Undoes what an earlier test left on the shared issuer: a changed key set or an error answer.
    // `AFailedFetchHoldsOffFiveSeconds` relies on the same call to clear a 500 from the discovery
    // path.
    issuer_->publish_keys({"k1"});
    issuers_ = Issuers{issuer_->google_issuer(), issuer_->velid_issuer()};
    http_ = std::make_shared<HttpJwksSource>(HttpOptions{.ca_file = issuer_->ca_file()});
    edge_ = std::make_shared<EdgePolicy>(http_, issuers_);
    // Set by hand, with no policy download. It also lets both providers stand side by side, which
    // `provider_policies` would not: given both issuers it keeps velid alone.
    edge_->set_policies(
        std::vector<ProviderPolicy>{{"host-client", {}, Provider::Velid}, {"g-client", {}, Provider::Google}});
    // The options are filled by position, so their order must match the fields of `OidcOptions`.
    // `mono_` already exists here, as its member initializer ran before this body.
    verifier_ = std::make_shared<OidcVerifier>(OidcOptions{edge_, http_, mono_, [] { return std::uint64_t{5}; }});
    // Taken last, so `new_requests` leaves out whatever earlier tests sent to the shared issuer.
    base_requests_ = issuer_->requests().size();
  }
  ~OidcTest() override { platform::log::testing::reset_global(); }

  // A claim set that passes every check for velid: `aud` matches the client id in the fixture's
  // policy, `iat` is the present second and `exp` is 300 s ahead. Tests change one claim at a
  // time, so a refusal can be put down to that claim.
  json claims(const std::string& issuer) const {
    return json{{"iss", issuer}, {"sub", "user-1"},           {"aud", "host-client"},     {"exp", kNowS + 300},
                {"iat", kNowS},  {"nonce", "pk1.300.abcdef"}, {"email", "a@example.com"}, {"email_verified", true}};
  }
  // `kid` picks the signing key and is also written in the header, so a token can name a key the
  // issuer has not published yet. `alg` reaches `sign` only inside the header text.
  std::string token(const json& body, const std::string& kid = "k1", const std::string& alg = "RS256") const {
    json header{{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
    return issuer_->sign(kid, header.dump(), body.dump());
  }
  // Keeps each token, refused ones included, so that the log test can look for pieces of them
  // later. Blocks until the coroutine is done, so calls within a test never overlap.
  std::expected<VerifiedClaims, OidcError> verify(const std::string& provider, const std::string& jwt) {
    tokens_.push_back(jwt);
    return runtime_.block_on(verifier_->verify(provider, jwt, kNow));
  }
  std::size_t new_requests() const { return issuer_->requests().size() - base_requests_; }

  static testing::LoopbackIssuer* issuer_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  Issuers issuers_;
  std::shared_ptr<HttpJwksSource> http_;
  std::shared_ptr<EdgePolicy> edge_;
  std::shared_ptr<HandMono> mono_ = std::make_shared<HandMono>();
  std::shared_ptr<OidcVerifier> verifier_;
  std::size_t base_requests_ = 0;
  std::vector<std::string> tokens_;
  rt::Runtime runtime_ = rt::Runtime::current_thread();
};

testing::LoopbackIssuer* OidcTest::issuer_ = nullptr;

// Each row edits a fresh copy of the valid claims. The first failing expectation on `has_value`
// stops the test, because reading the value or the error of the wrong alternative would be
// undefined.
TEST_F(OidcTest, TokenChecksTable) {
  const std::string iss = issuer_->velid_issuer();
  struct Case {
    const char* name;
    void (*edit)(json&);
    std::optional<Kind> error;  // none: verifies
  };
  // The limits shown here: `iat` may lie from 600 s back to 120 s ahead, both ends included, while
  // `exp` equal to now is already expired. An `exp` too large for 64 bits counts as far in the
  // future and a hugely negative one as past, so neither is a parsing error.
  const Case cases[] = {
      {"valid", [](json&) {}, std::nullopt},
      {"iat now+120", [](json& c) { c["iat"] = kNowS + 120; }, std::nullopt},
      {"iat now-600", [](json& c) { c["iat"] = kNowS - 600; }, std::nullopt},
      {"iat now+121", [](json& c) { c["iat"] = kNowS + 121; }, Kind::StaleOrFutureIssuedAt},
      {"iat now-601", [](json& c) { c["iat"] = kNowS - 601; }, Kind::StaleOrFutureIssuedAt},
      {"exp now", [](json& c) { c["exp"] = kNowS; }, Kind::Expired},
      {"exp beyond 64 bits", [](json& c) { c["exp"] = 1e300; }, std::nullopt},
      {"exp the largest unsigned", [](json& c) { c["exp"] = UINT64_MAX; }, std::nullopt},
      {"exp far before 1970", [](json& c) { c["exp"] = -1e300; }, Kind::Expired},
      {"no nonce", [](json& c) { c.erase("nonce"); }, Kind::NonceMissing},
      {"blank e-mail", [](json& c) { c["email"] = "  "; }, Kind::EmailUnverified},
      {"e-mail unverified", [](json& c) { c["email_verified"] = false; }, Kind::EmailUnverified},
      {"no e-mail verified claim", [](json& c) { c.erase("email_verified"); }, Kind::EmailUnverified},
      {"extra audience",
       [](json& c) {
         // The client's own id is in the list, yet the second entry is enough for a refusal. A
         // list holding just the client id is treated like the plain string.
         c["aud"] = json::array({"host-client", "other"});
       },
       Kind::AudienceMismatch},
      {"audience list of one", [](json& c) { c["aud"] = json::array({"host-client"}); }, std::nullopt},
      {"other audience", [](json& c) { c["aud"] = "other"; }, Kind::AudienceMismatch},
      {"other issuer", [](json& c) { c["iss"] = "https://evil.example/api/realms/velid"; }, Kind::IssuerMismatch},
      {"untrusted azp", [](json& c) { c["azp"] = "someone"; }, Kind::AzpUntrusted},
      {"azp is the client", [](json& c) { c["azp"] = "host-client"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    json body = claims(iss);
    c.edit(body);
    auto result = verify("velid", token(body));
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().debug();
      EXPECT_EQ(result->provider, "velid");
      EXPECT_EQ(result->issuer, iss);
      EXPECT_EQ(result->subject, "user-1");
      EXPECT_EQ(result->nonce, "pk1.300.abcdef");
      // The base claims carry none of `acr`, `auth_time` and `velid_auth`, so a valid sign-in must
      // not yield a passkey time.
      EXPECT_FALSE(result->passkey_verified_at_unix.has_value());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name << ": " << result.error().debug();
    }
  }
  // One discovery and one key set for the whole table: fresh keys send nothing.
  EXPECT_EQ(new_requests(), 2U);
}

TEST_F(OidcTest, HeaderAndSignatureRefusals) {
  const json body = claims(issuer_->velid_issuer());
  const std::string good = token(body);
  struct Case {
    const char* name;
    std::string token;
    Kind error;
  };
  // Two dots with nothing after the second: the shape of a signed token with an empty signature,
  // so the refusal has to come from the algorithm.
  const std::string none_token =
      testing::LoopbackIssuer::b64(R"({"alg":"none"})") + "." + testing::LoopbackIssuer::b64(body.dump()) + ".";
  std::string tampered = good;
  // Changes the fifth character of the signature, not the last one: the final base64url character
  // can hold unused bits, and a change there might decode to the same bytes. Swapping A for B, and
  // anything else for A, makes sure the character really differs.
  tampered[tampered.rfind('.') + 5] = tampered[tampered.rfind('.') + 5] == 'A' ? 'B' : 'A';
  // The claims are the same, only printed with indentation, between the original header and
  // signature. The signature covers the encoded bytes and not the JSON values, so even this
  // harmless rewrite must fail.
  const std::string swapped_claims = good.substr(0, good.find('.') + 1) +
                                     testing::LoopbackIssuer::b64(json(body).dump(2)) + good.substr(good.rfind('.'));
  // The two encrypted rows share one header and differ in shape. Five parts are refused as
  // malformed, while three parts get as far as the algorithm check.
  const Case cases[] = {
      {"alg none", none_token, Kind::UnsupportedAlg},
      {"alg HS256", token(body, "k1", "HS256"), Kind::UnsupportedAlg},
      {"five-part encrypted form", testing::LoopbackIssuer::b64(R"({"alg":"RSA-OAEP","enc":"A256GCM"})") + ".a.b.c.d",
       Kind::MalformedToken},
      {"encryption header", testing::LoopbackIssuer::b64(R"({"alg":"RSA-OAEP","enc":"A256GCM"})") + ".YQ.YQ",
       Kind::UnsupportedAlg},
      {"not a token", "abc", Kind::MalformedToken},
      {"tampered signature", tampered, Kind::SignatureInvalid},
      {"claims changed after signing", swapped_claims, Kind::SignatureInvalid},
  };
  for (const auto& c : cases) {
    auto result = verify("velid", c.token);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.error) << c.name << ": " << result.error().debug();
  }
  // The token itself is valid for velid, so the provider name alone causes the refusal.
  EXPECT_EQ(verify("github", good).error().kind, Kind::UnknownProvider);
}

TEST_F(OidcTest, PasskeyTimeOnlyFromAVelidPasskeySignIn) {
  // With `acr` at "phr" and `uv` true, the passkey time is the token's `auth_time`, here 20 s ago.
  // Turning off either one leaves the sign-in valid but without a passkey time.
  json body = claims(issuer_->velid_issuer());
  body["acr"] = "phr";
  body["auth_time"] = kNowS - 20;
  body["velid_auth"] = {{"uv", true}};
  EXPECT_EQ(verify("velid", token(body))->passkey_verified_at_unix, kNowS - 20);
  body["velid_auth"] = {{"uv", false}};
  EXPECT_FALSE(verify("velid", token(body))->passkey_verified_at_unix.has_value());
  body["velid_auth"] = {{"uv", true}};
  body["acr"] = "pwd";
  EXPECT_FALSE(verify("velid", token(body))->passkey_verified_at_unix.has_value());

  struct Case {
    std::string provider, issuer;
    std::optional<std::uint64_t> at;
    std::uint64_t minutes;
    bool met;
  };
  // A window of 5 minutes takes in an age of 300 s and refuses 301 s. A window of 0 accepts only a
  // passkey used in this very second. For velid a missing time or one in the future does not
  // count, and google under its own issuer needs none.
  const Case cases[] = {
      {"google", issuer_->google_issuer(), std::nullopt, 5, true},
      {"velid", issuer_->velid_issuer(), kNow - 300, 5, true},
      {"velid", issuer_->velid_issuer(), kNow - 301, 5, false},
      {"velid", issuer_->velid_issuer(), std::nullopt, 5, false},
      {"velid", issuer_->velid_issuer(), kNow + 1, 5, false},
      {"velid", issuer_->velid_issuer(), kNow, 0, true},
      {"velid", issuer_->velid_issuer(), kNow - 1, 0, false},
      {"google", issuer_->velid_issuer(), std::nullopt, 5, false},  // the realm's issuer under another name
  };
  for (const auto& c : cases) {
    // The window comes through a callback, so each row gets its own verifier that answers with its
    // minutes.
    OidcVerifier v(OidcOptions{edge_, http_, mono_, [m = c.minutes] { return m; }});
    EXPECT_EQ(v.passkey_requirement_met(c.provider, c.issuer, c.at, kNow), c.met) << c.provider << " " << c.minutes;
  }
}

TEST_F(OidcTest, AnUnknownKidForcesOneFetchAMinute) {
  const json body = claims(issuer_->velid_issuer());
  ASSERT_TRUE(verify("velid", token(body, "k1")).has_value());
  // A full fetch is two requests, discovery and then the key set; the counts below go up in steps
  // of two.
  EXPECT_EQ(new_requests(), 2U);

  // The issuer signs with k2 but does not publish it. The keys are still fresh, so only the
  // unknown key id can cause this fetch, and the set it brings back still lacks k2.
  EXPECT_EQ(verify("velid", token(body, "k2")).error().kind, Kind::NoMatchingKey);
  EXPECT_EQ(new_requests(), 4U);  // one forced fetch
  // One millisecond short of `kForcedFetchGapMs`, counted from the forced fetch, since the clock
  // has not moved in between.
  mono_->advance(59'999);
  EXPECT_EQ(verify("velid", token(body, "k2")).error().kind, Kind::NoMatchingKey);
  EXPECT_EQ(new_requests(), 4U);  // none within the minute

  // Publishing alone changes nothing for the verifier. The next millisecond completes the 60,000
  // and allows the fetch that finds k2.
  issuer_->publish_keys({"k1", "k2"});
  mono_->advance(1);
  EXPECT_TRUE(verify("velid", token(body, "k2")).has_value());
  EXPECT_EQ(new_requests(), 6U);
}

TEST_F(OidcTest, AFailedFetchHoldsOffFiveSeconds) {
  const json body = claims(issuer_->velid_issuer());
  issuer_->answer_status("/api/realms/velid/.well-known/openid-configuration", 500);
  auto first = verify("velid", token(body));
  EXPECT_EQ(first.error(), (OidcError{Kind::JwksFetch, "fetch OpenID Connect discovery"}));
  // One request and not two: without a discovery answer there is no key set address to ask.
  EXPECT_EQ(new_requests(), 1U);
  // At 4,999 ms the hold-off still applies. The different message and the unchanged count show
  // that this refusal came without a new attempt.
  mono_->advance(4'999);
  EXPECT_EQ(verify("velid", token(body)).error(),
            (OidcError{Kind::JwksFetch, "no fresh JWKS available (refresh failed / backing off)"}));
  EXPECT_EQ(new_requests(), 1U);
  issuer_->publish_keys({"k1"});
  mono_->advance(1);
  EXPECT_TRUE(verify("velid", token(body)).has_value());
  // The failed discovery plus one full fetch: 1 + 2.
  EXPECT_EQ(new_requests(), 3U);

  // Keys stay usable for an hour, through failed refreshes, and not beyond.
  issuer_->answer_status("/api/realms/velid/jwks", 503);
  // The key set was fetched at the present clock value, so this is its last fresh millisecond, and
  // the 503 now waiting at the key path goes unnoticed.
  mono_->advance(kKeysFreshMs - 1);
  EXPECT_TRUE(verify("velid", token(body)).has_value());
  // The age is now exactly `kKeysFreshMs`, which is no longer fresh. Discovery succeeds and the
  // key request gets the 503, taking the count from 3 to 5.
  mono_->advance(1);
  EXPECT_EQ(verify("velid", token(body)).error(), (OidcError{Kind::JwksFetch, "fetch issuer signing keys"}));
  EXPECT_EQ(new_requests(), 5U);
}

// Calls `fetch` on the source itself, so neither the verifier's fresh keys nor its hold-off gets
// between the rows.
TEST_F(OidcTest, DownloadsAreBoundedAndFollowNoRedirect) {
  const std::string discovery_path = "/api/realms/velid/.well-known/openid-configuration";
  // A complete discovery document. Trailing blanks are valid JSON whitespace, so padding it to a
  // given size changes nothing but the length.
  const std::string head =
      R"({"issuer":")" + issuer_->velid_issuer() + R"(","jwks_uri":")" + issuer_->velid_issuer() + R"(/jwks"})";
  struct Case {
    std::size_t size;
    int status;
    std::string error;  // empty: fetched
  };
  // 65,536 bytes are accepted and one more is refused. The size matters only for status 200, where
  // it must be at least the length of `head`, as the padding is computed by unsigned subtraction.
  const Case cases[] = {
      {kMaxJsonBytes, 200, ""},
      {kMaxJsonBytes + 1, 200, "fetch OpenID Connect discovery: JSON exceeds 65536 bytes"},
      {0, 302, "fetch OpenID Connect discovery: endpoint returned 302 Found"},
      {0, 404, "fetch OpenID Connect discovery: endpoint returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    if (c.status == 200) {
      issuer_->serve(discovery_path, head + std::string(c.size - head.size(), ' '));
    } else {
      issuer_->answer_status(discovery_path, c.status);
    }
    auto keys = runtime_.block_on(http_->fetch(issuer_->velid_issuer()));
    if (c.error.empty()) {
      ASSERT_TRUE(keys.has_value()) << keys.error().full();
      EXPECT_EQ(keys->size(), 1U);
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error().full(), c.error);
    }
  }
  // The key address is unusable as well, but the issuer comparison decides first, as the expected
  // message shows.
  issuer_->serve(discovery_path, R"({"issuer":"https://other.example","jwks_uri":"x"})");
  EXPECT_EQ(runtime_.block_on(http_->fetch(issuer_->velid_issuer())).error().full(),
            "OpenID Connect discovery issuer mismatch");
  issuer_->serve(discovery_path, R"({"issuer":")" + issuer_->velid_issuer() + R"(","jwks_uri":"http://x/keys"})");
  EXPECT_EQ(runtime_.block_on(http_->fetch(issuer_->velid_issuer())).error().full(),
            "invalid jwks_uri in OpenID Connect discovery: expected an HTTPS URL without credentials or a fragment");
  // A server the CA did not sign for is refused.
  HttpJwksSource untrusting(HttpOptions{.ca_file = "/nonexistent-ca.pem"});
  EXPECT_FALSE(runtime_.block_on(untrusting.fetch(issuer_->velid_issuer())).has_value());
}

TEST_F(OidcTest, PolicyTable) {
  const std::string g = issuers_.google, v = issuers_.velid;
  using Entries = std::vector<HostPolicyEntry>;
  struct Case {
    const char* name;
    std::uint32_t version;
    Entries entries;
    std::string error;  // empty: accepted
    std::vector<Provider> kept = {};
  };
  // One bad entry refuses the whole policy, even beside a good one. Issuers must match to the
  // character, so a trailing slash is enough to fail, and a repeated issuer fails even with
  // another client id. An empty list is a valid policy that names no provider.
  const Case cases[] = {
      {"both issuers keep velid only", 1, {{g, "gc"}, {v, "vc"}}, "", {Provider::Velid}},
      {"google alone", 1, {{g, "gc"}}, "", {Provider::Google}},
      {"empty list", 1, {}, "", {}},
      {"version 2", 2, {{v, "vc"}}, "unsupported host policy version"},
      {"unknown issuer", 1, {{v, "vc"}, {"https://other.example", "x"}}, "unsupported issuer in host policy"},
      {"issuer with a trailing slash", 1, {{v + "/", "vc"}}, "unsupported issuer in host policy"},
      {"leading blank", 1, {{v, " vc"}}, "invalid client ID in host policy"},
      {"trailing blank", 1, {{v, "vc\t"}}, "invalid client ID in host policy"},
      {"empty client", 1, {{v, ""}}, "invalid client ID in host policy"},
      {"duplicate", 1, {{v, "a"}, {v, "b"}}, "duplicate issuer in host policy"},
  };
  for (const auto& c : cases) {
    auto result = provider_policies(HostPolicy{c.version, c.entries}, issuers_);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      std::vector<Provider> kept;
      for (const auto& p : *result) kept.push_back(p.provider);
      EXPECT_EQ(kept, c.kept) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  // Under a policy naming both issuers, google sign-in is an unknown provider.
  edge_->set_policies(*provider_policies(HostPolicy{1, {{g, "g-client"}, {v, "host-client"}}}, issuers_));
  // The token's audience is not the google client id either, so this error kind shows that the
  // provider is looked up before the audience is judged.
  EXPECT_EQ(verify("google", token(claims(g))).error().kind, Kind::UnknownProvider);
  EXPECT_EQ(verifier_->require_current_provider("google").error().kind, Kind::UnknownProvider);
  EXPECT_TRUE(verifier_->require_current_provider("velid").has_value());
  // No policy at all differs from a policy that lacks the provider: the first gives
  // `PolicyUnavailable`, the second `UnknownProvider`.
  edge_->set_policies(std::nullopt);
  EXPECT_EQ(verify("velid", token(claims(v))).error().kind, Kind::PolicyUnavailable);
}

TEST_F(OidcTest, UrlRules) {
  const std::string rule = "expected an HTTPS URL without credentials or a fragment";
  struct Case {
    std::string url;
    std::string result;  // the policy URL, or the error
  };
  // Only the origin of the bootstrap URL is kept, port included. Its path and query give way to
  // the policy path and the node id.
  const Case cases[] = {
      {"https://edge.example/_velid/node.json?x=1", "https://edge.example/_velid/host-policy.json?host=node-1"},
      {"https://edge.example:8443/a/b", "https://edge.example:8443/_velid/host-policy.json?host=node-1"},
      {"http://edge.example/_velid/node.json", "invalid edge bootstrap URL for host policy: " + rule},
      {"https://edge.example/_velid/node.json#top", "invalid edge bootstrap URL for host policy: " + rule},
      {"https://user@edge.example/_velid/node.json", "invalid edge bootstrap URL for host policy: " + rule},
      {"https://user:pw@edge.example/", "invalid edge bootstrap URL for host policy: " + rule},
  };
  for (const auto& c : cases) {
    auto url = host_policy_url(c.url, "node-1");
    EXPECT_EQ(url ? *url : url.error(), c.result) << c.url;
  }
  EXPECT_FALSE(https_url("not a url").has_value());
  // Text that does not parse as a URL gets a message of its own; the rule's wording is for URLs
  // that parse and then break it.
  EXPECT_NE(https_url("not a url").error(), rule);
}

TEST_F(OidcTest, PolicyRefreshHoldsOrDropsThePolicy) {
  bool ready = true;
  // A policy holder of its own, because the fixture's has no `on_ready`. The lambda refers to
  // `ready`, which is declared first and so outlives it.
  auto edge = std::make_shared<EdgePolicy>(http_, issuers_, [&ready](bool r) { ready = r; });
  const std::string bootstrap = issuer_->origin() + "/_velid/node.json";
  issuer_->serve("/_velid/host-policy.json",
                 R"({"version":1,"oidc":[{"issuer":")" + issuers_.velid + R"(","client_id":"host-client"}]})");
  // Calls a single pass, as `run` would never return. The result is the wait before the next pass:
  // 300 s after success, 30 s after failure.
  EXPECT_EQ(runtime_.block_on(edge->refresh_once("node-1", bootstrap)), std::chrono::seconds(300));
  ASSERT_TRUE(edge->policies().has_value());
  EXPECT_EQ(edge->policies()->front(), (ProviderPolicy{"host-client", {}, Provider::Velid}));
  EXPECT_TRUE(ready);
  EXPECT_EQ(issuer_->requests().back(), "/_velid/host-policy.json?host=node-1");
  EXPECT_EQ(log_->count("Edge host policy accepted issuers=1"), 1U);

  // A body one byte over the bound is refused before it is read as a policy, however valid its start.
  const std::string valid =
      R"({"version":1,"oidc":[{"issuer":")" + issuers_.velid + R"(","client_id":"host-client"}]})";
  issuer_->serve("/_velid/host-policy.json", valid + std::string(kMaxJsonBytes + 1 - valid.size(), ' '));
  EXPECT_EQ(runtime_.block_on(edge->refresh_once("node-1", bootstrap)), std::chrono::seconds(30));
  // The policy accepted a moment ago is gone: a failed refresh does not fall back on the last good
  // one.
  EXPECT_FALSE(edge->policies().has_value());
  EXPECT_FALSE(ready);
  EXPECT_EQ(log_->count("Edge host policy unavailable; new remote sign-in is disabled "
                        "error=\"download host policy: JSON exceeds 65536 bytes\""),
            1U);
  issuer_->serve("/_velid/host-policy.json", valid + std::string(kMaxJsonBytes - valid.size(), ' '));
  EXPECT_EQ(runtime_.block_on(edge->refresh_once("node-1", bootstrap)), std::chrono::seconds(300))
      << "65,536 bytes pass";
  EXPECT_TRUE(ready);

  issuer_->serve("/_velid/host-policy.json", R"({"version":2,"oidc":[]})");
  EXPECT_EQ(runtime_.block_on(edge->refresh_once("node-1", bootstrap)), std::chrono::seconds(30));
  EXPECT_FALSE(edge->policies().has_value());
  EXPECT_FALSE(ready);
  // Two in total: the oversized body above and version 2 here. The shorter text also matches the
  // line that goes on with an error, so `count` looks for part of a line.
  EXPECT_EQ(log_->count("Edge host policy unavailable; new remote sign-in is disabled"), 2U);
  // With no bootstrap URL yet, the pass counts as a failure and asks for the short wait.
  EXPECT_EQ(runtime_.block_on(edge->refresh_once("node-1", std::nullopt)), std::chrono::seconds(30));
}

TEST_F(OidcTest, TokensAndNoncesNeverReachTheLogs) {
  json body = claims(issuer_->velid_issuer());
  ASSERT_TRUE(verify("velid", token(body)).has_value());
  // 500 s ahead is past the 120 s allowed, so this second call takes the refusal path; the first
  // took the accepting one.
  body["iat"] = kNowS + 500;
  (void)verify("velid", token(body));
  issuer_->answer_status("/api/realms/velid/jwks", 500);
  // Makes the keys stale, so the third call has to fetch and runs into the 500. That covers the
  // logging of a failed download.
  mono_->advance(kKeysFreshMs);
  (void)verify("velid", token(body));
  for (const auto& line : log_->lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("pk1.300.abcdef"))) << line;
    for (const auto& t : tokens_) {
      // Looks for the signature and, below, the header segment separately, so a line holding only
      // a piece of a token is caught too.
      EXPECT_THAT(line, ::testing::Not(HasSubstr(t.substr(t.rfind('.') + 1)))) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr(t.substr(0, t.find('.'))))) << line;
    }
  }
}

}  // namespace
}  // namespace tavric_host::authz_oidc
