#include "tavric-app/sign_in.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/mac/opendirectory/testing/scripted_directory.h"

namespace tavric_app {
namespace {

namespace od = ::platform::mac::opendirectory;
using tavric_host::deployment::Resolved;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The account's shadow field decides what a desktop host tells: a locked or
// empty password is never offered as the way in; a usable one, or one the
// host cannot read (it is not root), keeps the account sign-in.
TEST(SignInGuidance, AnAccountWithoutAUsablePasswordIsNotOfferedAsTheWayIn) {
  const struct {
    std::optional<std::string> hash;
    bool offers_account;
  } cases[] = {
      {"!", false},       {"*", false},     {"!!", false},        {"", false},
      {"!$6$s$h", false}, {"$6$s$h", true}, {std::nullopt, true},
  };
  for (const auto& c : cases) {
    od::testing::ScriptedDirectory dir("root", "root", "");
    if (c.hash) dir.set_shadow_hash(*c.hash);
    const std::string text = joined(sign_in_guidance(dir, Resolved{}));
    const bool offers = text.find("Sign in with the login password of the Linux account \"root\"") != std::string::npos;
    EXPECT_EQ(offers, c.offers_account) << text;
    if (!c.offers_account) {
      EXPECT_NE(text.find("\"root\" that runs this host has no usable password"), std::string::npos) << text;
      EXPECT_NE(text.find("`passwd`"), std::string::npos) << text;
      EXPECT_NE(text.find("TAVRIC_DEPLOYMENT=container"), std::string::npos) << text;
      EXPECT_NE(text.find("TAVRIC_SESSION_PASSWORD_FILE"), std::string::npos) << text;
    }
  }
}

TEST(SignInGuidance, AContainerDeploymentSignsInWithItsSessionPasswordAndNeverPrintsIt) {
  od::testing::ScriptedDirectory dir("root", "root", "");
  dir.set_shadow_hash("!");
  Resolved container;
  container.kind = Resolved::Kind::container;
  container.session_password = "s3cret-session";
  const std::string text = joined(sign_in_guidance(dir, container));
  EXPECT_NE(text.find("session password"), std::string::npos) << text;
  EXPECT_EQ(text.find("Linux account"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-session"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavric_app
