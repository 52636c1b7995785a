#include "host/viewer_feedback/wt_probe_diag/switches.h"

namespace tavric_host::wt_probe_diag {

bool on_unless_zero(const platform::env::Value& value) { return value.bytes() != std::optional<std::string_view>("0"); }

constinit platform::env::Switch<bool> WT_CAPACITY_PROBE("TAVRIC_WT_CAPACITY_PROBE", on_unless_zero);
constinit platform::env::Switch<bool> WT_SINGLE_AUDIO_CAPACITY("TAVRIC_WT_SINGLE_AUDIO_CAPACITY", on_unless_zero);

bool wt_capacity_probe_on() { return WT_CAPACITY_PROBE.get(); }
bool wt_single_audio_capacity_on() { return WT_SINGLE_AUDIO_CAPACITY.get(); }

}  // namespace tavric_host::wt_probe_diag
