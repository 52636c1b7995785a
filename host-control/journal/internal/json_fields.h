// Journal and dump records written as JSON from their `describe` field
// tables, the same tables the debug printers read: an object with each
// member under its table name, in the table's order, which must be the
// record's declaration order (checked while compiling, as `debug::print`
// checks it). The tables come with this header, so that whether a record
// is described reads the same in every file that writes it.
//
// A member's value is written by its type: booleans, integers, texts and
// identifiers as themselves, an empty optional as null, a vector or a pair
// as an array. Any other type goes through the journal's `write_json`
// overload for it where there is one (beside the type, or declared in
// record.h or here), else a described record as the object its table gives,
// else as the name `name_of` gives it.
//
//   constexpr auto describe(debug::Of<PolicyEpochs>) {
//     return debug::table("PolicyEpochs", debug::member("stop", &PolicyEpochs::stop), ...);
//   }
//   write_fields(out, policy);  // {"stop":1,"secure":2,...}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host-control/debug/print.h"
#include "host-control/journal/internal/record_fields.h"
#include "host-control/journal/record.h"
#include "strict-json/write.h"

namespace tavric_host_control::journal {

// The forms of member types from outside the journal that its records hold.
void write_json(strict_json::write::Writer& out, const effect::DeadlineOwner& owner);
void write_json(strict_json::write::Writer& out, const model::stream::ChainActivity& activity);
void write_json(strict_json::write::Writer& out, model::resources::EffectClass effect_class);
// An applied lane as [sid, generation, lane epoch].
void write_json(strict_json::write::Writer& out, const AppliedLaneSummary& lane);
void write_json(strict_json::write::Writer& out, const CompletionOutcome& outcome);

}  // namespace tavric_host_control::journal

namespace tavric_host_control::journal::internal {

using strict_json::write::Writer;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
void write_value(Writer& out, const T& v);

template <debug::Described T>
void write_fields(Writer& out, const T& v) {
  static_assert(!debug::OrderCheckable<T> || debug::fields_in_order<T>(),
                "the table must name the record's members in declaration order");
  constexpr auto described = describe(debug::Of<T>{});
  out.begin_object();
  std::apply([&](const auto&... members) { ((out.key(members.name), write_value(out, v.*members.pointer)), ...); },
             described.fields);
  out.end_object();
}

template <typename T>
void write_value(Writer& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    out.number(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out.string(v);
  } else if constexpr (requires { strict_json::write::Serialize<T>::write(out, v); }) {
    out.value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write_value(out, *v);
    } else {
      out.null();
    }
  } else if constexpr (IsVector<T>::value) {
    out.begin_array();
    for (const auto& item : v) write_value(out, item);
    out.end_array();
  } else if constexpr (IsPair<T>::value) {
    out.begin_array();
    write_value(out, v.first);
    write_value(out, v.second);
    out.end_array();
  } else if constexpr (requires { write_json(out, v); }) {
    write_json(out, v);
  } else if constexpr (debug::Described<T>) {
    write_fields(out, v);
  } else {
    out.string(name_of(v));
  }
}

}  // namespace tavric_host_control::journal::internal
