// The WebTransport probe module's switches, read once per process. Both are
// on unless their variable is exactly "0".
//
//   if (wt_probe_diag::wt_capacity_probe_on()) ...
#pragma once

#include "platform/env/env.h"

namespace tavric_host::wt_probe_diag {

// True unless the value is exactly "0" (unset and non-text values included).
bool on_unless_zero(const platform::env::Value& value);

// TAVRIC_WT_CAPACITY_PROBE
extern platform::env::Switch<bool> WT_CAPACITY_PROBE;
// TAVRIC_WT_SINGLE_AUDIO_CAPACITY, read with this module's default (on).
extern platform::env::Switch<bool> WT_SINGLE_AUDIO_CAPACITY;

bool wt_capacity_probe_on();
bool wt_single_audio_capacity_on();

}  // namespace tavric_host::wt_probe_diag
