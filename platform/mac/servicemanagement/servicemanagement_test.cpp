#include "platform/mac/servicemanagement/servicemanagement.h"

#include <gtest/gtest.h>

namespace platform::mac::servicemanagement {
namespace {

TEST(ServiceManagement, StatusesArePerPropertyListAndSettingsRequestsCounted) {
  testing::reset();
  const std::string plist = "/Users/me/Library/LaunchAgents/dev.tavric.desktop.plist";
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::not_registered);
  testing::set_status(plist, AppServiceStatus::requires_approval);
  EXPECT_EQ(status_for_legacy_url(plist), AppServiceStatus::requires_approval);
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

}  // namespace
}  // namespace platform::mac::servicemanagement
