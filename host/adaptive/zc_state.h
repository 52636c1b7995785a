// The process-wide values of the adaptive state, in one place: game mode,
// which the capture and encoder paths read on every frame.
// Relaxed loads: each is a hint, not a handshake.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavric_host::adaptive {

inline std::atomic<bool> GAME_MODE{false};

}  // namespace tavric_host::adaptive
