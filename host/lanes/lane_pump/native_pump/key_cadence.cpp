/*
 * Judges units and lags against shared timestamps that keys and key requests both reset. A lag
 * shuts the gate classify checks before passing deltas. classify never issues an armed lag
 * request, so the caller must poll take_due_lag_request.
 */
#include "host/lanes/lane_pump/native_pump/key_cadence.h"

namespace tavric_host::lane_pump::native_pump {

CadenceVerdict KeyCadence::classify(const CadenceUnit& unit, rt::Instant now, const CadenceEnv& env) {
  CadenceVerdict v;
  if (unit.key) {
    last_key_event_ = periodic_reference_ = now;
    if (!env.warm_fence_pending) deltas_open_ = true;
    last_key_bytes_ = unit.bytes;
    deferral_deadline_.reset();
    armed_lag_.reset();
    v.send = true;
    return v;
  }
  // No cadence request is made behind a closed gate either.
  if (!deltas_open_) return v;
  v.send = true;
  if (unit.idle_refresh && !env.game_mode) {
    // last_key_event_ stays put, so a refresh delays the cadence but not a lag's request.
    periodic_reference_ = now;
    deferral_deadline_.reset();
    return v;
  }
  const bool budget = env.budget_interval && !env.game_mode;
  key_interval_ = budget ? env.budget_interval(key_interval_, last_key_bytes_) : kDefaultKeyInterval;
  if (now - periodic_reference_ <= key_interval_) return v;
  const bool deferrable = budget && env.deferral_on && key_interval_ == kDeferredInterval && env.viewer_progressing;
  v.progress = deferrable && env.viewer_progressing();
  if (v.progress) {
    if (!deferral_deadline_) {
      // With the reference at 1000 s this gives 1030 s, however late the first overdue delta
      // comes.
      deferral_deadline_ = periodic_reference_ + key_interval_ + kDeferredInterval;
      v.deferral_began = true;
    }
    if (now < *deferral_deadline_) return v;
  }
  v.deferral_ended = deferral_deadline_.has_value();
  deferral_deadline_.reset();
  v.request = KeyReason::NativeCadence;
  // Counting from the request, not the key's arrival, keeps the next delta from asking again.
  key_requested(now);
  return v;
}

std::optional<KeyReason> KeyCadence::on_lagged(rt::Instant now) {
  deltas_open_ = false;
  if (now - last_key_event_ > kLagKeySpacing) {
    key_requested(now);
    return KeyReason::NativeLag;
  }
  // Too soon after a key to ask again now, but the gate stays shut until a
  // key comes: ask once the spacing has passed.
  if (!armed_lag_) armed_lag_ = last_key_event_ + kLagKeySpacing;
  return std::nullopt;
}

std::optional<KeyReason> KeyCadence::take_due_lag_request(rt::Instant now) {
  if (!armed_lag_ || now < *armed_lag_) return std::nullopt;
  // Clears armed_lag_, so a repeat call returns nothing.
  key_requested(now);
  return KeyReason::NativeLag;
}

}  // namespace tavric_host::lane_pump::native_pump
