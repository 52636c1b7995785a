// The desktop resolution floor: at a low target bit rate the base layer of a
// desktop is encoded at the display's logical size ("logical") or at most
// 1280 x 800 ("floor") instead of its source size ("full"). A hysteresis
// state machine per capture chain picks the band from the rate so the size
// does not flap; `TAVRIC_BAND_HYSTERESIS` = "1" adds a 20 s hold after a
// change and 10 s pending downgrades above the emergency rates.
//
//   DesktopFloorState floor;                    // one per capture chain, under its lock
//   auto size = floor.floor({.source_id = 7, .src_w = 2880, .src_h = 1800, .logical = {{1440, 900}},
//                            .rate_bps = 600'000, .adaptive_active = true, .floor_enabled = true}, now);
//   if (size) { /* encode at *size */ }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/env/env.h"

namespace tavric_host::adaptive {

using FloorInstant = std::chrono::steady_clock::time_point;

inline constexpr std::uint8_t kBandFull = 0;
inline constexpr std::uint8_t kBandLogical = 1;
inline constexpr std::uint8_t kBandFloor = 2;
inline constexpr std::uint8_t kBandUndecided = 255;

// "full", "logical", "floor"; "full" for anything else.
std::string_view band_label(std::uint8_t band) noexcept;

// TAVRIC_BAND_HYSTERESIS, read once; on only for exactly "1".
extern const platform::env::Switch<bool> BAND_HYSTERESIS;

class FloorStability {
 public:
  // The band for this observation of the target rate (bps); `hold` is the
  // chain's geometry-hold flag.
  std::uint8_t observe(std::uint64_t rate_bps, FloorInstant now, bool hold);
  void reset() { *this = FloorStability{}; }
  std::uint8_t band() const noexcept { return band_; }

 private:
  void take(std::uint8_t band, FloorInstant now);
  std::uint8_t band_ = kBandUndecided;
  std::optional<FloorInstant> band_since_;
  std::optional<FloorInstant> last_seen_;
  bool last_hold_ = false;
  std::uint8_t up_target_ = 0;
  std::optional<FloorInstant> up_since_;
  std::uint8_t down_target_ = 0;
  std::optional<FloorInstant> down_since_;
};

struct FloorInput {
  std::uint64_t source_id = 0;
  std::uint32_t src_w = 0;
  std::uint32_t src_h = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> logical;
  std::uint32_t target_w = 0;
  std::uint32_t target_h = 0;
  std::uint64_t rate_bps = 0;
  bool adaptive_active = false;
  bool game_mode = false;
  bool floor_enabled = false;
  bool geometry_hold = false;
};

class DesktopFloorState {
 public:
  // The size to encode at, or none for the source size (also when the floor
  // does not apply: no usable logical size, no rate, game mode, not
  // adaptive, or switched off). A new source, size or target starts the
  // band over.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> floor(const FloorInput& in, FloorInstant now);
  std::uint8_t band() const noexcept { return band_; }

 private:
  bool valid_ = false;
  std::uint64_t source_id_ = 0;
  std::uint32_t key_[6] = {0, 0, 0, 0, 0, 0};  // src w/h, logical w/h, target w/h
  FloorStability stability_;
  std::uint8_t band_ = 0;
};

// Rounds half away from zero, then 16 below 32, else down to a multiple of 16.
std::uint32_t snap_floor_dimension(double x) noexcept;

}  // namespace tavric_host::adaptive
