/*
 * Splits a trial value into tokens, routes each to the parameter registered under its key, and
 * converts the text to the parameter's type. ParseFieldTrial first builds a key map, then walks
 * the value from left to right, and at the end notifies the parameters it was given. A parameter's
 * Parse usually calls a ParseTypedParameter specialisation, where an empty result means refusal,
 * and ParseFieldTrial turns that refusal into a warning and carries on with the next token.
 */
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>

#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {

// A fixed ASCII set, so unlike std::isspace the answer does not depend on the locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a 64-bit integer as "%lld" does: leading blanks, an optional sign,
// decimal digits; the rest is ignored.
std::optional<long long> ReadLongLong(std::string_view text) {
  // A string_view need not end in a null character, which strtoll requires.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // On overflow strtoll returns the nearest long long limit, which the int and unsigned readers
  // then refuse through their range checks.
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str()) return std::nullopt;
  return value;
}

}  // namespace

void ParseFieldTrial(std::initializer_list<FieldTrialParameterInterface*> fields, std::string_view trial_string) {
  std::map<std::string, FieldTrialParameterInterface*, std::less<>> field_map;
  FieldTrialParameterInterface* keyless_field = nullptr;
  for (FieldTrialParameterInterface* field : fields) {
    field->used_ = true;
    // A parameter with sub-parameters is not reachable by its own key, but it still receives
    // ParseDone below; its sub-parameters do not, unless they are also in the list.
    if (!field->sub_parameters_.empty()) {
      for (FieldTrialParameterInterface* sub : field->sub_parameters_) {
        sub->used_ = true;
        field_map[sub->key_] = sub;
      }
      continue;
    }
    if (field->key_.empty()) {
      keyless_field = field;
    } else {
      // If two parameters share a key, the later one replaces the earlier in the map.
      field_map[field->key_] = field;
    }
  }

  bool logged_unknown_key = false;
  std::string_view tail = trial_string;
  while (!tail.empty()) {
    const size_t key_end = tail.find_first_of(",:");
    std::string_view key = tail.substr(0, key_end);
    std::optional<std::string> opt_value;
    if (key_end == std::string_view::npos) {
      tail = {};
    } else if (tail[key_end] == ':') {
      // The search for the comma starts after the first ":", so "text:a:b:c" gives the key "text"
      // and the value "a:b:c".
      const size_t value_end = tail.find(',', key_end + 1);
      opt_value.emplace(tail.substr(
          key_end + 1, value_end == std::string_view::npos ? std::string_view::npos : value_end - key_end - 1));
      tail = value_end == std::string_view::npos ? std::string_view() : tail.substr(value_end + 1);
    } else {
      // A trailing comma leaves an empty tail and ends the loop, while ",," in the middle produces
      // a token with an empty key.
      tail = tail.substr(key_end + 1);
    }

    auto field = field_map.find(key);
    // Tokens are applied in order, so when a key repeats, the last accepted value wins.
    if (field != field_map.end()) {
      if (!field->second->Parse(std::move(opt_value))) {
        GOOGCC_LOG(LS_WARNING) << "Failed to read field with key: '" << key << "' in trial: \"" << trial_string << "\"";
      }
    } else if (!opt_value && keyless_field != nullptr && !key.empty()) {
      if (!keyless_field->Parse(std::string(key))) {
        GOOGCC_LOG(LS_WARNING) << "Failed to read empty key field with value '" << key << "' in trial: \""
                               << trial_string << "\"";
      }
    } else if (key.empty() || key[0] != '_') {
      if (!logged_unknown_key) {
        logged_unknown_key = true;
        GOOGCC_LOG(LS_INFO) << "No field with key: '" << key << "' (found in trial: \"" << trial_string << "\")";
        std::string valid_keys;
        for (const auto& [name, unused] : field_map) {
          valid_keys += name;
          valid_keys += ", ";
        }
        GOOGCC_LOG(LS_INFO) << "Valid keys are: " << valid_keys;
      }
    }
  }

  for (FieldTrialParameterInterface* field : fields) field->ParseDone();
}

template <>
std::optional<bool> ParseTypedParameter<bool>(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

template <>
std::optional<double> ParseTypedParameter<double>(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str()) return std::nullopt;
  while (*end != '\0' && IsBlank(*end)) ++end;
  // "50%" and "50 %" both give 0.5; any other trailing text is ignored, so "3x" gives 3.
  if (*end == '%') value /= 100.0;
  return value;
}

template <>
std::optional<int> ParseTypedParameter<int>(std::string_view text) {
  const std::optional<long long> value = ReadLongLong(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

template <>
std::optional<unsigned> ParseTypedParameter<unsigned>(std::string_view text) {
  const std::optional<long long> value = ReadLongLong(text);
  // The sign is checked before the cast, which would otherwise wrap -1 to the largest unsigned
  // value.
  if (!value || *value < 0 || *value > std::numeric_limits<unsigned>::max()) return std::nullopt;
  return static_cast<unsigned>(*value);
}

template <>
std::optional<std::string> ParseTypedParameter<std::string>(std::string_view text) {
  return std::string(text);
}

template <>
std::optional<std::optional<int>> ParseTypedParameter<std::optional<int>>(std::string_view text) {
  // The outer optional says whether the text was accepted, the inner one holds the value.
  // Returning a plain std::nullopt here would mean refusal instead of "accepted, no value".
  if (text.empty()) return std::optional<std::optional<int>>(std::in_place, std::nullopt);
  const std::optional<int> value = ParseTypedParameter<int>(text);
  if (!value) return std::nullopt;
  return std::optional<int>(*value);
}

template <>
std::optional<std::optional<double>> ParseTypedParameter<std::optional<double>>(std::string_view text) {
  if (text.empty()) return std::optional<std::optional<double>>(std::in_place, std::nullopt);
  const std::optional<double> value = ParseTypedParameter<double>(text);
  if (!value) return std::nullopt;
  return std::optional<double>(*value);
}

template <>
std::optional<std::optional<unsigned>> ParseTypedParameter<std::optional<unsigned>>(std::string_view text) {
  if (text.empty()) return std::optional<std::optional<unsigned>>(std::in_place, std::nullopt);
  const std::optional<unsigned> value = ParseTypedParameter<unsigned>(text);
  if (!value) return std::nullopt;
  return std::optional<unsigned>(*value);
}

bool FieldTrialFlag::Parse(std::optional<std::string> text) {
  if (!text) {
    value_ = true;
    return true;
  }
  // "key:" arrives as empty text, not as an absent value, so it is refused and does not switch the
  // flag on.
  const std::optional<bool> parsed = ParseTypedParameter<bool>(*text);
  if (!parsed) return false;
  value_ = *parsed;
  return true;
}

}  // namespace webrtc
