// Reading a described record's members straight from the text: the common
// scalar values (numbers into number fields) are taken in place, without a
// buffered value in between; everything else is left to the buffered steps
// (`read_member`), which decide as before. Used by one-pass readers that
// walk an object themselves.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "strict-json/number.h"
#include "strict-json/read.h"
#include "strict-json/record.h"

namespace strict_json::record {

enum class Direct : std::uint8_t {
  Taken,     // the value was read into its field
  Buffered,  // nothing was read: read the value buffered and use `read_member`
  Failed,    // the member is refused (a field met a second time)
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A number at `in`, ended by the comma or brace after it, as the buffered
// reader would hold it. Nothing is consumed on false.
[[gnu::always_inline]] inline bool scan_member_number(read::SliceRead& in, std::size_t& end, number::Short& value) {
  const std::string_view text = in.input();
  std::size_t i = in.index();
  if (i >= text.size()) return false;
  const bool positive = text[i] != '-';
  if (!positive) ++i;
  if (!number::scan_short(text, i, positive, value)) return false;
  if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return false;
  end = i;
  return true;
}

// The value of one member read in place when reader R would accept it as
// is and give this value; false (nothing consumed) leaves it to R.
template <class R, class M>
[[gnu::always_inline]] inline bool read_in_place(read::SliceRead& in, M& out) {
  if constexpr (std::is_same_v<R, Read<double>>) {
    std::size_t end = 0;
    number::Short value{};
    if (!scan_member_number(in, end, value)) return false;
    switch (value.kind) {  // as Read<double> converts a buffered number
      case ValueKind::Float: out = std::bit_cast<double>(value.bits); break;
      case ValueKind::Unsigned: out = static_cast<double>(value.bits); break;
      default: out = static_cast<double>(static_cast<std::int64_t>(value.bits)); break;
    }
    in.skip_to(end);
    return true;
  } else if constexpr (requires { R::unsigned_max; }) {
    std::size_t end = 0;
    number::Short value{};
    if (!scan_member_number(in, end, value)) return false;
    if (value.kind != ValueKind::Unsigned || value.bits > R::unsigned_max) return false;
    out = static_cast<M>(value.bits);
    in.skip_to(end);
    return true;
  } else if constexpr (is_optional<M>::value && std::is_same_v<R, Read<M>>) {
    // A present value; null and the rest go the buffered way.
    typename M::value_type value{};
    if (!read_in_place<Read<typename M::value_type>>(in, value)) return false;
    out = value;
    return true;
  } else {
    return false;
  }
}

template <class T, class F, std::size_t I>
bool try_in_place(const F& f, std::string_view key, read::SliceRead& in, T& out, std::uint64_t& seen, Direct& result) {
  if (!same_name(key, f.name)) return false;
  constexpr std::uint64_t bit = std::uint64_t{1} << I;
  if (seen & bit) {
    result = Direct::Failed;
  } else if (read_in_place<typename F::reader>(in, out.*F::ptr)) {
    seen |= bit;
    result = Direct::Taken;
  }
  return true;
}

template <class T, class Fields, std::size_t... I>
Direct read_member_in_place(std::string_view key, read::SliceRead& in, T& out, std::uint64_t& seen,
                            const Fields& fields, std::index_sequence<I...>) {
  Direct result = Direct::Buffered;
  (try_in_place<T, std::tuple_element_t<I, Fields>, I>(std::get<I>(fields), key, in, out, seen, result) || ...);
  return result;
}

}  // namespace detail

// The member named `key`, whose value starts at `in`: read in place when it
// is a plain value of the field's type (Taken, `seen` marked as
// `read_member` would); a field met a second time is Failed; anything else
// (an undeclared name, another form of value, a value the field refuses) is
// Buffered with nothing consumed. Taken means `read_member` over the
// buffered value would have set the same field to the same value.
template <Described T>
Direct read_member_in_place(std::string_view key, read::SliceRead& in, T& out, std::uint64_t& seen) {
  constexpr auto& fields = Record<T>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  return detail::read_member_in_place(key, in, out, seen, fields,
                                      std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

}  // namespace strict_json::record
