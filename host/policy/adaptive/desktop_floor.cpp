#include "host/policy/adaptive/desktop_floor.h"

#include <algorithm>
#include <cmath>

namespace tavric_host::adaptive {
namespace {

using std::chrono::seconds;

bool band_hysteresis_parse(const platform::env::Value& v) { return v.text() == std::optional<std::string_view>("1"); }

}  // namespace

constinit const platform::env::Switch<bool> BAND_HYSTERESIS("TAVRIC_BAND_HYSTERESIS", band_hysteresis_parse);

std::string_view band_label(std::uint8_t band) noexcept {
  switch (band) {
    case kBandLogical: return "logical";
    case kBandFloor: return "floor";
    default: return "full";
  }
}

std::uint32_t snap_floor_dimension(double x) noexcept {
  const double r = std::round(x);
  if (r < 32.0) return 16;
  const auto v = static_cast<std::uint64_t>(r);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v - v % 16, 0xFFFFFFF0u));
}

void FloorStability::take(std::uint8_t band, FloorInstant now) {
  band_ = band;
  band_since_ = now;
  up_since_.reset();
  down_since_.reset();
}

std::uint8_t FloorStability::observe(std::uint64_t rate_bps, FloorInstant now, bool hold) {
  if (rate_bps == 0) {
    reset();
    return kBandFull;
  }
  if (last_seen_ && (now < *last_seen_ || now - *last_seen_ > seconds(1))) up_since_.reset();
  last_seen_ = now;
  const bool previous_hold = std::exchange(last_hold_, hold);

  std::uint8_t raw = kBandLogical;
  if (rate_bps <= 750'000) {
    raw = kBandFloor;
  } else if (!hold && rate_bps > 3'000'000) {
    raw = kBandFull;
  }

  if (band_ == kBandUndecided) {
    band_ = raw;
    band_since_.reset();
    up_since_.reset();
    down_since_.reset();
    return raw;
  }
  if (raw == band_) {
    up_since_.reset();
    down_since_.reset();
    return band_;
  }
  if (hold != previous_hold) {
    // A change of the hold flag lifts the 20 s hold after the last change.
    band_since_ = now.time_since_epoch() >= seconds(20) ? now - seconds(20) : now;
  }

  if (raw > band_) {
    if (!BAND_HYSTERESIS.get()) {
      take(raw, now);
      return raw;
    }
    up_since_.reset();
    const bool emergency = (band_ == kBandFull && rate_bps < 1'500'000) || (band_ != kBandFull && rate_bps < 375'000);
    if (emergency) {
      take(raw, now);
      return raw;
    }
    if (down_since_ && down_target_ == raw) {
      if (now - *down_since_ >= seconds(10)) {
        take(raw, now);
        return raw;
      }
      return band_;
    }
    down_target_ = raw;
    down_since_ = now;
    return band_;
  }

  // An upgrade (raw < band).
  if (BAND_HYSTERESIS.get() && hold == previous_hold && band_since_ &&
      std::chrono::duration_cast<seconds>(now - *band_since_).count() <= 19) {
    up_since_.reset();
    down_since_.reset();
    return band_;
  }
  down_since_.reset();
  std::uint8_t strict = kBandFloor;
  if (rate_bps >= 3'600'000) {
    strict = kBandFull;
  } else if (rate_bps >= 900'000) {
    strict = kBandLogical;
  }
  if (strict >= band_) {
    up_since_.reset();
    return band_;
  }
  if (up_since_ && up_target_ == strict) {
    if (now - *up_since_ >= seconds(2)) {
      take(strict, now);
      return strict;
    }
    return band_;
  }
  up_target_ = strict;
  up_since_ = now;
  return band_;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> DesktopFloorState::floor(const FloorInput& in,
                                                                                FloorInstant now) {
  const bool applies = in.logical && in.logical->first >= 1 && in.logical->first <= in.src_w &&
                       in.logical->second >= 1 && in.logical->second <= in.src_h && in.rate_bps != 0 && !in.game_mode &&
                       in.adaptive_active && in.floor_enabled;
  if (!applies) {
    valid_ = false;
    stability_.reset();
    band_ = 0;
    return std::nullopt;
  }
  const std::uint32_t key[6] = {in.src_w, in.src_h, in.logical->first, in.logical->second, in.target_w, in.target_h};
  if (!valid_ || source_id_ != in.source_id || !std::equal(std::begin(key), std::end(key), std::begin(key_))) {
    stability_.reset();
    source_id_ = in.source_id;
    std::copy(std::begin(key), std::end(key), std::begin(key_));
    valid_ = true;
  }
  const std::uint8_t b = stability_.observe(in.rate_bps, now, in.geometry_hold);
  band_ = b;
  if (b == kBandFull) return std::nullopt;

  const double sw = in.src_w;
  const double sh = in.src_h;
  double lw = in.logical->first;
  double lh = in.logical->second;
  if (b == kBandFloor) {
    lw = std::min(lw, 1280.0);
    lh = std::min(lh, 800.0);
  }
  const double s = std::min({lw / sw, lh / sh, 1.0});
  if (s >= 0.999) return std::pair{in.src_w, in.src_h};
  return std::pair{std::min(snap_floor_dimension(s * sw), in.src_w), std::min(snap_floor_dimension(s * sh), in.src_h)};
}

}  // namespace tavric_host::adaptive
