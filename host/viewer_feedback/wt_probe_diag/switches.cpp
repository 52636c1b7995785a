/*
 * Only the exact text "0" turns a switch off; an unset variable compares unequal and so leaves it
 * on.
 */
#include "host/viewer_feedback/wt_probe_diag/switches.h"

namespace tavric_host::wt_probe_diag {

bool on_unless_zero(const platform::env::Value& value) { return value.bytes() != std::optional<std::string_view>("0"); }

bool wt_capacity_probe_on() { return PROBE_SWITCHES.capacity_probe.get(); }
bool wt_single_audio_capacity_on() { return PROBE_SWITCHES.single_audio_capacity.get(); }

}  // namespace tavric_host::wt_probe_diag
