// One debug form for the release owner's diagnostic rows: a record prints as
// its type name and its fields in braces, an optional as None or Some(v), a
// list as a bracketed list, so every row of these diagnostics reads alike.
//
//   DebugText("Counts").field("exposed", 3).field("last", std::optional<int>()).text();
//   // "Counts { exposed: 3, last: None }"
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host::native_googcc_release {

// A value's debug text: integers in decimal, bools as true/false, records
// through their own `debug_text(const T&)`. Declared first so that each
// form finds the others inside it.
template <std::integral T>
std::string debug_text(T v);
template <typename T>
std::string debug_text(const std::optional<T>& v);
template <typename T, std::size_t N>
std::string debug_text(const std::array<T, N>& items);
template <typename A, typename B>
std::string debug_text(const std::pair<A, B>& p);

template <std::integral T>
std::string debug_text(T v) {
  if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

template <typename T>
std::string debug_text(const std::optional<T>& v) {
  return v ? "Some(" + debug_text(*v) + ")" : std::string("None");
}

template <typename T, std::size_t N>
std::string debug_text(const std::array<T, N>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

template <typename A, typename B>
std::string debug_text(const std::pair<A, B>& p) {
  return "(" + debug_text(p.first) + ", " + debug_text(p.second) + ")";
}

class DebugText {
 public:
  explicit DebugText(std::string_view type) : out_(type) {}
  template <typename T>
  DebugText& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += debug_text(value);
    return *this;
  }
  std::string text() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace tavric_host::native_googcc_release
