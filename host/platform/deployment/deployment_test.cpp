#include "host/platform/deployment/deployment.h"

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::deployment {
namespace {

TEST(Deployment, ResolvesFromTheEnvironment) {
  test_support::ScratchDir dir("tavric-deploy");
  const std::string crlf = dir.write("crlf", "s3cret\r\n");
  const std::string empty = dir.write("empty", "\n");
  const std::string nul = dir.write("nul", std::string("a\0b", 3));
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> file;
    Resolved::Kind kind;
    std::string password;
  } cases[] = {
      {std::nullopt, std::nullopt, Resolved::Kind::desktop, ""},
      {"desktop", crlf, Resolved::Kind::desktop, ""},
      {"container", crlf, Resolved::Kind::container, "s3cret"},
      {"container", empty, Resolved::Kind::error, ""},
      {"container", nul, Resolved::Kind::error, ""},
      {"container", dir.path().string() + "/missing", Resolved::Kind::error, ""},
      {"Container", crlf, Resolved::Kind::error, ""},
  };
  for (const auto& c : cases) {
    platform::env::ScopedVar m("TAVRIC_DEPLOYMENT", c.mode);
    platform::env::ScopedVar f("TAVRIC_SESSION_PASSWORD_FILE", c.file);
    const Resolved r = resolve_now();
    EXPECT_EQ(r.kind, c.kind) << c.mode.value_or("<unset>");
    EXPECT_EQ(r.session_password, c.password);
  }
}

TEST(Deployment, SessionPasswordMatches) {
  EXPECT_TRUE(session_password_matches("pw", "pw"));
  EXPECT_FALSE(session_password_matches("pw", "pW"));
  EXPECT_FALSE(session_password_matches("", ""));
  EXPECT_FALSE(session_password_matches(std::string("p\0w", 3), std::string("p\0w", 3)));
}

}  // namespace
}  // namespace tavric_host::deployment
