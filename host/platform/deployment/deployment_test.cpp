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
      // A mode that is not text counts as unset.
      {"\xff", crlf, Resolved::Kind::desktop, ""},
  };
  for (const auto& c : cases) {
    platform::env::ScopedVar m("TAVRIC_DEPLOYMENT", c.mode);
    platform::env::ScopedVar f("TAVRIC_SESSION_PASSWORD_FILE", c.file);
    const Resolved r = resolve_now();
    EXPECT_EQ(r.kind, c.kind) << c.mode.value_or("<unset>");
    EXPECT_EQ(r.session_password, c.password);
  }
}

TEST(Deployment, ResolveKeepsAllButOneLineEndingAndNamesWhatIsWrong) {
  test_support::ScratchDir dir("tavric-deploy");
  const std::string two_endings = dir.write("two", "pw\r\n\n");
  const std::string spaces = dir.write("spaces", " pw \n");
  const std::string lf = dir.write("lf", "\n");
  const std::string crlf = dir.write("crlf", "\r\n");
  const std::string latin1 = dir.write("latin1", "p\xe9w");
  const std::string missing = dir.path().string() + "/missing";
  const std::string folder = dir.path().string();
  struct Case {
    std::optional<std::string_view> mode;
    std::optional<std::string> file;
    std::string password;
    std::string error;
  };
  const std::vector<Case> cases{
      {"container", two_endings, "pw\r\n", ""},
      {"container", spaces, " pw ", ""},
      {"container", lf, "", "TAVRIC_SESSION_PASSWORD_FILE " + lf + " holds no usable password"},
      {"container", crlf, "", "TAVRIC_SESSION_PASSWORD_FILE " + crlf + " holds no usable password"},
      {"container", missing, "",
       "TAVRIC_SESSION_PASSWORD_FILE " + missing + " could not be read: No such file or directory"},
      {"container", latin1, "",
       "TAVRIC_SESSION_PASSWORD_FILE " + latin1 + " could not be read: stream did not contain valid UTF-8"},
      // A folder opens but cannot be read: that is not an empty password.
      {"container", folder, "", "TAVRIC_SESSION_PASSWORD_FILE " + folder + " could not be read: Is a directory"},
      {"container", "", "",
       "TAVRIC_DEPLOYMENT=container needs TAVRIC_SESSION_PASSWORD_FILE: the file holding the session password viewers "
       "sign in with"},
      {"container", std::nullopt, "",
       "TAVRIC_DEPLOYMENT=container needs TAVRIC_SESSION_PASSWORD_FILE: the file holding the session password viewers "
       "sign in with"},
      {"Desktop", std::nullopt, "",
       "TAVRIC_DEPLOYMENT=\"Desktop\" is not a deployment mode: use \"desktop\" or \"container\""},
      {" desktop", std::nullopt, "",
       "TAVRIC_DEPLOYMENT=\" desktop\" is not a deployment mode: use \"desktop\" or \"container\""},
      {"", std::nullopt, "", "TAVRIC_DEPLOYMENT=\"\" is not a deployment mode: use \"desktop\" or \"container\""},
      {"a\"b\n", std::nullopt, "",
       "TAVRIC_DEPLOYMENT=\"a\\\"b\\n\" is not a deployment mode: use \"desktop\" or \"container\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.value_or("<unset>")) + " " + c.file.value_or("<unset>"));
    const Resolved r = resolve(c.mode, c.file);
    EXPECT_EQ(r.kind, c.error.empty() ? Resolved::Kind::container : Resolved::Kind::error);
    EXPECT_EQ(r.session_password, c.password);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(resolve("desktop", missing).kind, Resolved::Kind::desktop) << "the file is not read for the desktop";
}

TEST(Deployment, SessionPasswordMatches) {
  EXPECT_TRUE(session_password_matches("pw", "pw"));
  EXPECT_FALSE(session_password_matches("pw", "pW"));
  EXPECT_FALSE(session_password_matches("", ""));
  EXPECT_FALSE(session_password_matches(std::string("p\0w", 3), std::string("p\0w", 3)));
}

TEST(Deployment, NothingRecordsASessionLayout) { EXPECT_FALSE(session_layout().has_value()); }

}  // namespace
}  // namespace tavric_host::deployment
