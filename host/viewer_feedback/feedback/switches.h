// The capacity switches of the session feedback hub, read once per process.
// Each is on only when its variable is exactly "1".
//
//   if (feedback::mixed_audio_flag_enabled()) ...
//   { platform::env::Switch<bool>::ScopedOverride on(feedback::MIXED_AUDIO_CAPACITY, true); ... }   // tests
#pragma once

#include "platform/env/env.h"

namespace tavric_host::feedback {

// True only for the exact value "1"; unset, other values and non-text values
// are off.
bool on_when_one(const platform::env::Value& value);

// TAVRIC_MIXED_AUDIO_CAPACITY: audio may ride along an explicit probe.
extern platform::env::Switch<bool> MIXED_AUDIO_CAPACITY;
// TAVRIC_MIXED_CHROMA_CAPACITY: chroma frames count in data-channel and frame-stream probes.
extern platform::env::Switch<bool> MIXED_CHROMA_CAPACITY;
// TAVRIC_WT_SINGLE_AUDIO_CAPACITY, the hub's reading (the probe module reads
// the same variable with the opposite default).
extern platform::env::Switch<bool> WT_SINGLE_AUDIO_CAPACITY_FORCED;
// TAVRIC_WT_SINGLE_MIXED_CAPACITY: the WebTransport single lane carries mixed receipts.
extern platform::env::Switch<bool> WT_SINGLE_MIXED_CAPACITY;

bool mixed_audio_flag_enabled();
bool mixed_frame_tracking_enabled();
bool wt_single_mixed_tracking_enabled();

}  // namespace tavric_host::feedback
