#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {

bool on_when_one(const platform::env::Value& value) { return value.text() == std::optional<std::string_view>("1"); }

constinit platform::env::Switch<bool> MIXED_AUDIO_CAPACITY("TAVRIC_MIXED_AUDIO_CAPACITY", on_when_one);
constinit platform::env::Switch<bool> MIXED_CHROMA_CAPACITY("TAVRIC_MIXED_CHROMA_CAPACITY", on_when_one);
constinit platform::env::Switch<bool> WT_SINGLE_AUDIO_CAPACITY_FORCED("TAVRIC_WT_SINGLE_AUDIO_CAPACITY", on_when_one);
constinit platform::env::Switch<bool> WT_SINGLE_MIXED_CAPACITY("TAVRIC_WT_SINGLE_MIXED_CAPACITY", on_when_one);

bool mixed_audio_flag_enabled() { return MIXED_AUDIO_CAPACITY.get(); }
bool mixed_frame_tracking_enabled() { return MIXED_CHROMA_CAPACITY.get(); }
bool wt_single_mixed_tracking_enabled() { return WT_SINGLE_MIXED_CAPACITY.get(); }

}  // namespace tavric_host::feedback
