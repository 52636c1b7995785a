// Typed records read from a buffered value, under one set of member rules.
//
// A record type T describes itself by specialising `Record<T>`:
//
//   template <> struct Record<Point> {
//     static constexpr std::string_view expected = "struct Point";
//     static constexpr bool array_form = true;
//     static constexpr auto fields = std::make_tuple(
//         field<&Point::x>("x", Presence::required),
//         field<&Point::y>("y", Presence::defaulted));
//   };
//
// Fields are listed in declaration order, which is also the order of the
// positional (array) form. Defaults are the default member initialisers of
// T. Rules, for every record:
//   - object form: members are taken in input order; names are matched
//     exactly; an undeclared name is skipped unread; a declared name met a
//     second time fails at once ("duplicate field"); a value is read when
//     met. Afterwards the first required field not met, in declaration
//     order, fails ("missing field").
//   - array form: element i is field i. When elements run out, defaulted
//     fields keep their defaults and any other field fails with the
//     short-array error; surplus elements fail with the long-array error.
//   - any other value: a type error against the record's expected text.
// Whether null is accepted depends on the field's type (std::optional).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "strict-json/error.h"
#include "strict-json/unexpected.h"
#include "strict-json/value.h"

namespace strict_json::record {

enum class Presence : std::uint8_t {
  required,   // must be there
  optional,   // may be missing in an object; must have an element in an array
  defaulted,  // may be missing, and may be left off the end of an array
};

// ---- member readers --------------------------------------------------------

template <class T>
struct Read;

// Shared checks of the scalar readers; they build the error texts.
Status read_bool(BufferedValue v, bool& out);
Status read_unsigned(BufferedValue v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Status read_i16(BufferedValue v, std::int16_t& out);
Status read_f64(BufferedValue v, double& out);
Status read_string(BufferedValue v, std::string& out);
Error type_error(BufferedValue v, std::string_view expected);
// "<expected> with N elements" ("with 1 element" for one).
std::string positional_text(std::string_view expected, std::size_t members);
Error short_array(std::size_t index, std::string_view expected, std::size_t members);
Error long_array(std::size_t count, std::size_t read);

template <>
struct Read<bool> {
  static Status read(BufferedValue v, bool& out) { return read_bool(v, out); }
};

template <class U, std::uint64_t Max, const char* Name>
struct ReadUnsigned {
  static constexpr std::uint64_t unsigned_max = Max;
  static Status read(BufferedValue v, U& out) {
    if (v.kind() == ValueKind::Unsigned && v.as_unsigned() <= Max) {
      out = static_cast<U>(v.as_unsigned());
      return {};
    }
    std::uint64_t wide = 0;
    auto st = read_unsigned(v, Max, Name, wide);
    if (st) out = static_cast<U>(wide);
    return st;
  }
};

inline constexpr char u8_name[] = "u8";
inline constexpr char u16_name[] = "u16";
inline constexpr char u32_name[] = "u32";
inline constexpr char u64_name[] = "u64";
inline constexpr char usize_name[] = "usize";

template <>
struct Read<std::uint8_t> : ReadUnsigned<std::uint8_t, 0xFF, u8_name> {};
template <>
struct Read<std::uint16_t> : ReadUnsigned<std::uint16_t, 0xFFFF, u16_name> {};
template <>
struct Read<std::uint32_t> : ReadUnsigned<std::uint32_t, 0xFFFFFFFF, u32_name> {};
template <>
struct Read<std::uint64_t> : ReadUnsigned<std::uint64_t, ~std::uint64_t{0}, u64_name> {};
// The unsigned size type: same range as u64, its own name in errors.
using ReadUsize = ReadUnsigned<std::uint64_t, ~std::uint64_t{0}, usize_name>;

template <>
struct Read<std::int16_t> {
  static Status read(BufferedValue v, std::int16_t& out) { return read_i16(v, out); }
};

template <>
struct Read<double> {
  static Status read(BufferedValue v, double& out) {
    switch (v.kind()) {
      case ValueKind::Float: out = v.as_float(); return {};
      case ValueKind::Unsigned: out = static_cast<double>(v.as_unsigned()); return {};
      case ValueKind::Signed: out = static_cast<double>(v.as_signed()); return {};
      default: return read_f64(v, out);
    }
  }
};

template <>
struct Read<std::string> {
  static Status read(BufferedValue v, std::string& out) { return read_string(v, out); }
};

template <class T>
struct Read<std::optional<T>> {
  static Status read(BufferedValue v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    auto st = Read<T>::read(v, value);
    if (st) out = std::move(value);
    return st;
  }
};

template <class T>
struct Read<std::vector<T>> {
  static Status read(BufferedValue v, std::vector<T>& out) {
    if (v.kind() != ValueKind::Array) return std::unexpected(type_error(v, "a sequence"));
    out.clear();
    out.reserve(v.size());  // bounded by the input's length
    for (BufferedValue element : v.elements()) {
      T value{};
      if (auto st = Read<T>::read(element, value); !st) return st;
      out.push_back(std::move(value));
    }
    return {};
  }
};

// ---- record descriptions -----------------------------------------------------

template <class T>
struct Record;

template <class P>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using type = M;
};

template <auto Ptr, class Reader>
struct Field {
  std::string_view name;
  Presence presence;
  using reader = Reader;
  static constexpr auto ptr = Ptr;
};

template <auto Ptr, class Reader = Read<typename member_of<decltype(Ptr)>::type>>
constexpr Field<Ptr, Reader> field(std::string_view name, Presence presence) {
  return Field<Ptr, Reader>{name, presence};
}

template <class T>
concept Described = requires {
  Record<T>::expected;
  Record<T>::fields;
};

namespace detail {

// Member names are a few bytes: a few word compares (overlapping at the
// end) instead of a byte loop or a call to memcmp.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto eq = [&](std::size_t at, auto word) {
    decltype(word) x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (!eq(i, std::uint64_t{})) return false;
    }
    return eq(n - 8, std::uint64_t{});
  }
  if (n >= 4) return eq(0, std::uint32_t{}) && eq(n - 4, std::uint32_t{});
  if (n >= 2) return eq(0, std::uint16_t{}) && eq(n - 2, std::uint16_t{});
  return n == 0 || a[0] == b[0];
}

}  // namespace detail

// Whether two member or variant names are the same bytes. Tuned for the short
// names of a schema; callers matching their own tag tables use it too.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::same_bytes(a.data(), b.data(), a.size());
}

namespace detail {

template <class T, class F, std::size_t I>
bool try_member(const F& f, std::string_view key, BufferedValue value, T& out, std::uint64_t& seen, Status& st) {
  if (!same_name(key, f.name)) return false;
  constexpr std::uint64_t bit = std::uint64_t{1} << I;
  if (seen & bit) {
    st = std::unexpected(Error::duplicate_field(f.name));
    return true;
  }
  seen |= bit;
  // Assigned only on failure: success leaves `st` as it is.
  if (auto read = F::reader::read(value, out.*F::ptr); !read) st = std::move(read);
  return true;
}

template <class F, std::size_t I>
bool missing(const F& f, std::uint64_t seen, Status& st) {
  if (f.presence != Presence::required || (seen & (std::uint64_t{1} << I))) return false;
  st = std::unexpected(Error::missing_field(f.name));
  return true;
}

template <class T, class Fields, std::size_t... I>
Status read_one_member(std::string_view key, BufferedValue value, T& out, std::uint64_t& seen, const Fields& fields,
                       std::index_sequence<I...>) {
  Status st;
  (try_member<T, std::tuple_element_t<I, Fields>, I>(std::get<I>(fields), key, value, out, seen, st) || ...);
  return st;
}

template <class Fields, std::size_t... I>
Status check_required(std::uint64_t seen, const Fields& fields, std::index_sequence<I...>) {
  Status st;
  (missing<std::tuple_element_t<I, Fields>, I>(std::get<I>(fields), seen, st) || ...);
  return st;
}

}  // namespace detail

// The object form one member at a time, for a reader that takes members as
// it meets them and keeps no tree: reads `value` into the field named `key`
// (an undeclared name is skipped), marking the field in `seen`, which starts
// at zero; a field met a second time fails. After the last member,
// `check_required` fails on the first required field not seen. Together they
// decide exactly as `read_object` does over the same members.
template <Described T>
Status read_member(std::string_view key, BufferedValue value, T& out, std::uint64_t& seen) {
  constexpr auto& fields = Record<T>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  static_assert(std::tuple_size_v<Fields> <= 64);
  return detail::read_one_member(key, value, out, seen, fields, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <Described T>
Status check_required(std::uint64_t seen) {
  constexpr auto& fields = Record<T>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  return detail::check_required(seen, fields, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

namespace detail {

template <class T>
Status read_members(BufferedValue object, T& out) {
  std::uint64_t seen = 0;
  for (auto member : object.members()) {
    if (auto st = record::read_member(member.key, member.value, out, seen); !st) return st;
  }
  return record::check_required<T>(seen);
}

template <class T, class F, std::size_t I>
bool positional_member(const F& f, ElementIter& it, std::size_t count, T& out, std::string_view expected,
                       std::size_t members, Status& st) {
  if (I < count) {
    st = F::reader::read(*it, out.*F::ptr);
    ++it;
    return !st;
  }
  if (f.presence == Presence::defaulted) return false;
  st = std::unexpected(short_array(I, expected, members));
  return true;
}

template <class T, class Fields, std::size_t... I>
Status read_elements(ElementIter it, std::size_t count, T& out, const Fields& fields, std::string_view expected,
                     std::index_sequence<I...>) {
  constexpr std::size_t members = sizeof...(I);
  Status st;
  (positional_member<T, std::tuple_element_t<I, Fields>, I>(std::get<I>(fields), it, count, out, expected, members,
                                                            st) ||
   ...);
  if (!st) return st;
  if (count > members) return std::unexpected(long_array(count, members));
  return st;
}

}  // namespace detail

// The object form of a described record, from an object value.
template <Described T>
Status read_object(BufferedValue object, T& out) {
  return detail::read_members(object, out);
}

// The positional form from `count` elements starting at `first`.
template <Described T>
Status read_positional(ElementIter first, std::size_t count, T& out) {
  constexpr auto& fields = Record<T>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  return detail::read_elements(first, count, out, fields, Record<T>::expected,
                               std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <Described T>
Status read_record_into(BufferedValue v, T& out) {
  switch (v.kind()) {
    case ValueKind::Object: return read_object(v, out);
    case ValueKind::Array:
      if constexpr (Record<T>::array_form) {
        return read_positional(v.elements().begin(), v.size(), out);
      } else {
        return std::unexpected(Error::invalid_type(unexpected::sequence, Record<T>::expected));
      }
    default: return std::unexpected(type_error(v, Record<T>::expected));
  }
}

template <Described T>
Result<T> read_record(BufferedValue v) {
  T out{};
  if (auto st = read_record_into(v, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Nested records are members like any other.
template <Described T>
struct Read<T> {
  static Status read(BufferedValue v, T& out) { return read_record_into(v, out); }
};

}  // namespace strict_json::record
