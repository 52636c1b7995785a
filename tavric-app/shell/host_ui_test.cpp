// The host window opened on a page from another thread: one window per
// label, the page told by event and remembered for the page command, and
// only the host window resizable.
#include "tavric-app/shell/host_ui.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tavric-app/shell/live_shell_testing.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app::host_ui {
namespace {

// Waits until what was posted to the loop before has run.
void settle(const ::platform::shell::App& app) {
  std::promise<void> done;
  auto f = done.get_future();
  ASSERT_TRUE(app.run_on_main([&done] { done.set_value(); }));
  f.get();
}

TEST(HostUiTest, OpeningAnotherPageSwitchesTheOpenWindow) {
  testing::reset_page();
  shell::LiveShell live;
  EXPECT_EQ(page(), "overview");
  open(live.app(), "overview");
  open(live.app(), "access");
  settle(live.app());
  EXPECT_EQ(live.shell.window_labels(), std::vector<std::string>{"host"});
  const auto host = live.shell.window("host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->spec.page, "host.html");
  EXPECT_EQ(host->spec.title, "Tavric Desktop");
  EXPECT_EQ(host->spec.width, 885);
  EXPECT_EQ(host->spec.height, 630);
  EXPECT_TRUE(host->spec.resizable);
  const std::vector<std::pair<std::string, std::string>> told{{"host-ui-page", "\"overview\""},
                                                              {"host-ui-page", "\"access\""}};
  EXPECT_EQ(host->events, told);
  EXPECT_EQ(page(), "access");
  EXPECT_EQ(platform::mac::activation_policy(), platform::mac::ActivationPolicy::regular);

  ASSERT_TRUE(live.app().run_on_main(
      [app = live.app()] { open_window_on_main(app, "update", "update.html", "Software Update", 640, 470); }));
  settle(live.app());
  const auto update = live.shell.window("update");
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->spec.resizable);
  testing::reset_page();
}

}  // namespace
}  // namespace tavric_app::host_ui
