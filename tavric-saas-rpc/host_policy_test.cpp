/*
 * Feeds read_host_policy with whole documents and compares either the resulting policy or the
 * error text. Accepted bodies are different spellings of the same two-entry policy, while refused
 * ones each break one rule of form, number range or nesting.
 */
#include "tavric-saas-rpc/host_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tavric_saas_rpc {
namespace {

// The common expected value: every body in the first loop must read as exactly this, entries in
// this order.
HostPolicy policy_of_two() {
  return HostPolicy{1, {{"https://accounts.google.com", "g-client"}, {"https://realm.example/velid", "v c"}}};
}

TEST(HostPolicy, ReadsBothFormsAndIgnoresUnknownKeys) {
  for (const char* body : {
           R"({"version":1,"oidc":[{"issuer":"https://accounts.google.com","client_id":"g-client"},)"
           R"({"client_id":"v c","issuer":"https://realm.example/velid"}]})",
           // keys swapped, unknown keys of any kind anywhere, white space around
           " \n{\"comment\":\"x\",\"oidc\":[{\"issuer\":\"https://accounts.google.com\",\"n\":{\"a\":[1,{}]},"
           "\"client_id\":\"g-client\"},[\"https://realm.example/velid\",\"v c\"]],\"extra\":null,\"version\":1}\n ",
           R"([1,[["https://accounts.google.com","g-client"],["https://realm.example/velid","v \u0063"]]])",
       }) {
    auto policy = read_host_policy(body);
    ASSERT_TRUE(policy) << body << ": " << policy.error();
    EXPECT_EQ(*policy, policy_of_two());
  }
  // An empty list is a valid policy, unlike an absent or null one.
  auto empty = read_host_policy(R"({"version":1,"oidc":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->oidc.empty());
  // The reader leaves the version's value and the text of the entries to the policy check.
  auto later = read_host_policy(R"({"version":2,"oidc":[{"issuer":"https://x/","client_id":" y "}]})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->version, 2u);
  EXPECT_EQ(later->oidc[0].client_id, " y ");
}

TEST(HostPolicy, RefusesWithTheReason) {
  struct Case {
    std::string body;
    std::string error;
  };
  // "Version" with a capital counts as an unknown key, so the real one is reported missing.
  // 4294967296 is one more than 32 bits can hold, and 129 brackets go one level past the nesting
  // limit.
  for (const auto& c : std::vector<Case>{
           {R"({"Version":1,"oidc":[]})", "missing field `version`"},
           {R"({"oidc":[]})", "missing field `version`"},
           {R"({"version":1})", "missing field `oidc`"},
           {R"({"version":1,"oidc":[{"issuer":"i"}]})", "missing field `client_id`"},
           {R"({"version":1,"oidc":[{"issuer":"i","client_id":"c","client_id":"c"}]})", "duplicate field `client_id`"},
           {R"({"version":1,"version":1,"oidc":[]})", "duplicate field `version`"},
           {R"([1])", "struct HostPolicy with 2 elements"},
           {R"([1,[["i"]]])", "struct OidcIssuerPolicy with 2 elements"},
           {R"([1,[],3])", ""},
           {R"("policy")", "struct HostPolicy"},
           {R"({"version":1,"oidc":[7]})", "struct OidcIssuerPolicy"},
           {R"({"version":1.0,"oidc":[]})", ""},
           {R"({"version":-1,"oidc":[]})", ""},
           {R"({"version":4294967296,"oidc":[]})", ""},
           {R"({"version":"1","oidc":[]})", ""},
           {R"({"version":1,"oidc":null})", ""},
           {R"({"version":1,"oidc":[{"issuer":1,"client_id":"c"}]})", ""},
           {R"({"version":1,"oidc":[]} x)", ""},
           {R"({"version":1,"oidc":[])", ""},
           {"", ""},
           {std::string(129, '[') + std::string(129, ']'), ""},
       }) {
    auto policy = read_host_policy(c.body);
    ASSERT_FALSE(policy) << c.body;
    // An empty expected text is found in any message, so those cases only require a failure and
    // the position checked next.
    EXPECT_NE(policy.error().find(c.error), std::string::npos) << c.body << ": " << policy.error();
    EXPECT_NE(policy.error().find("line"), std::string::npos) << c.body << ": " << policy.error();
  }
  // The largest 32-bit value is still accepted, which pins the range from the other side.
  EXPECT_TRUE(read_host_policy(R"({"version":4294967295,"oidc":[]})"));
}

}  // namespace
}  // namespace tavric_saas_rpc
