/*
 * Checks where a status comes from and which source wins. The first test drives the in-process
 * script and the settings counter; the second points the environment variable at a scratch
 * directory and rewrites the file there. The scripted state belongs to the whole process, so each
 * test resets it before its first query.
 */
#include "platform/mac/servicemanagement/servicemanagement.h"

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "tests/support/scratch_dir.h"

namespace platform::mac::servicemanagement {
namespace {

TEST(ServiceManagement, StatusesArePerPropertyListAndSettingsRequestsCounted) {
  testing::reset();
  const std::string plist = "/Users/me/Library/LaunchAgents/dev.tavric.desktop.plist";
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::not_registered);
  testing::set_status(plist, AppServiceStatus::requires_approval);
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::requires_approval);
  // Paths match whole: a longer path that starts with the scripted one has no status of its own.
  EXPECT_EQ(status_for_legacy_url(plist + ".old"), AppServiceStatus::not_registered);
  testing::set_status(plist, AppServiceStatus::enabled);
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::enabled);
  EXPECT_EQ(static_cast<int>(AppServiceStatus::not_found), 3);  // the system's numbering

  open_system_settings_login_items();
  open_system_settings_login_items();
  EXPECT_EQ(testing::settings_opened(), 2u);
  testing::reset();
  EXPECT_EQ(testing::settings_opened(), 0u);
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::not_registered);
}

TEST(ServiceManagement, AWholeProgramTestScriptsStatusesInItsToolRootsFile) {
  testing::reset();
  test_support::ScratchDir root("tavric-login-items");
  const std::string plist = "/home/me/Library/LaunchAgents/dev.tavric.desktop.plist";
  env::ScopedVar under("TAVRIC_TEST_TOOL_ROOT", root.path().string());
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::not_registered) << "no file";
  // The first two files hold usable numbers. The others each miss in one way: another path, a
  // number above or below the range, a string, an array at the top, and text cut short.
  const struct {
    std::string file;
    AppServiceStatus status;
  } cases[] = {
      {R"({")" + plist + R"(": 2})", AppServiceStatus::requires_approval},
      {R"({")" + plist + R"(": 1})", AppServiceStatus::enabled},
      {R"({")" + plist + R"(.old": 2})", AppServiceStatus::not_registered},
      {R"({")" + plist + R"(": 4})", AppServiceStatus::not_registered},
      {R"({")" + plist + R"(": -1})", AppServiceStatus::not_registered},
      {R"({")" + plist + R"(": "2"})", AppServiceStatus::not_registered},
      {R"([2])", AppServiceStatus::not_registered},
      {R"({")" + plist + R"(": 2)", AppServiceStatus::not_registered},  // cut short
  };
  // The file changes between asks within one process, so this also shows that no earlier answer is
  // kept.
  for (const auto& c : cases) {
    root.write("login-items.json", c.file);
    EXPECT_EQ(status_for_legacy_url(plist), c.status) << c.file;
  }
  root.write("login-items.json", R"({")" + plist + R"(": 2})");
  testing::set_status(plist, AppServiceStatus::enabled);
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::enabled) << "scripted in-process wins";
  // Dropping the scripted status comes first; otherwise it would answer before the environment is
  // looked at.
  testing::reset();
  env::ScopedVar unset("TAVRIC_TEST_TOOL_ROOT", std::nullopt);
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::not_registered) << "no root, no file read";
}

}  // namespace
}  // namespace platform::mac::servicemanagement
