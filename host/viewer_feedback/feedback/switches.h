// The capacity switches of the session feedback hub, read once per process.
// Each is on only when its variable is exactly "1".
//
//   if (feedback::mixed_audio_flag_enabled()) ...
//   { platform::env::Switch<bool>::ScopedOverride on(feedback::CAPACITY_SWITCHES.mixed_audio, true); ... }   // tests
#pragma once

#include "platform/env/env.h"

namespace tavric_host::feedback {

// True only for the exact value "1"; unset, other values and non-text values
// are off.
bool on_when_one(const platform::env::Value& value);

// The hub's capacity switches, one object: each is read once per process
// from its variable.
struct CapacitySwitches {
  // TAVRIC_MIXED_AUDIO_CAPACITY: audio may ride along an explicit probe.
  platform::env::Switch<bool> mixed_audio{"TAVRIC_MIXED_AUDIO_CAPACITY", on_when_one};
  // TAVRIC_MIXED_CHROMA_CAPACITY: chroma frames count in data-channel and frame-stream probes.
  platform::env::Switch<bool> mixed_chroma{"TAVRIC_MIXED_CHROMA_CAPACITY", on_when_one};
  // TAVRIC_WT_SINGLE_AUDIO_CAPACITY, the hub's reading (the probe module reads
  // the same variable with the opposite default).
  platform::env::Switch<bool> wt_single_audio_forced{"TAVRIC_WT_SINGLE_AUDIO_CAPACITY", on_when_one};
  // TAVRIC_WT_SINGLE_MIXED_CAPACITY: the WebTransport single lane carries mixed receipts.
  platform::env::Switch<bool> wt_single_mixed{"TAVRIC_WT_SINGLE_MIXED_CAPACITY", on_when_one};
};

inline constinit const CapacitySwitches CAPACITY_SWITCHES;

// The mixed-audio switch under the name its older callers use; the same
// object, not a copy.
inline const platform::env::Switch<bool>& MIXED_AUDIO_CAPACITY = CAPACITY_SWITCHES.mixed_audio;

bool mixed_audio_flag_enabled();
bool mixed_frame_tracking_enabled();
bool wt_single_mixed_tracking_enabled();

}  // namespace tavric_host::feedback
