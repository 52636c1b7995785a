/*
 * Turns a broken property rule into one English sentence by joining the field's shown name to a
 * phrase chosen by the failure's type. text asks shown_name for the name once, then visits the
 * variant; small helpers word the bounds and the character counts. Nothing is kept between calls.
 */
#include "velid-webdata/rewrite/messages.h"

#include <type_traits>

namespace velid_webdata_rewrite::messages {
namespace {

// Compares with fixed characters, so the result does not depend on the locale and a negative char
// needs no cast, as std::isspace would require.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(const std::string& bound, bool exclusive) {
  return (exclusive ? "greater than " : "at least ") + bound;
}

std::string upper(const std::string& bound, bool exclusive) { return (exclusive ? "less than " : "at most ") + bound; }

// Only 1 takes the singular: 0 gives "0 characters".
std::string characters(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " character" : " characters");
}

}  // namespace

// The result is a view into the caller's label or name and is valid only as long as that text
// lives. A label of " Book title " gives "Book title"; one of three blanks falls back to the name.
std::string_view shown_name(const FieldName& field) {
  if (field.label) {
    std::string_view label = *field.label;
    while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
    if (!label.empty()) return label;
  }
  return field.name;
}

std::string text(const FieldName& field, const FieldFailure& failure) {
  const std::string n(shown_name(field));
  return std::visit(
      [&](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Required>) {
          return n + " is required";
        } else if constexpr (std::is_same_v<T, KeyRequired>) {
          return n + " is required: the new key gives every key property";
        } else if constexpr (std::is_same_v<T, NotWritable>) {
          return n + " cannot be written: " + f.reason;
        } else if constexpr (std::is_same_v<T, Pattern>) {
          return n + " does not match the required pattern";
        } else if constexpr (std::is_same_v<T, NotAllowed>) {
          return n + " is not an allowed value";
        } else if constexpr (std::is_same_v<T, LowerBound>) {
          return n + " must be " + lower(f.bound, f.exclusive);
        } else if constexpr (std::is_same_v<T, UpperBound>) {
          return n + " must be " + upper(f.bound, f.exclusive);
        } else if constexpr (std::is_same_v<T, BothBounds>) {
          // "Between" is kept for two inclusive ends. If either end is exclusive, both are spelled
          // out: 1 exclusive with 10 inclusive gives "greater than 1 and at most 10".
          if (!f.min_exclusive && !f.max_exclusive) return n + " must be between " + f.min + " and " + f.max;
          return n + " must be " + lower(f.min, f.min_exclusive) + " and " + upper(f.max, f.max_exclusive);
        } else if constexpr (std::is_same_v<T, OutOfRange>) {
          return n + " is out of range";
        } else if constexpr (std::is_same_v<T, MinLength>) {
          return n + " must be at least " + characters(f.count);
        } else {
          // The last branch takes whatever the others left, so a new alternative in FieldFailure
          // stops the build here until it gets a sentence of its own.
          static_assert(std::is_same_v<T, MaxLength>);
          return n + " must be at most " + characters(f.count);
        }
      },
      failure);
}

}  // namespace velid_webdata_rewrite::messages
