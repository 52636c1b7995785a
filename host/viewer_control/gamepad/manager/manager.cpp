#include "host/viewer_control/gamepad/manager/manager.h"

#include "platform/log/log.h"

namespace tavric_host::gamepad::manager {

std::shared_ptr<GamepadManager> open(const platform::env::Value& gamepad_switch) {
  if (gamepad_switch.text() == "0") {
    TAVRIC_INFO("tavric_host::gamepad::manager", "virtual gamepad disabled (TAVRIC_GAMEPAD=0)");
  }
  return nullptr;
}

}  // namespace tavric_host::gamepad::manager
