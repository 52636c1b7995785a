// The process's virtual gamepad manager, as the control channel drives it:
// a viewer's pad arrives in a slot, reports its state and departs, each under
// the session's connection id and a controller generation. On a platform with
// a virtual-gamepad backend it would present the pads to the system; this
// host has none, so the composition hands every session no manager and the
// control channel drops pad messages (host/viewer_control/control/gamepad_messages.h).
//
//   auto manager = gamepad::manager::open(platform::env::read("TAVRIC_GAMEPAD"));   // once, by the composition
//   if (manager != nullptr && manager->healthy()) manager->state(cid, slot, gen, state);
#pragma once

#include <cstdint>
#include <memory>

#include "host/viewer_control/gamepad/gpad_state.h"
#include "platform/env/env.h"

namespace tavric_host::gamepad::manager {

// None of the operations waits.
class GamepadManager {
 public:
  virtual ~GamepadManager() = default;
  // Read before every use; a manager that is not healthy gets nothing.
  virtual bool healthy() const = 0;
  virtual void arrive(std::uint64_t cid, std::uint8_t slot, std::uint64_t generation, bool rumble) = 0;
  virtual void depart(std::uint64_t cid, std::uint8_t slot, std::uint64_t generation) = 0;
  // Only the latest state of each pad counts: states replace each other, they are not queued.
  virtual void state(std::uint64_t cid, std::uint8_t slot, std::uint64_t generation, const GpadState& state) = 0;
};

// The process's manager, made once by the host's composition from the
// `TAVRIC_GAMEPAD` switch: none in every case, as there is no backend to start;
// "0" says first that the virtual gamepad is disabled.
std::shared_ptr<GamepadManager> open(const platform::env::Value& gamepad_switch);

}  // namespace tavric_host::gamepad::manager
