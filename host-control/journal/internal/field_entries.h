// The kinds of field-table entry that are for the journal's JSON alone; the
// debug printers read only an entry's name and member (json_fields.h says
// how each is written). An entry of the whole record has no member: it is
// only for the forms the JSON writers keep, never a `describe` table.
#pragma once

#include <string_view>
#include <type_traits>

#include "host-control/debug/print.h"
#include "strict-json/write.h"

namespace tavric_host_control::journal::internal {

using strict_json::write::Writer;

// A table entry whose value is written by `write`.
template <typename C, typename M>
struct WrittenMember : debug::Member<C, M> {
  void (*write)(Writer&, const M&);
};
template <typename C, typename M>
constexpr WrittenMember<C, M> written(std::string_view name, M C::*pointer,
                                      std::type_identity_t<void (*)(Writer&, const M&)> write) {
  return {{name, pointer}, write};
}

// A table entry whose described value's members are written in its place.
template <typename C, typename M>
struct InlinedMember : debug::Member<C, M> {
  static constexpr bool inlined = true;
};
template <typename C, typename M>
constexpr InlinedMember<C, M> inlined(std::string_view name, M C::*pointer) {
  return {{name, pointer}};
}

// The one entry of an arm whose value is the arm's contents: {"Arm":value}
// rather than {"Arm":{"name":value}}. In an object it is a plain member.
template <typename C, typename M>
struct UnwrappedMember : debug::Member<C, M> {
  static constexpr bool unwrapped = true;
};
template <typename C, typename M>
struct UnwrappedWrittenMember : WrittenMember<C, M> {
  static constexpr bool unwrapped = true;
};
template <typename C, typename M>
constexpr UnwrappedMember<C, M> unwrapped(std::string_view name, M C::*pointer) {
  return {{name, pointer}};
}
template <typename C, typename M>
constexpr UnwrappedWrittenMember<C, M> unwrapped(std::string_view name, M C::*pointer,
                                                 std::type_identity_t<void (*)(Writer&, const M&)> write) {
  return {{{name, pointer}, write}};
}

// A table entry whose value `write` makes from the whole record rather than
// from one member: a value the record keeps over several members (a
// decision's disposition, from its fatal reason and its shutdown commit),
// or, unwrapped, an arm whose contents are the record itself.
template <typename C>
struct WholeEntry {
  std::string_view name;
  void (*write)(Writer&, const C&);
  static constexpr bool whole = true;
};
template <typename C>
struct UnwrappedWholeEntry : WholeEntry<C> {
  static constexpr bool unwrapped = true;
};
template <typename C>
constexpr WholeEntry<C> whole(std::string_view name, void (*write)(Writer&, const C&)) {
  return {name, write};
}
template <typename C>
constexpr UnwrappedWholeEntry<C> unwrapped(std::string_view name, void (*write)(Writer&, const C&)) {
  return {{name, write}};
}

}  // namespace tavric_host_control::journal::internal
