/*
 * Pins the identity settings' validation, the handling of a forwarded identity and the live policy
 * holder to exact results. The first two tests are mostly tables whose rows compare the whole
 * answer, text included, so a reworded message or a moved limit fails here. The rows for forwarded
 * identities are ordered so that each gets past the check that stopped the one before. The last
 * test publishes one policy and observes it through the pointer, the loaded value and a
 * subscription.
 */
#include "velid/rpc/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid::rpc::identity {
namespace {

// The least an issuer needs to validate, a name and one audience, so a case built on it is refused
// only for what it changes.
TrustedIssuer issuer(std::string iss) {
  TrustedIssuer t;
  t.iss = std::move(iss);
  t.audiences = {"velid"};
  return t;
}

TEST(IdentitySettingsTest, ValidationTableWithItsTexts) {
  using Edit = void (*)(IdentitySettings&);
  // The edits are plain function pointers, so the lambdas below cannot capture and each one spells
  // out the issuer it needs.
  struct Case {
    Edit edit;
    std::optional<std::string> want;
  };
  // Errors inside one issuer quote its name in this prefix. An empty name or one with a control
  // character is reported without it.
  const std::string lbl = "identity.trusted_issuers[\"https://id\"].";
  const std::vector<Case> cases = {
      {[](IdentitySettings&) {}, std::nullopt},
      {[](IdentitySettings& s) { s.edge_token_max_lifetime_secs = 0; },
       "identity.edge_token_max_lifetime_secs must be in 1..=300"},
      {[](IdentitySettings& s) { s.edge_token_max_lifetime_secs = 301; },
       "identity.edge_token_max_lifetime_secs must be in 1..=300"},
      {[](IdentitySettings& s) { s.edge_token_max_lifetime_secs = 1; }, std::nullopt},
      {[](IdentitySettings& s) { s.clock_leeway_secs = 300; }, std::nullopt},
      {[](IdentitySettings& s) { s.clock_leeway_secs = 301; }, "identity.clock_leeway_secs must be at most 300"},
      {[](IdentitySettings& s) { s.max_key_set_age_secs = 59; },
       "identity.max_key_set_age_secs must be in 60..=2592000"},
      {[](IdentitySettings& s) { s.max_key_set_age_secs = 2'592'001; },
       "identity.max_key_set_age_secs must be in 60..=2592000"},
      {[](IdentitySettings& s) { s.trusted_issuers.assign(33, TrustedIssuer{}); },
       "identity.trusted_issuers: at most 32 issuers"},
      {[](IdentitySettings& s) { s.trusted_issuers = {issuer("")}; }, "identity.trusted_issuers.iss is empty"},
      {[](IdentitySettings& s) { s.trusted_issuers = {issuer("a\xc2\x85")}; },
       "identity.trusted_issuers.iss contains a control character"},
      {[](IdentitySettings& s) { s.trusted_issuers = {issuer("a|b")}; },
       "identity.trusted_issuers[\"a|b\"].iss: may not contain '|' (the principal is iss|sub)"},
      {[](IdentitySettings& s) { s.trusted_issuers = {issuer(std::string(64, 'A'))}; },
       "identity.trusted_issuers[\"" + std::string(64, 'A') +
           "\"].iss: a node id is an edge issuer, not a trusted issuer"},
      {[](IdentitySettings& s) {
         // Each entry is valid alone, so only the repetition can be refused.
         s.trusted_issuers = {issuer("https://id"), issuer("https://id")};
       },
       lbl + "iss: listed twice"},
      {[](IdentitySettings& s) {
         s.trusted_issuers = {issuer("https://id")};
         s.trusted_issuers[0].audiences.clear();
       },
       lbl + "audiences is required: an issuer without audiences would accept a token issued to anyone"},
      {[](IdentitySettings& s) {
         s.trusted_issuers = {issuer("https://id")};
         // Setting roles_claim rules out the "role_map needs roles_claim" refusal and leaves the
         // leading space of the role as the only fault.
         s.trusted_issuers[0].roles_claim = "groups";
         s.trusted_issuers[0].role_map = {{"g", " admin"}};
       },
       lbl + "role_map: \" admin\" is not a role (no comma, no surrounding space)"},
      {[](IdentitySettings& s) {
         s.trusted_issuers = {issuer("https://id")};
         s.trusted_issuers[0].roles_claim = "groups";
         s.trusted_issuers[0].role_map = {{"g", "a,b"}};
       },
       lbl + "role_map: \"a,b\" is not a role (no comma, no surrounding space)"},
      {[](IdentitySettings& s) {
         s.trusted_issuers = {issuer("https://id")};
         s.trusted_issuers[0].roles_claim = "groups";
         // Upper case on purpose: the reserved "velid." prefix is matched whatever the letter
         // case.
         s.trusted_issuers[0].role_map = {{"g", "VELID.x"}};
       },
       lbl + "role_map: \"VELID.x\": roles starting \"velid.\" are the framework's and are never granted by an "
             "identity provider"},
      {[](IdentitySettings& s) {
         s.trusted_issuers = {issuer("https://id")};
         s.trusted_issuers[0].role_map = {{"g", "admin"}};
       },
       lbl + "role_map needs roles_claim"},
      {[](IdentitySettings& s) {
         s.trusted_issuers = {issuer("https://id")};
         // One second above the upper limit of 86400.
         s.trusted_issuers[0].max_token_lifetime_secs = 86'401;
       },
       lbl + "max_token_lifetime_secs must be in 1..=86400"},
      {[](IdentitySettings& s) { s.trusted_issuers = {issuer("https://id")}; }, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Fresh settings for each case, so no edit carries over into the next.
    IdentitySettings s;
    cases[i].edit(s);
    EXPECT_EQ(s.validate(), cases[i].want) << "case " << i;
  }
  // 257 bytes against a limit of 256: the first length that is refused.
  EXPECT_EQ(check_text("x", std::string(257, 'a'), 256), "x is longer than 256 bytes");
}

TEST(OnBehalfOfTest, EveryPathEndsInItsRefusal) {
  auto accepting = std::make_shared<IdentitySettings>();
  accepting->accept_on_behalf_of = true;
  const std::shared_ptr<const IdentitySettings> policy = accepting;
  // The spaces around the gateway role are deliberate. The last table row gets past the role check
  // with them, so roles are trimmed before they are compared.
  const Attributes gateway{{"velid.role", "admin,  velid.gateway "}};
  StreamHeader plain{.service = "S", .method = "m"};
  // Without the metadata entry there is nothing to resolve, so even a null policy gives the empty
  // alternative and not an error.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve(nullptr, plain, false, "a", {})));

  StreamHeader one = plain;
  // The key is in mixed case and must still be recognised. The second header repeats it in lower
  // case, and both spellings count as the same entry.
  one.metadata_keys = {"VELID-On-Behalf-Of"};
  one.metadata_values = {"token"};
  StreamHeader two = one;
  two.metadata_keys.push_back("velid-on-behalf-of");
  two.metadata_values.push_back("t2");
  struct Case {
    const StreamHeader* header;
    std::shared_ptr<const IdentitySettings> policy;
    bool unauthenticated;
    Attributes attrs;
    RpcStatus want;
  };
  // The checks in order: duplicate entry, policy, authenticated peer, gateway role, delegation
  // feature. The first row also lacks a policy and an authenticated peer, which shows that the
  // duplicate is reported before either.
  for (const Case& c : {
           Case{&two, nullptr, true, {}, RpcStatus::error(16, "more than one velid-on-behalf-of entry")},
           Case{&one, nullptr, false, gateway, RpcStatus::error(7, "this server does not accept velid-on-behalf-of")},
           Case{&one, policy, true, gateway,
                RpcStatus::error(7, "velid-on-behalf-of requires a transport-authenticated peer")},
           Case{&one,
                policy,
                false,
                {{"velid.role", "admin"}},
                RpcStatus::error(7, "caller may not forward identities (lacks velid.gateway)")},
           Case{&one, policy, false, gateway, RpcStatus::error(16, "on-behalf-of tokens need the delegation feature")},
       }) {
    auto r = resolve(c.policy, *c.header, c.unauthenticated, "actor", c.attrs);
    // Must stop the test here, since std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<RpcStatus>(r));
    EXPECT_EQ(std::get<RpcStatus>(r), c.want);
  }
  // The gateway role and the blank entry both drop out, and the rest is joined without spaces.
  EXPECT_EQ(without_gateway_role("a, velid.gateway, , b"), "a,b");
  EXPECT_EQ((ForwardedIdentity{{"x", "y"}, "p"}.attributes()), (Attributes{{"velid.role", "x,y"}}));
  // No roles means no attribute at all, not a "velid.role" with empty text.
  EXPECT_TRUE(ForwardedIdentity{}.attributes().empty());
}

TEST(LiveIdentityTest, StoreSwapsTheSnapshotAndAdvancesTheVersion) {
  LiveIdentity live;
  EXPECT_EQ(live.policy(), nullptr);
  // Subscribed before the store, so the version read at the end shows that an existing receiver
  // sees the change.
  auto rx = live.subscribe();
  IdentitySettings s;
  s.accept_on_behalf_of = true;
  s.clock_leeway_secs = 5;
  live.store(s);
  ASSERT_NE(live.policy(), nullptr);
  EXPECT_EQ(live.load().clock_leeway_secs, 5U);
  EXPECT_EQ(*rx.borrow(), 1U);
}

}  // namespace
}  // namespace velid::rpc::identity
