#include "platform/mac/opendirectory/directory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/mac/opendirectory/testing/scripted_directory.h"

namespace platform::mac::opendirectory {
namespace {

TEST(SystemDirectory, NamesTheAccountTheProcessRunsAs) {
  auto dir = system_directory();
  passwd pw{};
  std::vector<char> buf(16384);
  passwd* found = nullptr;
  ASSERT_EQ(getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(dir->user_name(), pw.pw_name);
}

// A real PAM round trip that can only fail: no password of a real account is
// known to a test. Unknown accounts, empty names and passwords with a NUL are
// all mismatches.
TEST(SystemDirectory, WrongPasswordsAndBadInputAreMismatches) {
  auto dir = system_directory();
  EXPECT_FALSE(dir->verify_password("tavric-no-such-user", "x"));
  EXPECT_FALSE(dir->verify_password("", "x"));
  EXPECT_FALSE(dir->verify_password(dir->user_name(), std::string_view("a\0b", 3)));
}

TEST(PasswordState, LockedDisabledAndEmptyHashesAreNoPassword) {
  const struct {
    std::string_view hash;
    PasswordState state;
  } cases[] = {
      {"", PasswordState::none},
      {"!", PasswordState::none},
      {"!!", PasswordState::none},
      {"*", PasswordState::none},
      {"!$6$salt$hash", PasswordState::none},
      {"!*", PasswordState::none},
      {"$6$salt$hash", PasswordState::usable},
      {"$y$j9T$salt$hash", PasswordState::usable},
  };
  for (const auto& c : cases) EXPECT_EQ(password_state_of_hash(c.hash), c.state) << "hash \"" << c.hash << "\"";
}

// The system directory over a scripted shadow file, as root reads
// /etc/shadow: the named account's own field decides, a missing account or
// an unreadable file says nothing.
TEST(SystemDirectory, ReadsAnAccountsPasswordStateFromTheShadowFile) {
  char path[] = "/tmp/tavric-shadow-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      "root:*:19000:0:99999:7:::\n"
      "daemon:!:19000::::::\n"
      "ana:$y$j9T$abc$def:19000:0:99999:7:::\n"
      "rootless::19000::::::\n"
      "bob:!!:19000::::::";  // the last line has no line feed
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto dir = system_directory(path);
  EXPECT_EQ(dir->password_state("root"), PasswordState::none);
  EXPECT_EQ(dir->password_state("daemon"), PasswordState::none);
  EXPECT_EQ(dir->password_state("ana"), PasswordState::usable);
  EXPECT_EQ(dir->password_state("rootless"), PasswordState::none);
  EXPECT_EQ(dir->password_state("bob"), PasswordState::none);
  EXPECT_EQ(dir->password_state("ro"), PasswordState::unknown);  // a prefix of a name is not the name
  EXPECT_EQ(dir->password_state("carol"), PasswordState::unknown);
  EXPECT_EQ(dir->password_state(""), PasswordState::unknown);
  ::unlink(path);
  EXPECT_EQ(dir->password_state("ana"), PasswordState::unknown);
}

TEST(ScriptedDirectory, AcceptsOnlyItsAccountAndPassword) {
  testing::ScriptedDirectory dir("ana", "Ana Lopes", "pw");
  EXPECT_TRUE(dir.verify_password("ana", "pw"));
  EXPECT_FALSE(dir.verify_password("ana", "PW"));
  EXPECT_FALSE(dir.verify_password("bob", "pw"));
  EXPECT_EQ(dir.checks(), 3);
}

}  // namespace
}  // namespace platform::mac::opendirectory
