// Reads a field-trial value straight into the fields of a settings record:
//
//   struct Settings { bool sort = false; int window_size = 20; };
//   Settings s;
//   StructParametersParser::Create("sort", &s.sort, "window_size", &s.window_size)
//       ->Parse(trials.Lookup("WebRTC-Something"));
//
// Tokens are "key:value" or "key" separated by ","; the first member with
// the key reads the value. Refused values keep the field and log a warning;
// unknown keys are logged unless they start with "_".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"

namespace webrtc {
namespace struct_parser_impl {

struct TypedParser {
  bool (*parse)(std::string_view text, void* field);
  void (*encode)(const void* field, std::string* out);
};

template <typename T>
const TypedParser& ParserFor();

template <>
const TypedParser& ParserFor<bool>();
template <>
const TypedParser& ParserFor<double>();
template <>
const TypedParser& ParserFor<int>();
template <>
const TypedParser& ParserFor<unsigned>();
template <>
const TypedParser& ParserFor<std::optional<double>>();
template <>
const TypedParser& ParserFor<std::optional<int>>();
template <>
const TypedParser& ParserFor<TimeDelta>();
template <>
const TypedParser& ParserFor<std::optional<DataSize>>();

struct MemberParameter {
  std::string_view key;
  void* field;
  const TypedParser* parser;
};

inline void AddMembers(std::vector<MemberParameter>&) {}

template <typename T, typename... Rest>
void AddMembers(std::vector<MemberParameter>& out, std::string_view key, T* field, Rest... rest) {
  out.push_back(MemberParameter{key, field, &ParserFor<T>()});
  AddMembers(out, rest...);
}

}  // namespace struct_parser_impl

class StructParametersParser {
 public:
  template <typename... Args>
  static std::unique_ptr<StructParametersParser> Create(Args... args) {
    std::vector<struct_parser_impl::MemberParameter> members;
    struct_parser_impl::AddMembers(members, args...);
    return std::unique_ptr<StructParametersParser>(new StructParametersParser(std::move(members)));
  }

  void Parse(std::string_view text);
  // "key:value" for every member in order, joined by ",".
  std::string Encode() const;

 private:
  explicit StructParametersParser(std::vector<struct_parser_impl::MemberParameter> members)
      : members_(std::move(members)) {}

  std::vector<struct_parser_impl::MemberParameter> members_;
};

}  // namespace webrtc
