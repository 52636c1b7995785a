// The process-wide values of the adaptive state, in one place: those of the
// feedback hub that the capture and encoder paths read on every frame.
// Relaxed loads: each is a hint, not a handshake.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavric_host::adaptive {

inline std::atomic<bool> GAME_MODE{false};
// bps; 0 means unset.
inline std::atomic<std::uint32_t> ZC_TARGET_BITRATE{0};
// bps; 0 means none yet.
inline std::atomic<std::uint32_t> ZC_CHROMA_BITRATE{0};

}  // namespace tavric_host::adaptive
