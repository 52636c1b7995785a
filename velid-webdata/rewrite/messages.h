// The sentences a user reads when a submitted property value breaks one of
// its rules: "Book title is required", "Price must be between 1 and 10",
// "Code must be at least 1 character". A pure function of the property's
// shown name and the failure; it cannot fail.
//
//   messages::text({"Title", " Book title "}, messages::Required{});  // "Book title is required"
//
// The shown name is the label trimmed of white space when that leaves
// something, else the property's name. Bounds come rendered by the caller
// in the property's own notation and are inserted unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velid_webdata_rewrite::messages {

struct FieldName {
  std::string_view name;
  std::optional<std::string_view> label;
};

struct Required {};
struct KeyRequired {};
struct NotWritable {
  std::string reason;
};
struct Pattern {};
struct NotAllowed {};
struct LowerBound {
  std::string bound;
  bool exclusive = false;
};
struct UpperBound {
  std::string bound;
  bool exclusive = false;
};
struct BothBounds {
  std::string min;
  bool min_exclusive = false;
  std::string max;
  bool max_exclusive = false;
};
struct OutOfRange {};
struct MinLength {
  std::uint32_t count = 0;
};
struct MaxLength {
  std::uint32_t count = 0;
};

using FieldFailure = std::variant<Required, KeyRequired, NotWritable, Pattern, NotAllowed, LowerBound, UpperBound,
                                  BothBounds, OutOfRange, MinLength, MaxLength>;

// The label trimmed, or the name when no label is given or it is all blanks.
std::string_view shown_name(const FieldName& field);

std::string text(const FieldName& field, const FieldFailure& failure);

}  // namespace velid_webdata_rewrite::messages
