// The host window: opened or brought forward on a page, from any thread.
//
//   host_ui::open(app, "overview");   // returns at once; the loop does the work
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace tavric_app {

// Shows the program as a regular application, then brings the window with
// `label` forward, creating it on `page` when it does not exist. Runs on the
// shell's main thread. A window that cannot be created is logged.
void open_window_on_main(const ::platform::shell::App& app, const std::string& label, const std::string& page,
                         const std::string& title, double width, double height);

namespace host_ui {

inline constexpr std::string_view kLabel = "host";
inline constexpr std::string_view kPageEvent = "host-ui-page";

// Posts to the main thread: remembers `page`, opens or brings forward the
// window "host" and tells it which page to show. Returns at once.
void open(const ::platform::shell::App& app, std::string page);

// The page the host window shows ("overview" until something opens another).
std::string page();

namespace testing {
void reset_page();
}  // namespace testing

}  // namespace host_ui
}  // namespace tavric_app
