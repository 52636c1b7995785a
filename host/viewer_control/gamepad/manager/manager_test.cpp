#include "host/viewer_control/gamepad/manager/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::gamepad::manager {
namespace {

TEST(GamepadManagerOpen, NoManagerWhateverTheSwitchAndZeroSaysTheGamepadIsDisabled) {
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 0}, {"1", 0}, {"", 0}, {"00", 0}, {"0", 1}};
  for (const auto& [value, lines] : cases) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    EXPECT_EQ(open(platform::env::Value::of(value)), nullptr) << value.value_or("(unset)");
    EXPECT_EQ(log->count("virtual gamepad disabled (TAVRIC_GAMEPAD=0)"), lines) << value.value_or("(unset)");
    platform::log::testing::reset_global();
  }
}

}  // namespace
}  // namespace tavric_host::gamepad::manager
