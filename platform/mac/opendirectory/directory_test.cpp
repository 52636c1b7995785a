#include "platform/mac/opendirectory/directory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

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

TEST(ScriptedDirectory, AcceptsOnlyItsAccountAndPassword) {
  testing::ScriptedDirectory dir("ana", "Ana Lopes", "pw");
  EXPECT_TRUE(dir.verify_password("ana", "pw"));
  EXPECT_FALSE(dir.verify_password("ana", "PW"));
  EXPECT_FALSE(dir.verify_password("bob", "pw"));
  EXPECT_EQ(dir.checks(), 3);
}

}  // namespace
}  // namespace platform::mac::opendirectory
