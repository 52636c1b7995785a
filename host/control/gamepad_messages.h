// The message loop's gamepad messages: "gpad_arrive", "gpad" and
// "gpad_depart", from a viewer that may act, go to the process's gamepad
// manager. This host has no virtual-gamepad backend, so the composition
// passes no manager: the messages are taken and dropped, and the session
// says so once ("gpad message dropped"). A "gpad" stream is logged at its
// 1st message and every 240th, forwarded or not.
//
//   GamepadMessages pads(cid);
//   pads.take(message, may_act, manager);   // manager: nullptr when absent
#pragma once

#include <cstdint>

#include "host/input/client_message.h"

namespace tavric_host::control {

// The last pad state a viewer reported in its "gpad" message.
struct GpadState {
  std::uint32_t b = 0;
  std::uint8_t lt = 0;
  std::uint8_t rt = 0;
  std::int16_t lx = 0;
  std::int16_t ly = 0;
  std::int16_t rx = 0;
  std::int16_t ry = 0;
};

// The gamepad manager as the message loop drives it. None of its operations
// waits.
class GamepadManager {
 public:
  virtual ~GamepadManager() = default;
  // Read before every use; a manager that is not healthy gets nothing.
  virtual bool healthy() const = 0;
  virtual void arrive(std::uint64_t cid, std::uint8_t slot, std::uint64_t generation, bool rumble) = 0;
  virtual void depart(std::uint64_t cid, std::uint8_t slot, std::uint64_t generation) = 0;
  virtual void state(std::uint64_t cid, std::uint8_t slot, std::uint64_t generation, const GpadState& state) = 0;
};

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
