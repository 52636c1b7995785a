// The common machinery of the edge contract's payload types: a payload is a
// plain record of named fields, described once by a field table in its
// declared (contract) order; from that table this header derives the
// serialiser's field list in wire order, the writer, the direct and the
// compatible reader, the contract shape, the type definition and hash, and
// the registry entry.
//
//   struct StartupReq : payload::Payload<StartupReq, "tavricdesktop", "StartupReq", 22> {
//     std::string version, os;
//     static constexpr auto fields() {
//       return std::make_tuple(payload::field("version", &StartupReq::version), payload::field("os", &StartupReq::os));
//     }
//   };
//
// Field kinds: text (std::string), boolean, var_uint32, var_uint64, byte
// string (std::vector<std::uint8_t>, a list of uint8) and list of text. Wire
// order: booleans, then 64-bit, then 32-bit integers, then every other field,
// each group by name in byte order. No field is nullable, tracked or tagged.
// Received values are matched by name (camelCase finds snake_case), unknown
// fields are skipped, absent ones keep their defaults, convertible types are
// converted (a boolean or an integer into text, a uint8 array into bytes).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/serial/message.h"
#include "velid/rpc/contract.h"

namespace tavric_saas_rpc::payload {

namespace serial = platform::serial;
namespace contract = velid::rpc::contract;

enum class Kind : std::uint8_t { boolean, u64, u32, text, bytes, text_list };

template <class M>
constexpr Kind kind_of();
template <>
constexpr Kind kind_of<bool>() {
  return Kind::boolean;
}
template <>
constexpr Kind kind_of<std::uint64_t>() {
  return Kind::u64;
}
template <>
constexpr Kind kind_of<std::uint32_t>() {
  return Kind::u32;
}
template <>
constexpr Kind kind_of<std::string>() {
  return Kind::text;
}
template <>
constexpr Kind kind_of<std::vector<std::uint8_t>>() {
  return Kind::bytes;
}
template <>
constexpr Kind kind_of<std::vector<std::string>>() {
  return Kind::text_list;
}

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

// What a kind declares to the serialiser and in the contract shape.
serial::FieldType field_type(Kind kind);
contract::ShapeField shape_field(std::string_view name, Kind kind);

// Values of each kind, as written and read in the sender's own layout, and
// read from another declaration (`remote`) into the local field `name`.
serial::Result<void> write_value(serial::WriteContext& ctx, bool v);
serial::Result<void> write_value(serial::WriteContext& ctx, std::uint64_t v);
serial::Result<void> write_value(serial::WriteContext& ctx, std::uint32_t v);
serial::Result<void> write_value(serial::WriteContext& ctx, const std::string& v);
serial::Result<void> write_value(serial::WriteContext& ctx, const std::vector<std::uint8_t>& v);
serial::Result<void> write_value(serial::WriteContext& ctx, const std::vector<std::string>& v);
serial::Result<void> read_value(serial::ReadContext& ctx, bool& out);
serial::Result<void> read_value(serial::ReadContext& ctx, std::uint64_t& out);
serial::Result<void> read_value(serial::ReadContext& ctx, std::uint32_t& out);
serial::Result<void> read_value(serial::ReadContext& ctx, std::string& out);
serial::Result<void> read_value(serial::ReadContext& ctx, std::vector<std::uint8_t>& out);
serial::Result<void> read_value(serial::ReadContext& ctx, std::vector<std::string>& out);
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    bool& out);
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::uint64_t& out);
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::uint32_t& out);
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::string& out);
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::vector<std::uint8_t>& out);
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::vector<std::string>& out);

// The wire order as positions into the declared order.
template <std::size_t N>
constexpr std::array<std::size_t, N> wire_order(const std::array<Kind, N>& kinds,
                                                const std::array<std::string_view, N>& names) {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  const auto rank = [&kinds](std::size_t i) {
    const Kind k = kinds[i];
    return k == Kind::boolean ? 0 : k == Kind::u64 ? 1 : k == Kind::u32 ? 2 : 3;
  };
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return names[a] < names[b];
  });
  return order;
}

// A name given as a template argument: "tavricdesktop", "StartupReq".
template <std::size_t N>
struct Name {
  std::array<char, N> chars{};
  constexpr Name(const char (&text)[N]) {
    std::copy_n(text, N, chars.begin());
  }  // NOLINT(google-explicit-constructor): written as a literal
  constexpr std::string_view view() const { return {chars.data(), N - 1}; }
};

// The pieces joined into `Size` characters and a terminating NUL.
template <std::size_t Size>
constexpr std::array<char, Size + 1> joined(std::initializer_list<std::string_view> parts) {
  std::array<char, Size + 1> out{};
  auto at = out.begin();
  for (const auto part : parts) at = std::copy(part.begin(), part.end(), at);
  return out;
}

template <class T, Name Package, Name TypeName, std::uint32_t TypeIndex>
struct Payload {
  static constexpr std::string_view kPackage = Package.view();
  static constexpr std::string_view kTypeName = TypeName.view();
  static constexpr std::uint32_t kTypeIndex = TypeIndex;

 private:
  static constexpr auto kNameChars = joined<kPackage.size() + 1 + kTypeName.size()>({kPackage, ".", kTypeName});
  static constexpr std::string_view kCppPrefix = "tavric_saas_rpc::";
  static constexpr auto kCppChars = joined<kCppPrefix.size() + kTypeName.size()>({kCppPrefix, kTypeName});

 public:
  // "package.TypeName", the name the serialiser registers and matches.
  static constexpr std::string_view kName{kNameChars.data(), kNameChars.size() - 1};
  static constexpr std::string_view kCppName{kCppChars.data(), kCppChars.size() - 1};

  // The generated part holds no values: records compare by their own fields.
  friend constexpr bool operator==(const Payload& /*a*/, const Payload& /*b*/) { return true; }

  static constexpr std::size_t field_count() { return std::tuple_size_v<decltype(T::fields())>; }

  static constexpr auto names() {
    return std::apply([](auto... f) { return std::array<std::string_view, field_count()>{f.name...}; }, T::fields());
  }
  static constexpr auto kinds() {
    return std::apply(
        [](auto... f) {
          return std::array<Kind, field_count()>{
              kind_of<std::remove_cvref_t<decltype(std::declval<T>().*f.member)>>()...};
        },
        T::fields());
  }
  static constexpr auto wire() { return wire_order(kinds(), names()); }

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& /*registry*/) {
    std::vector<serial::FieldInfo> out;
    out.reserve(field_count());
    for (const std::size_t i : wire()) out.push_back({std::string(names()[i]), -1, field_type(kinds()[i])});
    return out;
  }

  static serial::Result<void> write_fields(const T& value, serial::WriteContext& ctx) {
    return wire_each([&](auto f) { return write_value(ctx, value.*f.member); });
  }

  static serial::Result<void> read_fields(serial::ReadContext& ctx, T& out) {
    return wire_each([&](auto f) { return read_value(ctx, out.*f.member); });
  }

  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, T& out) {
    static constexpr auto kWire = wire();  // worked out once, not per field
    for (std::size_t i = 0; i < r.codes.size(); ++i) {
      const int32_t code = r.codes[i];
      const auto& remote = r.remote.fields[i];
      if (code == -1) {
        if (auto ok = ctx.skip_field(remote.type); !ok) return ok;
        continue;
      }
      const auto position = static_cast<std::size_t>(code / 2);
      if (code < 0 || position >= field_count()) return serial::bad_code(code, remote.name);
      const bool exact = code % 2 == 0;
      auto ok = at(kWire[position], [&](auto f) {
        return exact ? read_value(ctx, out.*f.member) : read_converted(ctx, remote, f.name, out.*f.member);
      });
      if (!ok) return ok;
    }
    return {};
  }

  static contract::TypeShape velid_type_shape() {
    std::vector<contract::ShapeField> fields;
    for (std::size_t i = 0; i < field_count(); ++i) fields.push_back(shape_field(names()[i], kinds()[i]));
    return contract::message_shape(std::string(T::kPackage), std::string(T::kTypeName), fields);
  }
  static contract::TypeDef velid_type_def() { return contract::resolve_type_def(&velid_type_shape); }
  static contract::TypeHash velid_type_hash() { return contract::type_hash(&velid_type_shape); }

  static const contract::PayloadType& payload_type() {
    static const contract::PayloadType type{
        std::string(T::kCppName),
        T::kTypeIndex,
        false,
        &velid_type_shape,
        [](serial::Registry& r, const std::string& /*name*/) { return serial::register_struct<T>(r); },
        {}};
    return type;
  }
  static void register_payload(contract::PayloadRegistry& registry) { registry.register_payload(payload_type()); }
  static void collect_type_defs(contract::TypeDefSet& set) { set.collect(payload_type()); }

 private:
  // Calls `fn` with the field at declared index `i`.
  template <class Fn>
  static serial::Result<void> at(std::size_t i, Fn&& fn) {
    return at_impl(i, fn, std::make_index_sequence<field_count()>{});
  }
  template <class Fn, std::size_t... I>
  static serial::Result<void> at_impl(std::size_t i, Fn& fn, std::index_sequence<I...> /*seq*/) {
    serial::Result<void> out;
    (void)((I == i ? (out = fn(std::get<I>(T::fields())), true) : false) || ...);
    return out;
  }
  // Calls `fn` with every field in wire order, stopping at the first failure.
  template <class Fn>
  static serial::Result<void> wire_each(Fn&& fn) {
    return wire_impl(fn, std::make_index_sequence<field_count()>{});
  }
  template <class Fn, std::size_t... P>
  static serial::Result<void> wire_impl(Fn& fn, std::index_sequence<P...> /*seq*/) {
    serial::Result<void> out;
    (void)(((out = fn(std::get<wire()[P]>(T::fields())), out.has_value()) && ...));
    return out;
  }
};

// A serialiser instance that knows `T` alone.
template <class T>
serial::Registry registry_of() {
  contract::PayloadRegistry registry;
  T::register_payload(registry);
  return std::move(registry).into_xser();
}

}  // namespace tavric_saas_rpc::payload
