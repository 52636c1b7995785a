// Journal and dump records written as JSON from their `describe` field
// tables, the same tables the debug printers read: an object with each
// member under its table name, in the table's order, which must be the
// record's declaration order (checked while compiling, as `debug::print`
// checks it). The tables come with this header (the journal's, and those of
// the bindings it writes), so that whether a record is described reads the
// same in every file that writes it.
//
// A member's value is written by its type: booleans, integers, texts and
// identifiers as themselves, an empty optional as null, a vector, a pair or
// a tuple as an array. Any other type goes through the journal's
// `write_json` overload for it where there is one (beside the type, or
// declared in record.h or here), else a described record as the object its
// table gives, a variant of described records externally tagged by the
// alternative's table name ({"Name":{...}}, or "Name" for an alternative
// without members), else as the name `name_of` gives it.
//
// A tagged record that is one struct with a kind (a command summary, a
// reply) is written from a form per arm: a table over the record that names
// the members of that arm in the arm's order, written by `write_arm`. A form
// is not the record's `describe` table and needs no declaration order. A
// variant whose alternatives have no table, or whose JSON differs from it,
// is written from one form per alternative (`write_alternatives`); a record
// the document keeps as an array, from a form's values (`write_row`).
//
// Four kinds of table entry are for the JSON alone (field_entries.h):
// `written` gives the member a writer of its own, for a form its type does
// not have everywhere (a target that is absent shows as "None"); `inlined`
// writes a described member's fields in place of the member, for a record
// that carries another's fields flat; `unwrapped`, an arm's one entry, makes
// its value the arm's contents ({"Micros":250}); `whole` writes a value
// made from the whole record (a decision's disposition, from two members),
// and `itself` an arm whose contents are the alternative ({"Reply":5}).
//
//   constexpr auto describe(debug::Of<PolicyEpochs>) {
//     return debug::table("PolicyEpochs", debug::member("stop", &PolicyEpochs::stop), ...);
//   }
//   write_fields(out, policy);  // {"stop":1,"secure":2,...}
//   constexpr auto kStopFinished = debug::table("StopFinished", debug::member("stopped", &ReplyKind::stopped));
//   write_arm(out, kStopFinished, reply);  // {"StopFinished":{"stopped":2}}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/debug/print.h"
#include "host-control/effect/binding_fields.h"
#include "host-control/journal/internal/field_entries.h"
#include "host-control/journal/internal/record_fields.h"
#include "host-control/journal/record.h"
#include "host-control/notification/binding_fields.h"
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
struct IsTuple : std::false_type {};
template <typename... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <typename T>
struct IsDescribedVariant : std::false_type {};
template <debug::Described... Ts>
struct IsDescribedVariant<std::variant<Ts...>> : std::true_type {};

// The position of the member `name` in T's table.
template <debug::Described T>
constexpr std::size_t field_index(std::string_view name) {
  constexpr auto described = describe(debug::Of<T>{});
  return std::apply(
      [&](const auto&... members) {
        std::size_t index = 0;
        const bool found = ((members.name == name ? true : (++index, false)) || ...);
        return found ? index : sizeof...(members);
      },
      described.fields);
}

template <typename T>
void write_value(Writer& out, const T& v);

// The value of one table entry, read from v.
template <typename Entry, typename T>
void write_entry_value(Writer& out, const Entry& member, const T& v) {
  if constexpr (requires { member.whole; }) {
    member.write(out, v);
  } else if constexpr (requires { member.write; }) {
    member.write(out, v.*member.pointer);
  } else {
    write_value(out, v.*member.pointer);
  }
}

// Entries [From, To) of `form`, read from v, as members of the object being
// written. A form need not be a record's `describe` table: an arm of a
// tagged record names the members that arm carries, in the arm's own order.
template <std::size_t From, std::size_t To, typename T, typename... Ms>
void write_form_members(Writer& out, const debug::Table<Ms...>& form, const T& v) {
  static_assert(From <= To && To <= sizeof...(Ms));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& member) {
      if constexpr (requires { member.inlined; }) {
        const auto& value = v.*member.pointer;
        using V = std::decay_t<decltype(value)>;
        write_form_members<0, debug::field_count<V>()>(out, describe(debug::Of<V>{}), value);
      } else {
        out.key(member.name);
        write_entry_value(out, member, v);
      }
    };
    (one(std::get<From + I>(form.fields)), ...);
  }
  (std::make_index_sequence<To - From>());
}

// v as the object `form` gives.
template <typename T, typename... Ms>
void write_form(Writer& out, const debug::Table<Ms...>& form, const T& v) {
  out.begin_object();
  write_form_members<0, sizeof...(Ms)>(out, form, v);
  out.end_object();
}

// v as one arm of a tagged value, under the form's name: "Arm" for an arm
// without members, {"Arm":value} for an arm of one unwrapped entry, else
// {"Arm":{...}}.
template <typename T, typename... Ms>
void write_arm(Writer& out, const debug::Table<Ms...>& form, const T& v) {
  if constexpr (sizeof...(Ms) == 0) {
    out.string(form.name);
  } else {
    out.begin_object().key(form.name);
    if constexpr (sizeof...(Ms) == 1 && requires { std::tuple_element_t<0, std::tuple<Ms...>>::unwrapped; }) {
      write_entry_value(out, std::get<0>(form.fields), v);
    } else {
      write_form(out, form, v);
    }
    out.end_object();
  }
}

// The values of `form`'s entries, read from v, as an array: a record the
// document keeps as a row ([sid, generation, lane epoch]).
template <typename T, typename... Ms>
void write_row(Writer& out, const debug::Table<Ms...>& form, const T& v) {
  out.begin_array();
  std::apply([&](const auto&... member) { (write_entry_value(out, member, v), ...); }, form.fields);
  out.end_array();
}

// A variant written from one form per alternative, in the variant's order:
// the arm the value holds, under its form's name.
template <typename... As, typename... Fs>
void write_alternatives(Writer& out, const std::variant<As...>& v, const std::tuple<Fs...>& forms) {
  static_assert(sizeof...(As) == sizeof...(Fs), "one form per alternative");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((v.index() == I ? (write_arm(out, std::get<I>(forms), std::get<I>(v)), true) : false) || ...);
  }
  (std::index_sequence_for<As...>());
}

template <typename T>
void write_itself(Writer& out, const T& v) {
  write_value(out, v);
}

// The one entry of an arm whose contents are the alternative itself
// ({"Reply":5}).
template <typename T>
constexpr auto itself(std::string_view name) {
  return unwrapped<T>(name, &write_itself<T>);
}

template <debug::Described T>
constexpr void check_order() {
  static_assert(!debug::OrderCheckable<T> || debug::fields_in_order<T>(),
                "the table must name the record's members in declaration order");
}

// Members [From, To) of v's table, as members of the object being written.
template <std::size_t From, std::size_t To, debug::Described T>
void write_members(Writer& out, const T& v) {
  check_order<T>();
  constexpr auto described = describe(debug::Of<T>{});
  write_form_members<From, To>(out, described, v);
}

template <debug::Described T>
void write_fields(Writer& out, const T& v) {
  out.begin_object();
  write_members<0, debug::field_count<T>()>(out, v);
  out.end_object();
}

// A variant of described records, each alternative an arm under its table's name.
template <typename V>
void write_variant(Writer& out, const V& v) {
  std::visit(
      [&out](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        check_order<A>();
        constexpr auto described = describe(debug::Of<A>{});
        write_arm(out, described, alternative);
      },
      v);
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
  } else if constexpr (IsTuple<T>::value) {
    out.begin_array();
    std::apply([&out](const auto&... items) { (write_value(out, items), ...); }, v);
    out.end_array();
  } else if constexpr (requires { write_json(out, v); }) {
    write_json(out, v);
  } else if constexpr (debug::Described<T>) {
    write_fields(out, v);
  } else if constexpr (IsDescribedVariant<T>::value) {
    write_variant(out, v);
  } else {
    out.string(name_of(v));
  }
}

// The first N entries of T's table, then `more`: the form of a record
// whose last members are written as one.
template <debug::Described T, std::size_t N, typename... Es>
constexpr auto leading_then(Es... more) {
  constexpr auto described = describe(debug::Of<T>{});
  static_assert(N <= debug::field_count<T>());
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return debug::table(described.name, std::get<I>(described.fields)..., more...);
  }
  (std::make_index_sequence<N>());
}

inline void write_present_fatal(Writer& out, const std::optional<outcome::FatalReason>& fatal) {
  write_json(out, *fatal);
}

// The arms of a decision's disposition, over any record with a fatal reason
// and a shutdown commit.
template <typename T>
inline constexpr auto kFatalDisposition = debug::table("Fatal", unwrapped("fatal", &T::fatal, &write_present_fatal));
inline constexpr auto kShutdownRequested = debug::table("ShutdownRequested");
inline constexpr auto kContinue = debug::table("Continue");

// A decision's disposition: the fatal reason, else whether the host's
// shutdown was committed.
template <typename T>
void write_disposition(Writer& out, const T& decision) {
  if (decision.fatal) {
    write_arm(out, kFatalDisposition<T>, decision);
  } else if (decision.shutdown_requested) {
    write_arm(out, kShutdownRequested, decision);
  } else {
    write_arm(out, kContinue, decision);
  }
}

// T's table up to its fatal reason, then that and the shutdown commit, its
// last two members, as its "disposition".
template <debug::Described T>
constexpr auto decision_form() {
  constexpr auto kFatal = field_index<T>("fatal");
  static_assert(kFatal + 2 == debug::field_count<T>() && field_index<T>("shutdown_requested") == kFatal + 1);
  return leading_then<T, kFatal>(whole<T>("disposition", &write_disposition<T>));
}

}  // namespace tavric_host_control::journal::internal
