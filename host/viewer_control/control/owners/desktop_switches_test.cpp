#include "host/viewer_control/control/owners/desktop_switches.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/platform/reduce_motion/testing/scripted_spi.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::control::owners {
namespace {

using reduce_motion::testing::ScriptedSpi;

// The controller's request goes from the session's media owners to the
// setting the session roots' guards hold; the guards' count and the user's
// saved value stay, so the last session's end still puts the user's back.
TEST(DesktopSwitches, TheControllersRequestWritesTheSettingTheSessionGuardsHold) {
  auto spi = std::make_shared<ScriptedSpi>();
  auto sessions = std::make_shared<reduce_motion::Sessions>([spi] { return spi; });
  SessionMediaOwners owners(SessionMediaParts{.book = feedback::SessionFeedback::create(),
                                              .switches = std::make_shared<DesktopSwitches>(sessions)});
  {
    auto guard = reduce_motion::Session::start(sessions);  // a viewer session: on
    owners.set_reduce_motion(false);
    EXPECT_FALSE(spi->value);
    owners.set_reduce_motion(true);
    EXPECT_TRUE(spi->value);
    EXPECT_EQ(sessions->count(), 1U);
  }
  EXPECT_EQ(spi->writes, (std::vector<bool>{true, false, true, false}));  // the user's off came back

  // No system-audio lane or virtual camera here: nothing is touched.
  owners.apply_audio(true, 96);
  owners.enable_camera();
  owners.end_camera();
  EXPECT_EQ(spi->writes.size(), 4U);
  EXPECT_EQ(sessions->count(), 0U);
}

}  // namespace
}  // namespace tavric_host::control::owners
