// Field-trial readers for the unit types: "300kbps", "15 ms", "2s", "inf".
// Units are case-sensitive; a number without unit is read in kbps (rates),
// bytes (sizes) or milliseconds (durations). Values are truncated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"

namespace webrtc {

struct ValueWithUnit {
  double value = 0;
  std::string unit;
};

// "inf" and "-inf" exactly give the infinities with no unit; otherwise a
// number, optional blanks and an optional unit of at most 7 non-blank
// characters.
std::optional<ValueWithUnit> ParseValueWithUnit(std::string_view text);

template <>
std::optional<DataRate> ParseTypedParameter<DataRate>(std::string_view text);
template <>
std::optional<DataSize> ParseTypedParameter<DataSize>(std::string_view text);
template <>
std::optional<TimeDelta> ParseTypedParameter<TimeDelta>(std::string_view text);
template <>
std::optional<std::optional<DataRate>> ParseTypedParameter<std::optional<DataRate>>(std::string_view text);
template <>
std::optional<std::optional<DataSize>> ParseTypedParameter<std::optional<DataSize>>(std::string_view text);
template <>
std::optional<std::optional<TimeDelta>> ParseTypedParameter<std::optional<TimeDelta>>(std::string_view text);

}  // namespace webrtc
