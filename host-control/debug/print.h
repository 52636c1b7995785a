// Debug forms of the actor's records, as logs and the diagnostics show them:
// identifiers as "TypeName(value)", unit variants by name, and records as
// their name followed by their fields in braces, "AddStream { op: ..., source: ... }".
//
// A plain record's form comes from one table: its name and, in declaration
// order, each field's name and member. The table is a `describe` function
// found by argument-dependent lookup in the record's own namespace:
//
//   constexpr auto describe(debug::Of<AddStream>) {
//     return debug::table("AddStream", debug::member("op", &AddStream::op),
//                         debug::member("source", &AddStream::source));
//   }
//   std::ostream& operator<<(std::ostream& out, const AddStream& v) { return debug::print(out, v); }
//
// A table must name every member of its record once, in declaration order;
// `print` does not compile otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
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

// ---- field tables ---------------------------------------------------------

// The tag through which a record's table is looked up.
template <typename T>
struct Of {};

template <typename C, typename M>
struct Member {
  std::string_view name;
  M C::*pointer;
};
template <typename C, typename M>
constexpr Member<C, M> member(std::string_view name, M C::*pointer) {
  return {name, pointer};
}

template <typename... Ms>
struct Table {
  std::string_view name;
  std::tuple<Ms...> fields;
};
template <typename... Ms>
constexpr Table<Ms...> table(std::string_view name, Ms... members) {
  return {name, std::tuple<Ms...>(members...)};
}

template <typename T>
concept Described = requires {
  describe(Of<T>{});
};

template <Described T>
constexpr std::string_view record_name() {
  return describe(Of<T>{}).name;
}

// The addresses of a record's members in declaration order. A structured
// binding must name every member, so a count that differs from the record's
// does not compile.
template <std::size_t N, typename T>
constexpr auto member_addresses(const T& v) {
  if constexpr (N == 0) {
    static_assert(std::is_empty_v<T>, "the table names no field of a record that has some");
    return std::tuple<>();
  } else if constexpr (N == 1) {
    const auto& [a] = v;
    return std::tuple(&a);
  } else if constexpr (N == 2) {
    const auto& [a, b] = v;
    return std::tuple(&a, &b);
  } else if constexpr (N == 3) {
    const auto& [a, b, c] = v;
    return std::tuple(&a, &b, &c);
  } else if constexpr (N == 4) {
    const auto& [a, b, c, d] = v;
    return std::tuple(&a, &b, &c, &d);
  } else if constexpr (N == 5) {
    const auto& [a, b, c, d, e] = v;
    return std::tuple(&a, &b, &c, &d, &e);
  } else if constexpr (N == 6) {
    const auto& [a, b, c, d, e, f] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f);
  } else if constexpr (N == 7) {
    const auto& [a, b, c, d, e, f, g] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g);
  } else if constexpr (N == 8) {
    const auto& [a, b, c, d, e, f, g, h] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h);
  } else if constexpr (N == 9) {
    const auto& [a, b, c, d, e, f, g, h, i] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i);
  } else if constexpr (N == 10) {
    const auto& [a, b, c, d, e, f, g, h, i, j] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j);
  } else if constexpr (N == 11) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k);
  } else if constexpr (N == 12) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k, l] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k, &l);
  } else if constexpr (N == 13) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k, &l, &m);
  } else if constexpr (N == 14) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k, &l, &m, &n);
  } else if constexpr (N == 15) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k, &l, &m, &n, &o);
  } else if constexpr (N == 16) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p] = v;
    return std::tuple(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k, &l, &m, &n, &o, &p);
  } else if constexpr (N == 17) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16);
  } else if constexpr (N == 18) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17);
  } else if constexpr (N == 19) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18);
  } else if constexpr (N == 20) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18, &m19);
  } else if constexpr (N == 21) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18, &m19, &m20);
  } else if constexpr (N == 22) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21] =
        v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18, &m19, &m20, &m21);
  } else if constexpr (N == 23) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21,
                 m22] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18, &m19, &m20, &m21, &m22);
  } else if constexpr (N == 24) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21,
                 m22, m23] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18, &m19, &m20, &m21, &m22, &m23);
  } else if constexpr (N == 25) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21,
                 m22, m23, m24] = v;
    return std::tuple(&m0, &m1, &m2, &m3, &m4, &m5, &m6, &m7, &m8, &m9, &m10, &m11, &m12, &m13, &m14, &m15, &m16, &m17,
                      &m18, &m19, &m20, &m21, &m22, &m23, &m24);
  } else {
    static_assert(N <= 25, "extend member_addresses for larger records");
  }
}

template <typename T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(describe(Of<T>{}).fields)>;
}

// True when the table names the record's members in declaration order,
// checked on a value-initialised record while compiling.
template <Described T>
constexpr bool fields_in_order() {
  constexpr auto described = describe(Of<T>{});
  T v{};
  const auto declared = member_addresses<field_count<T>()>(v);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((static_cast<const void*>(std::get<I>(declared)) ==
             static_cast<const void*>(&(v.*std::get<I>(described.fields).pointer))) &&
            ...);
  }
  (std::make_index_sequence<field_count<T>()>());
}

// Whether the order can be checked while compiling. It needs the record in a
// constant expression, which not every standard library gives for every
// member type (clang 16 cannot build a libstdc++ 12 std::string there); g++
// checks every record of the tree.
template <typename T>
concept OrderCheckable = requires {
  typename std::bool_constant<fields_in_order<T>()>;
};

// Prints a described record as its name and fields. A table that misses a
// member, names one too many, or lists them out of order does not compile.
template <Described T>
std::ostream& print(std::ostream& out, const T& v) {
  static_assert(!OrderCheckable<T> || fields_in_order<T>(),
                "the table must name the record's members in declaration order");
  constexpr auto described = describe(Of<T>{});
  return std::apply(
      [&](const auto&... members) -> std::ostream& {
        return record(out, described.name, field(members.name, v.*members.pointer)...);
      },
      described.fields);
}

// The record name of the alternative a variant holds, from its table.
template <typename V>
std::string_view alternative_name(const V& v) noexcept {
  return std::visit([](const auto& a) { return record_name<std::decay_t<decltype(a)>>(); }, v);
}

template <typename T>
std::string to_string(const T& v) {
  std::ostringstream out;
  value(out, v);
  return out.str();
}

}  // namespace tavric_host_control::debug
