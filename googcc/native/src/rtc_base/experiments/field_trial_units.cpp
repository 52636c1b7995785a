/*
 * Turns field-trial text into rates, sizes and durations. ParseValueWithUnit splits the text into
 * a number and a unit string, each unit type's reader scales the number to bits per second, bytes
 * or microseconds, and Truncated makes the whole count its factory takes. A failure at any step
 * comes back as an empty optional, so a caller can keep its old value. The readers for optional
 * types go through OptionalOf, which adds empty text as a valid way to say "no value".
 */
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace webrtc {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whole units from a real count; NaN is refused and values beyond the 64-bit
// range become the infinities.
std::optional<std::int64_t> Truncated(double value) {
  // strtod accepts "nan", so this can be reached from trial text; NaN would fail both range tests
  // below and end in an undefined cast.
  if (std::isnan(value)) return std::nullopt;
  // The literal rounds to 2^63, one more than the largest int64_t, so the test must be >= to keep
  // 2^63 itself away from the cast.
  if (value >= 9.2233720368547748e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547748e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The outer optional says whether the text was accepted, the inner one whether it holds a value:
// "" gives an engaged outer with an empty inner, "abc" an empty outer.
template <typename T>
std::optional<std::optional<T>> OptionalOf(std::string_view text) {
  // std::in_place engages the outer optional; returning plain std::nullopt would report a refusal
  // instead.
  if (text.empty()) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
  std::optional<T> value = ParseTypedParameter<T>(text);
  if (!value) return std::nullopt;
  return std::optional<T>(*value);
}

}  // namespace

std::optional<ValueWithUnit> ParseValueWithUnit(std::string_view text) {
  if (text == "inf") return ValueWithUnit{std::numeric_limits<double>::infinity(), ""};
  if (text == "-inf") return ValueWithUnit{-std::numeric_limits<double>::infinity(), ""};
  // strtod needs a terminated string, and a string_view may be a slice from the middle of a longer
  // trial.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // strtod leaves end at the start when it finds no number, so "" and "kbps" are refused here.
  if (end == copy.c_str()) return std::nullopt;
  while (*end != '\0' && IsBlank(*end)) ++end;
  // "seconds", the longest unit the readers below know, just fits the limit of 7. For "15 ms" the
  // value is 15, the blank is skipped and the unit is "ms".
  std::string unit;
  while (*end != '\0' && !IsBlank(*end) && unit.size() < 7) unit += *end++;
  return ValueWithUnit{value, unit};
}

template <>
std::optional<DataRate> ParseTypedParameter<DataRate>(std::string_view text) {
  const std::optional<ValueWithUnit> parsed = ParseValueWithUnit(text);
  if (!parsed) return std::nullopt;
  // Only an infinity without unit maps directly; one with a unit goes on through the scaling and
  // ends at the int64_t limits in Truncated.
  if (std::isinf(parsed->value) && parsed->unit.empty()) {
    return parsed->value > 0 ? DataRate::PlusInfinity() : DataRate::MinusInfinity();
  }
  double bps = 0;
  if (parsed->unit.empty() || parsed->unit == "kbps") {
    // Scaling comes before truncation, so fractions of a kilobit survive: "0.5" gives 500 bps and
    // "1.2345" gives 1234 bps.
    bps = parsed->value * 1000;
  } else if (parsed->unit == "bps") {
    bps = parsed->value;
  } else {
    return std::nullopt;
  }
  const std::optional<std::int64_t> whole = Truncated(bps);
  if (!whole) return std::nullopt;
  return DataRate::BitsPerSec(*whole);
}

template <>
std::optional<DataSize> ParseTypedParameter<DataSize>(std::string_view text) {
  const std::optional<ValueWithUnit> parsed = ParseValueWithUnit(text);
  if (!parsed) return std::nullopt;
  if (!parsed->unit.empty() && parsed->unit != "bytes") return std::nullopt;
  // There is no separate branch for "inf" here: Truncated turns it into the int64_t limit. A
  // fraction is dropped, so "1500.9" gives 1500 bytes.
  const std::optional<std::int64_t> whole = Truncated(parsed->value);
  if (!whole) return std::nullopt;
  return DataSize::Bytes(*whole);
}

template <>
std::optional<TimeDelta> ParseTypedParameter<TimeDelta>(std::string_view text) {
  const std::optional<ValueWithUnit> parsed = ParseValueWithUnit(text);
  if (!parsed) return std::nullopt;
  double us = 0;
  if (parsed->unit.empty() || parsed->unit == "ms") {
    // "1.5" becomes 1500 us, and "2s" takes the last branch to 2000000 us.
    us = parsed->value * 1e3;
  } else if (parsed->unit == "us") {
    us = parsed->value;
  } else if (parsed->unit == "s" || parsed->unit == "seconds") {
    us = parsed->value * 1e6;
  } else {
    return std::nullopt;
  }
  const std::optional<std::int64_t> whole = Truncated(us);
  if (!whole) return std::nullopt;
  return TimeDelta::Micros(*whole);
}

template <>
std::optional<std::optional<DataRate>> ParseTypedParameter<std::optional<DataRate>>(std::string_view text) {
  return OptionalOf<DataRate>(text);
}
template <>
std::optional<std::optional<DataSize>> ParseTypedParameter<std::optional<DataSize>>(std::string_view text) {
  return OptionalOf<DataSize>(text);
}
template <>
std::optional<std::optional<TimeDelta>> ParseTypedParameter<std::optional<TimeDelta>>(std::string_view text) {
  return OptionalOf<TimeDelta>(text);
}

}  // namespace webrtc
