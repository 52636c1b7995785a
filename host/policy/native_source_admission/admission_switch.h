// Whether native source admission is on for this process: TAVRIC_NATIVE_SOURCE_ADMISSION
// exactly "1", read by the first caller and fixed from then on, so every
// negotiation, chain and encoder of one run sees the same answer.
#pragma once

#include "platform/env/env.h"

namespace tavric_host::native_source_admission {

namespace detail {
inline bool parse_switch(const platform::env::Value& v) { return v.text() == "1"; }
inline constinit platform::env::Switch<bool> admission_switch("TAVRIC_NATIVE_SOURCE_ADMISSION", parse_switch);
}  // namespace detail

inline bool enabled() { return detail::admission_switch.get(); }

// Tests: `platform::env::Switch<bool>::ScopedOverride on(switch_for_tests(), true);`
inline const platform::env::Switch<bool>& switch_for_tests() { return detail::admission_switch; }
// Tests that toggle it in place: stands in for the environment until set again.
inline void set_enabled(bool on) { (void)detail::admission_switch.exchange_override(on); }

}  // namespace tavric_host::native_source_admission
