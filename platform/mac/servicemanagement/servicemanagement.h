// Stand-in for the system's login-items service (`SMAppService`): what it
// says of a legacy launch agent's property list, and its request to open
// System Settings at Login Items. Tests script the status per property-list
// path and read how often the settings were asked for. A test of the whole
// program, which cannot script it from inside, sets TAVRIC_TEST_TOOL_ROOT and
// writes `<root>/login-items.json`, an object of property-list path to the
// status's number (`{"/home/me/Library/LaunchAgents/x.plist": 2}`); a path
// scripted in-process wins over it.
//
//   auto status = servicemanagement::status_for_legacy_url("/Users/me/Library/LaunchAgents/dev.tavric.plist");
//   if (status == AppServiceStatus::requires_approval) servicemanagement::open_system_settings_login_items();
//
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::mac::servicemanagement {

// The service's statuses, with the system's numbering.
enum class AppServiceStatus : int { not_registered = 0, enabled = 1, requires_approval = 2, not_found = 3 };

std::string_view status_name(AppServiceStatus status);

// The status of the launch agent whose property list is at `plist_path`.
// Unscripted paths, and those the test root's file gives no known number,
// are not registered.
AppServiceStatus status_for_legacy_url(std::string_view plist_path);

// Asks the system to open System Settings at Login Items.
void open_system_settings_login_items();

namespace testing {

// Nothing scripted, nothing opened.
void reset();
void set_status(std::string_view plist_path, AppServiceStatus status);
// How often the Login Items settings were asked for since the last reset.
std::uint64_t settings_opened();

}  // namespace testing

}  // namespace platform::mac::servicemanagement
