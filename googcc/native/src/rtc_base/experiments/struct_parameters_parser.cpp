/*
 * Moves values between trial text and the caller's fields without the parser knowing their types.
 * ParserFor pairs a parse and an encode function for a type behind void pointers, and each member
 * record joins such a pair to a key and a field address. Parse cuts the text into tokens and
 * writes through those addresses; Encode reads the fields back in member order. The fields stay
 * the caller's and must be alive whenever either is called.
 */
#include "googcc/native/src/rtc_base/experiments/struct_parameters_parser.h"

#include <cstdio>

#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace struct_parser_impl {
namespace {

// The field must really be a T, which AddMembers ensures by choosing the parser from the pointer's
// type. The write comes only after a successful read, so a refused value leaves the field alone.
// For an optional DataSize, empty text is a success and clears the field.
template <typename T>
bool ParseInto(std::string_view text, void* field) {
  std::optional<T> value = ParseTypedParameter<T>(text);
  if (!value) return false;
  *static_cast<T*>(field) = std::move(*value);
  return true;
}

// "%g" keeps six significant digits, so 1234567 is written as "1.23457e+06" and does not read back
// exactly.
void EncodeDouble(double value, std::string* out) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%g", value);
  *out += buffer;
}

// Declared without a body: a type needs its own specialization below before the encoders can use
// it.
template <typename T>
void EncodeValue(const T& value, std::string* out);

template <>
void EncodeValue(const bool& value, std::string* out) {
  *out += value ? "true" : "false";
}
template <>
void EncodeValue(const double& value, std::string* out) {
  EncodeDouble(value, out);
}
template <>
void EncodeValue(const int& value, std::string* out) {
  *out += std::to_string(value);
}
template <>
void EncodeValue(const unsigned& value, std::string* out) {
  *out += std::to_string(value);
}
template <>
void EncodeValue(const TimeDelta& value, std::string* out) {
  *out += ToString(value);
}
template <>
void EncodeValue(const DataSize& value, std::string* out) {
  *out += ToString(value);
}

template <typename T>
void EncodeInto(const void* field, std::string* out) {
  EncodeValue(*static_cast<const T*>(field), out);
}

// An empty optional adds nothing, so Encode writes just "key:". For a DataSize, Parse reads that
// back as no value.
template <typename T>
void EncodeOptionalInto(const void* field, std::string* out) {
  const auto& value = *static_cast<const std::optional<T>*>(field);
  if (value) EncodeValue(*value, out);
}

}  // namespace

// Each specialization keeps one static pair, so the address that AddMembers stores stays valid.
template <>
const TypedParser& ParserFor<bool>() {
  static const TypedParser parser{&ParseInto<bool>, &EncodeInto<bool>};
  return parser;
}
template <>
const TypedParser& ParserFor<double>() {
  static const TypedParser parser{&ParseInto<double>, &EncodeInto<double>};
  return parser;
}
template <>
const TypedParser& ParserFor<int>() {
  static const TypedParser parser{&ParseInto<int>, &EncodeInto<int>};
  return parser;
}
template <>
const TypedParser& ParserFor<unsigned>() {
  static const TypedParser parser{&ParseInto<unsigned>, &EncodeInto<unsigned>};
  return parser;
}
// Parsing takes the whole optional type, but encoding takes the inner type, because
// EncodeOptionalInto adds the optional itself.
template <>
const TypedParser& ParserFor<std::optional<double>>() {
  static const TypedParser parser{&ParseInto<std::optional<double>>, &EncodeOptionalInto<double>};
  return parser;
}
template <>
const TypedParser& ParserFor<std::optional<int>>() {
  static const TypedParser parser{&ParseInto<std::optional<int>>, &EncodeOptionalInto<int>};
  return parser;
}
template <>
const TypedParser& ParserFor<TimeDelta>() {
  static const TypedParser parser{&ParseInto<TimeDelta>, &EncodeInto<TimeDelta>};
  return parser;
}
template <>
const TypedParser& ParserFor<std::optional<DataSize>>() {
  static const TypedParser parser{&ParseInto<std::optional<DataSize>>, &EncodeOptionalInto<DataSize>};
  return parser;
}

}  // namespace struct_parser_impl

void StructParametersParser::Parse(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    // For "QueueSize:350,DropFrame" key_end is 9 and value_end 13, so the value is the 13 - 9 - 1
    // = 3 characters "350" and the rest is "DropFrame", which has no separator and ends the loop.
    const size_t key_end = rest.find_first_of(",:");
    const std::string_view key = rest.substr(0, key_end);
    std::string_view value;
    if (key_end == std::string_view::npos) {
      rest = {};
    } else if (rest[key_end] == ':') {
      // Only a comma ends a value, so "a:b:c" gives key "a" and value "b:c".
      const size_t value_end = rest.find(',', key_end + 1);
      value = rest.substr(key_end + 1,
                          value_end == std::string_view::npos ? std::string_view::npos : value_end - key_end - 1);
      rest = value_end == std::string_view::npos ? std::string_view() : rest.substr(value_end + 1);
    } else {
      // A key followed by a comma keeps an empty value, which its type's reader may accept or
      // refuse.
      rest = rest.substr(key_end + 1);
    }

    bool found = false;
    // The search starts afresh for each token, so when a key is repeated in the text the last
    // readable value wins.
    for (const auto& member : members_) {
      if (member.key != key) continue;
      found = true;
      if (!member.parser->parse(value, member.field)) {
        GOOGCC_LOG(LS_WARNING) << "Failed to read field with key: '" << key << "' in trial: \"" << text << "\"";
      }
      break;
    }
    // The empty test must come first, as key[0] needs a character; an empty key, as in "a,,b", is
    // reported too.
    if (!found && (key.empty() || key[0] != '_')) {
      GOOGCC_LOG(LS_INFO) << "No field with key: '" << key << "' (found in trial: \"" << text << "\")";
    }
  }
}

std::string StructParametersParser::Encode() const {
  std::string out;
  bool first = true;
  for (const auto& member : members_) {
    if (!first) out += ",";
    first = false;
    out += member.key;
    out += ":";
    member.parser->encode(member.field, &out);
  }
  return out;
}

}  // namespace webrtc
