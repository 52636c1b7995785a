// The WebTransport probe module's switches, read once per process. Both are
// on unless their variable is exactly "0".
//
//   if (wt_probe_diag::wt_capacity_probe_on()) ...
#pragma once

#include "platform/env/env.h"

namespace tavric_host::wt_probe_diag {

// True unless the value is exactly "0" (unset and non-text values included).
bool on_unless_zero(const platform::env::Value& value);

// The probe module's switches, one object: each is read once per process
// from its variable.
struct ProbeSwitches {
  // TAVRIC_WT_CAPACITY_PROBE
  platform::env::Switch<bool> capacity_probe{"TAVRIC_WT_CAPACITY_PROBE", on_unless_zero};
  // TAVRIC_WT_SINGLE_AUDIO_CAPACITY, read with this module's default (on).
  platform::env::Switch<bool> single_audio_capacity{"TAVRIC_WT_SINGLE_AUDIO_CAPACITY", on_unless_zero};
};

inline constinit const ProbeSwitches PROBE_SWITCHES;

bool wt_capacity_probe_on();
bool wt_single_audio_capacity_on();

}  // namespace tavric_host::wt_probe_diag
