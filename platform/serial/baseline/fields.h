// Field codecs the baseline payloads share: texts and lists of texts, lists
// of one registered struct type, the converted reads of compatible mode, and
// flat structs whose fields are all scalars (bool, varint32, varint64, text)
// read by slot.
//
//   int32_t verdict = 0;
//   Slot slots[] = {&verdict};
//   return read_flat_compatible(ctx, resolved, slots);   // codes 2p, 2p+1, -1
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "platform/serial/message.h"
#include "platform/serial/serial.h"

namespace platform::serial::baseline::fields {

enum : uint8_t { kElemNullable = 0x02, kElemDeclared = 0x04, kSameType = 0x08 };

inline FieldType text_type() { return FieldType{tid::string, false, false, {}}; }
inline FieldType text_list_type() { return FieldType{tid::list, false, false, {text_type()}}; }
inline FieldType scalar_type(uint32_t kind) { return FieldType{kind, false, false, {}}; }

inline Result<void> read_text(ReadContext& ctx, std::string& out) {
  return ctx.in().text_into(out, ctx.validate_utf8());
}

// The flag in front of a nullable element or union; true when a value follows.
Result<bool> value_follows(ReadContext& ctx);

// The unregistered-type error of a field list, naming the element type.
std::unexpected<Error> unregistered(std::string_view cpp_name, bool with_name);

Result<std::vector<std::string>> read_text_list(ReadContext& ctx);
// Records the first text error in `status` and goes on writing.
void write_text_list(const std::vector<std::string>& v, WriteContext& ctx, Result<void>& status);

std::unexpected<Error> cannot_convert(const FieldInfo& remote, const FieldType& local);
// Element types of two list declarations agree well enough to read one as the other.
bool elements_compatible(const FieldType& a, const FieldType& b);
Result<std::string> read_converted_text(ReadContext& ctx, const FieldInfo& remote);

// A list field whose sender declared it differently: read as the sender
// declared it when its shape allows, else refuse.
template <typename Read>
auto read_converted_list(ReadContext& ctx, const FieldInfo& remote, const FieldType& local, Read read)
    -> decltype(read(ctx)) {
  const FieldType& r = remote.type;
  bool shape_ok = false;
  if (kind_family(r.type_id) == kind_family(local.type_id) && !is_scalar_kind(r.type_id)) {
    if (r.generics.size() == local.generics.size()) {
      shape_ok = std::ranges::equal(r.generics, local.generics, elements_compatible);
    } else {
      shape_ok = r.generics.empty() || local.generics.empty();
    }
  }
  if (!shape_ok) return cannot_convert(remote, local);
  if (r.generics.empty()) {
    return wrap_field(remote.name,
                      Error{ErrorKind::invalid_data, "collection field metadata is missing generic type at index 0"});
  }
  if (r.nullable || r.tracking) {
    // Null or not: any flag but 0xFD is followed by the list.
    auto flag = ctx.in().u8();
    if (!flag) return wrap_field(remote.name, flag.error());
    if (*flag == 0xFD) return typename decltype(read(ctx))::value_type{};
  }
  auto v = read(ctx);
  if (!v) return wrap_field(remote.name, v.error());
  return v;
}

// The list field type of a registered struct element; the error names T.
template <typename T>
Result<FieldType> struct_list_type(const Registry& r) {
  const Registration* reg = r.find(typeid(T));
  if (reg == nullptr) return unregistered(T::kCppName, true);
  return FieldType{tid::list, false, false, {FieldType{reg->kind, false, false, {}}}};
}

// A list of T: count, then (when not empty) the header 0x08, T's type
// information once and each element's fields back to back.
template <typename T>
Result<void> write_struct_list(const std::vector<T>& v, WriteContext& ctx) {
  ctx.out().var_u32(static_cast<uint32_t>(v.size()));
  if (v.empty()) return {};
  ctx.out().u8(kSameType);
  if (auto ok = ctx.struct_type_info(typeid(T), T::kCppName); !ok) return ok;
  for (const auto& e : v) {
    if (auto ok = T::write_fields(e, ctx); !ok) return ok;
  }
  return {};
}

Result<uint8_t> list_header(ReadContext& ctx, uint32_t count, uint64_t elem_bytes);

// `count` elements, each behind its null flag when the header says so (a
// null element is the default value), read by `read_one`.
template <typename T, typename Read>
Result<std::vector<T>> read_elements(ReadContext& ctx, uint32_t count, uint8_t header, Read read_one) {
  std::vector<T> out;
  // Exactly what was charged: the list never grows past it.
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if ((header & kElemNullable) != 0) {
      auto follows = value_follows(ctx);
      if (!follows) return std::unexpected(follows.error());
      if (!*follows) {
        out.emplace_back();
        continue;
      }
    }
    if (auto ok = read_one(ctx, out.emplace_back()); !ok) return std::unexpected(ok.error());
  }
  return out;
}

template <typename T>
Result<std::vector<T>> read_struct_list(ReadContext& ctx) {
  auto n = ctx.in().var_u32();
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::vector<T>{};
  auto h = list_header(ctx, *n, sizeof(T));
  if (!h) return std::unexpected(h.error());
  const Registration* reg = ctx.registry().find(typeid(T));
  if (reg == nullptr) return unregistered(T::kCppName, false);
  const Resolved* resolved = nullptr;
  if ((*h & kElemDeclared) == 0) {
    auto info = ctx.struct_type_info(reg);
    if (!info) return std::unexpected(info.error());
    resolved = *info;
  } else {
    resolved = reg->self.get();
  }
  if ((*h & kSameType) == 0) {
    return fail(ErrorKind::type_error, "Type inconsistent, target type is not polymorphic");
  }
  if (*n > ctx.in().remaining()) {
    // Only a differing layout may have elements that take no bytes; they are budgeted.
    if (resolved->identical) return out_of_bounds(ctx.in().pos(), *n, ctx.in().size());
    if (auto ok = ctx.charge_unbacked(*n - ctx.in().remaining()); !ok) return std::unexpected(ok.error());
  }
  return read_elements<T>(ctx, *n, *h, [resolved](ReadContext& c, T& e) { return read_struct_body(c, *resolved, e); });
}

// Registers T once, the types it contains first: its field list looks their
// registrations up.
template <typename T>
Result<void> register_after(Registry& r, Result<void> (*contained)(Registry&)) {
  if (r.find(typeid(T)) != nullptr) return {};
  if (auto ok = contained(r); !ok) return ok;
  return register_struct<T>(r);
}

// One field of a flat struct, by where the reader stores it.
using Slot = std::variant<bool*, int32_t*, int64_t*, std::string*>;
using ConstSlot = std::variant<const bool*, const int32_t*, const int64_t*, const std::string*>;

// The fields in wire order, each in its type's encoding, nothing between them.
Result<void> write_flat(WriteContext& ctx, std::span<const ConstSlot> slots);
Result<void> read_flat(ReadContext& ctx, std::span<const Slot> slots);
// By the codes matching gave the remote fields; fields not received keep
// their default.
Result<void> read_flat_compatible(ReadContext& ctx, const Resolved& r, std::span<const Slot> slots);
// One scalar field of a struct that mixes scalars and lists: read as declared
// (an even match code) or converted from the sender's type (an odd one).
Result<void> read_slot(ReadContext& ctx, const FieldInfo& remote, const Slot& slot, bool converted);

}  // namespace platform::serial::baseline::fields
