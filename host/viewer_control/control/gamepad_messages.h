// The message loop's gamepad messages: "gpad_arrive", "gpad" and
// "gpad_depart", from a viewer that may act, go to the process's gamepad
// manager (host/viewer_control/gamepad/manager). This host has no virtual-gamepad backend, so the composition
// passes no manager: the messages are taken and dropped, and the session
// says so once ("gpad message dropped"). A "gpad" stream is logged at its
// 1st message and every 240th, forwarded or not.
//
//   GamepadMessages pads(cid);
//   pads.take(message, may_act, manager);   // manager: nullptr when absent
#pragma once

#include <cstdint>

#include "host/viewer_control/gamepad/manager/manager.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::control {

using gamepad::GpadState;
using gamepad::manager::GamepadManager;

class GamepadMessages {
 public:
  explicit GamepadMessages(std::uint64_t cid) : cid_(cid) {}

  // One gamepad message (any other kind is ignored). `manager` is borrowed
  // for the call; nullptr when the process has none.
  void take(const input::ClientMessage& message, bool may_act, GamepadManager* manager);

 private:
  GamepadManager* usable(GamepadManager* manager);

  std::uint64_t cid_;
  std::uint64_t forwarded_ = 0;
  std::uint64_t dropped_ = 0;
  // Set once a message could not be delivered; the drop is then silent.
  bool latched_ = false;
};

}  // namespace tavric_host::control
