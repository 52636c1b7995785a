// Debug forms of the actor's records, as logs and the diagnostics show them:
// identifiers as "TypeName(value)", unit variants by name, and records as
// their name followed by their fields in braces, "AddStream { op: ..., source: ... }".
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavric_host_control::debug {

template <typename T>
void value(std::ostream& out, const T& v);

template <typename T>
struct Field {
  std::string_view name;
  const T& value;
};
template <typename T>
Field<T> field(std::string_view name, const T& v) {
  return {name, v};
}

template <typename... Fs>
std::ostream& record(std::ostream& out, std::string_view name, const Fs&... fields) {
  out << name;
  if constexpr (sizeof...(Fs) > 0) {
    out << " { ";
    bool first = true;
    ((out << (first ? "" : ", ") << fields.name << ": ", value(out, fields.value), first = false), ...);
    out << " }";
  }
  return out;
}

template <typename T>
void value(std::ostream& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    out << '"' << v << '"';
  } else if constexpr (std::is_integral_v<T>) {
    out << +v;
  } else if constexpr (requires { name_of(v); }) {
    out << name_of(v);
  } else if constexpr (
      requires {
        v.has_value();
        *v;
        typename T::value_type;
      } &&
      !requires { v.error(); }) {
    if (v.has_value()) {
      out << "Some(";
      value(out, *v);
      out << ')';
    } else {
      out << "None";
    }
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         v.size();
                       }) {
    out << '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out << ", ";
      value(out, item);
      first = false;
    }
    out << ']';
  } else if constexpr (requires { std::variant_size<T>::value; }) {
    std::visit([&](const auto& alternative) { value(out, alternative); }, v);
  } else if constexpr (requires {
                         v.first;
                         v.second;
                       }) {
    out << '(';
    value(out, v.first);
    out << ", ";
    value(out, v.second);
    out << ')';
  } else {
    out << v;
  }
}

template <typename T>
std::string to_string(const T& v) {
  std::ostringstream out;
  value(out, v);
  return out.str();
}

}  // namespace tavric_host_control::debug
