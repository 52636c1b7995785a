#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {

bool on_when_one(const platform::env::Value& value) { return value.text() == std::optional<std::string_view>("1"); }

bool mixed_audio_flag_enabled() { return CAPACITY_SWITCHES.mixed_audio.get(); }
bool mixed_frame_tracking_enabled() { return CAPACITY_SWITCHES.mixed_chroma.get(); }
bool wt_single_mixed_tracking_enabled() { return CAPACITY_SWITCHES.wt_single_mixed.get(); }

}  // namespace tavric_host::feedback
