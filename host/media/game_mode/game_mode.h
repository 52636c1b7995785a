// Game mode: a host setting, not a chain's. The host builds one when it
// starts and hands it, by shared pointer, to whoever reads it: the capture
// chains (with their run's policy and ladders), the ladders' ports, the
// sessions' feedback hubs, negotiation, admission and egress. A reader
// handed none sees game mode off. A hint, not a handshake: relaxed loads and
// stores.
//
//   auto game = std::make_shared<game_mode::GameMode>();
//   game->set(true);
//   if (game_mode::on(game.get())) { /* shed resolution, not frames */ }
#pragma once

#include <atomic>

namespace tavric_host::game_mode {

class GameMode {
 public:
  bool on() const noexcept { return on_.load(std::memory_order_relaxed); }
  void set(bool on) noexcept { on_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_{false};
};

// Off for a reader handed none.
inline bool on(const GameMode* mode) noexcept { return mode != nullptr && mode->on(); }

}  // namespace tavric_host::game_mode
