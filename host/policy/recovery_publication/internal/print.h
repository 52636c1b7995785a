// The printed form of diagnostic records (see native_diagnostic.h), shared by
// this module's printers. Included only by this module's .cpp files.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/policy/recovery_publication/native_diagnostic.h"

namespace tavric_host::recovery_publication::internal {

std::string_view variant_name(NativeSourceStage v) noexcept;
std::string_view variant_name(NativeFailureKind v) noexcept;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct IsTuple : std::false_type {};
template <typename... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <typename T>
void print(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;  // a printed form carried as given
  } else if constexpr (std::is_enum_v<T>) {
    out += variant_name(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out += fmt::format("{}", static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", static_cast<unsigned long long>(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      print(out, *v);
      out += ')';
    }
  } else if constexpr (IsPair<T>::value) {
    out += '(';
    print(out, v.first);
    out += ", ";
    print(out, v.second);
    out += ')';
  } else if constexpr (IsTuple<T>::value) {
    out += '(';
    std::apply(
        [&out](const auto&... items) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, print(out, items)), ...);
        },
        v);
    out += ')';
  } else if constexpr (IsArray<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ", ";
      print(out, v[i]);
    }
    out += ']';
  } else {
    out += diagnostic(v);  // a record, or an instant
  }
}

// Builds "Name { a: 1, b: None }".
class RecordPrinter {
 public:
  explicit RecordPrinter(std::string_view name) : out_(name) { out_ += " { "; }
  template <typename T>
  RecordPrinter& field(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    print(out_, value);
    return *this;
  }
  std::string finish() && {
    out_ += first_ ? "}" : " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

#define TAVRIC_RP_PRINT_FIELD(type, name) printer.field(#name, v.name);

}  // namespace tavric_host::recovery_publication::internal
