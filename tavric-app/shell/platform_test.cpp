// The platform services in a process that never stores an application
// handle: nothing is shown, and nothing counts as confirmed.
#include "tavric-app/shell/platform.h"

#include <gtest/gtest.h>

namespace tavric_app::platform {
namespace {

TEST(NoApplicationYet, NothingIsShownAndNothingIsConfirmed) {
  testing::forget_app();
  ASSERT_FALSE(app().has_value());
  EXPECT_FALSE(confirm("Tavric Desktop", "2 viewers are connected. Quit anyway?", "Quit"));
  EXPECT_EQ(choose_file("Send a file to the connected viewer(s)"), std::nullopt);
  copy_to_clipboard("https://example.test/");
  open_url("https://example.test/");
  show_info("Tavric Desktop", "nothing to show");
}

}  // namespace
}  // namespace tavric_app::platform
