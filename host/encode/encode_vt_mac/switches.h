// Environment switches of the VideoToolbox encoder.
#pragma once

#include <optional>

namespace tavric_host::encode_vt_mac {

// `TAVRIC_VT_CONFIGURE_BEFORE_PREPARE`: on when unset; when set, on only for
// "1" after trimming white space. Read once per process.
bool configure_before_prepare();
// `TAVRIC_VT_DECIMATION_HINT`: off only for exactly "0". Read once per process.
bool decimation_hint_enabled();
// `TAVRIC_VT_TRACE` exactly "1": per-frame encoder trace lines. Read once per process.
bool vt_trace();
// `TAVRIC_VT_LTR`: false only for "0" after trimming. Read at every construction.
bool ltr_requested();
// `TAVRIC_FPSHINT` present (even empty). Read at every construction.
bool fps_hint_requested();

// The parsing rules, for values given directly.
bool configure_before_prepare_value(const char* value);
bool ltr_value(const char* value);

namespace testing {
// Overrides the once-read switches for a test's scope.
class ScopedSwitches {
 public:
  ScopedSwitches(std::optional<bool> configure_before_prepare, std::optional<bool> decimation_hint,
                 std::optional<bool> vt_trace = std::nullopt);
  ~ScopedSwitches();
  ScopedSwitches(const ScopedSwitches&) = delete;
  ScopedSwitches& operator=(const ScopedSwitches&) = delete;
};
}  // namespace testing

}  // namespace tavric_host::encode_vt_mac
