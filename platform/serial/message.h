// Whole messages: header byte, root flag, the root's type information, then
// its fields. A payload type T (default-constructible) offers:
//   static constexpr std::string_view kName;            // "namespace.Type"
//   static constexpr std::string_view kCppName;         // for error texts
//   static Result<std::vector<FieldInfo>> field_list(const Registry&);
//   static Result<void> write_fields(const T&, WriteContext&);
//   static Result<void> read_fields(ReadContext&, T& out);
//   static Result<void> read_compatible(ReadContext&, const Resolved&, T& out);
// The readers fill `out`, which the caller hands in default-constructed, field
// by field where it lives: no per-field result holds a copy of the value. On an
// error `out` is partly filled and the caller discards it; decode() never hands
// such a value out.
#pragma once

#include <span>
#include <typeindex>
#include <vector>

#include "platform/serial/serial.h"

namespace platform::serial {

inline constexpr uint8_t kMessageHeader = 0x01;

template <typename T>
Result<void> register_struct(Registry& r) {
  auto fields = T::field_list(r);
  if (!fields) return std::unexpected(fields.error());
  return r.add(typeid(T), std::string(T::kCppName), T::kName, struct_kind(true, true), std::move(*fields));
}

// Reads a struct's body against resolved type information: the straight path
// when the sender's definition is the local one, else by field codes.
// `out` comes in default-constructed.
template <typename T>
Result<void> read_struct_body(ReadContext& ctx, const Resolved& r, T& out) {
  if (auto ok = ctx.enter(); !ok) return ok;
  auto v = r.identical ? T::read_fields(ctx, out) : T::read_compatible(ctx, r, out);
  ctx.leave();
  return v;
}

template <typename T>
Result<T> read_struct_body(ReadContext& ctx, const Resolved& r) {
  Result<T> out(std::in_place);
  if (auto ok = read_struct_body(ctx, r, *out); !ok) out = std::unexpected(std::move(ok).error());
  return out;
}

template <typename T>
Result<std::vector<uint8_t>> encode(const Registry& registry, const T& value) {
  const Registration* reg = registry.find(typeid(T));
  if (reg == nullptr) {
    return fail(ErrorKind::type_error, "serializer " + std::string(T::kCppName) + " is not registered");
  }
  // Room for the definition and a typical body, so the message is one allocation.
  WriteContext ctx(registry, reg->def_bytes.size() + 256);
  ctx.out().u8(kMessageHeader);
  ctx.out().u8(0xFF);
  ctx.struct_type_info(*reg);
  if (auto ok = T::write_fields(value, ctx); !ok) return std::unexpected(ok.error());
  return std::move(ctx.out().bytes());
}

template <typename T>
Result<T> decode(const Registry& registry, std::span<const uint8_t> bytes) {
  // The value is read where the result holds it; one return keeps it in place.
  Result<T> out(std::in_place);
  auto read = [&registry, bytes](T& value) -> Result<void> {
    const Registration* reg = registry.find(typeid(T));
    if (reg == nullptr) {
      return fail(ErrorKind::type_error,
                  "TypeId " + std::string(T::kCppName) +
                      " not found in type_meta_by_index, maybe you forgot to register some types");
    }
    ReadContext ctx(registry, bytes);
    auto header = ctx.in().u8();
    if (!header) return std::unexpected(header.error());
    if (*header != kMessageHeader) {
      return fail(ErrorKind::invalid_data, "unsupported message header " + std::to_string(*header));
    }
    auto flag = ctx.in().u8();
    if (!flag) return std::unexpected(flag.error());
    if (*flag == 0xFD) return {};  // null root: the default value
    if (*flag != 0xFF && *flag != 0x00) {
      return fail(ErrorKind::invalid_reference,
                  "Unknown ref flag, value:" + std::to_string(static_cast<int8_t>(*flag)));
    }
    auto info = ctx.struct_type_info(reg);
    if (!info) return std::unexpected(info.error());
    // Types are registered by name: a root of another name is another payload.
    if ((*info)->remote.ns != reg->ns || (*info)->remote.name != reg->name) {
      return fail(ErrorKind::type_error, "resolved TypeInfo target does not match declared target");
    }
    return read_struct_body(ctx, **info, value);
  };
  if (auto ok = read(*out); !ok) out = std::unexpected(std::move(ok).error());
  return out;
}

}  // namespace platform::serial
