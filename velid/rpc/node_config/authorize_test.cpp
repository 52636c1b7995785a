#include "velid/rpc/node_config/authorize.h"

#include <gtest/gtest.h>

#include <memory>

namespace velid::rpc::node_config {
namespace {

// A lookup that hands every caller the same credential attributes.
class FixedLookup : public EnrollmentLookup {
 public:
  explicit FixedLookup(std::optional<std::map<std::string, std::string>> attrs) : attrs_(std::move(attrs)) {}
  std::optional<std::map<std::string, std::string>> credential_attributes(std::string_view /*caller*/) const override {
    return attrs_;
  }

 private:
  std::optional<std::map<std::string, std::string>> attrs_;
};

context::CallContext call(bool on_behalf = false, bool external = false) {
  return context::CallContext::make(
      {.caller = "peer-a",
       .forwarded = on_behalf ? std::make_shared<const identity::ForwardedIdentity>() : nullptr,
       .admission = external ? std::make_shared<const admission::CallerAdmission>(
                                   admission::CallerAdmission{.granted = std::nullopt, .external = true})
                             : nullptr});
}

std::string denial(const std::expected<std::string, error::Error>& r) {
  if (r) return "authorised " + *r;
  const auto* rpc = r.error().get<error::Rpc>();
  return rpc == nullptr ? "?" : std::to_string(rpc->code) + " " + rpc->message;
}

TEST(ChangeAuthorisationTest, NoLookupRefusesEveryChangeFirst) {
  const std::string no_enrollment =
      "7 this node has no Enrollment, so no peer can hold velid.config-admin: it accepts no configuration changes";
  EXPECT_EQ(denial(authorize(nullptr, call())), no_enrollment);
  EXPECT_EQ(denial(authorize(nullptr, call(true))), no_enrollment);
}

TEST(ChangeAuthorisationTest, RolesOfTheCredential) {
  struct Case {
    std::optional<std::map<std::string, std::string>> attrs;
    std::string expect;
  };
  const std::string refused = "7 the caller's Enrollment credential does not grant velid.config-admin";
  const Case cases[] = {
      {std::map<std::string, std::string>{{"velid.role", "velid.gateway , velid.config-admin"}}, "authorised peer-a"},
      {std::map<std::string, std::string>{{"velid.role", ",\xE3\x80\x80velid.config-admin\xC2\xA0"}},
       "authorised peer-a"},
      {std::map<std::string, std::string>{{"velid.role", "velid.config-admin-x"}}, refused},
      {std::map<std::string, std::string>{{"other", "velid.config-admin"}}, refused},
      {std::map<std::string, std::string>{}, refused},
      {std::nullopt, refused},
  };
  for (const auto& c : cases) {
    FixedLookup lookup(c.attrs);
    EXPECT_EQ(denial(authorize(&lookup, call())), c.expect);
  }
  FixedLookup admin(std::map<std::string, std::string>{{"velid.role", "velid.config-admin"}});
  EXPECT_EQ(denial(authorize(&admin, call(true))), "7 configuration changes are not accepted on behalf of a user");
  EXPECT_EQ(
      denial(authorize(&admin, call(false, true))).rfind("7 configuration changes need a caller authenticated", 0), 0U);
}

}  // namespace
}  // namespace velid::rpc::node_config
