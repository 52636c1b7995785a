// The process-wide values of the adaptive state, in one place: those of the
// feedback hub that the capture and encoder paths read on every frame.
// Relaxed loads: each is a hint, not a handshake.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavric_host::adaptive {

// The active base-wire codec value meaning "the AV1 tier owns the wire".
inline constexpr std::uint8_t kActiveCodecAv1 = 2;

inline std::atomic<bool> GAME_MODE{false};
inline std::atomic<std::uint8_t> ZC_ACTIVE_CODEC{0};
// Starts true: the AV1 encoder is only made once the AV1 tier owns the wire,
// so a flag that started false would keep every session off the tier. A
// failed creation clears it and the next successful one sets it again.
inline std::atomic<bool> ZC_AV1_HEALTHY{true};
// bps; 0 means unset.
inline std::atomic<std::uint32_t> ZC_TARGET_BITRATE{0};
// bps; 0 means none yet.
inline std::atomic<std::uint32_t> ZC_CHROMA_BITRATE{0};

}  // namespace tavric_host::adaptive
