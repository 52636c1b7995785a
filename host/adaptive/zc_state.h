// Process-wide values of the feedback hub that the capture and encoder paths
// read on every frame. Relaxed loads: each is a hint, not a handshake.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavric_host::adaptive {

// The active base-wire codec value meaning "the AV1 tier owns the wire".
inline constexpr std::uint8_t kActiveCodecAv1 = 2;

inline std::atomic<bool> GAME_MODE{false};
inline std::atomic<bool> ZC_ADAPTIVE{false};
inline std::atomic<std::uint8_t> ZC_ACTIVE_CODEC{0};
inline std::atomic<bool> ZC_AV1_HEALTHY{false};
inline std::atomic<std::uint32_t> ZC_AV1_FPS{0};
// bps; 0 means unset.
inline std::atomic<std::uint32_t> ZC_TARGET_BITRATE{0};
// bps; 0 means none yet.
inline std::atomic<std::uint32_t> ZC_CHROMA_BITRATE{0};
// Wall µs of the last link report any session accepted; 0 means none yet.
inline std::atomic<std::uint64_t> LAST_FEEDBACK_US{0};

}  // namespace tavric_host::adaptive
