/*
 * Encodes and decodes single field values for the six payload kinds, and tells the serialiser and
 * the contract how each kind is declared. Values in the expected layout go through write_value and
 * read_value; values a peer declared differently go through read_converted, which converts scalars
 * and, for lists, deals with the leading flag or array form before handing over to read_value.
 * Both list kinds share one reader that checks the count before it allocates. Failures come back
 * as results, and a list that fails midway leaves its earlier elements in the output.
 */
#include "tavric-saas-rpc/payload.h"

#include <limits>

#include "platform/serial/convert.h"

namespace tavric_saas_rpc::payload {
namespace {

namespace tid = serial::tid;
using serial::ErrorKind;

// List header bits of the serialiser's collection encoding.
enum : std::uint8_t { kElemNullable = 0x02, kElemDeclared = 0x04, kSameType = 0x08 };

// Neither nullable nor tracked, so no flag byte precedes the value on the wire.
serial::FieldType scalar(std::uint32_t id) { return serial::FieldType{id, false, false, {}}; }

// The flag in front of a nullable element; true when a value follows.
serial::Result<bool> value_follows(serial::ReadContext& ctx) {
  auto flag = ctx.in().u8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 0xFD) return false;
  if (*flag == 0xFF || *flag == 0x00) return true;
  // Shown as a signed byte: 0xFE is reported as -2.
  return serial::fail(ErrorKind::invalid_reference, "Unknown ref flag: " + std::to_string(static_cast<int8_t>(*flag)));
}

// A list's count and header, its element type checked against `element`;
// nothing more to read when the count is 0. The count is charged and must be
// backed by the input (every element takes at least one byte).
serial::Result<std::uint8_t> list_head(serial::ReadContext& ctx, std::uint32_t& count, std::uint32_t element,
                                       std::uint64_t elem_bytes) {
  auto n = ctx.in().var_u32();
  if (!n) return std::unexpected(n.error());
  count = *n;
  // Charged before anything is allocated. A text element can take a single input byte yet costs a
  // whole std::string in memory, so the input length alone would not bound the cost.
  if (auto ok = ctx.charge_memory(count, elem_bytes); !ok) return std::unexpected(ok.error());
  // An empty list ends at its count. Reading a header here would eat the first byte of the next
  // field.
  if (count == 0) return std::uint8_t{0};
  auto h = ctx.in().u8();
  if (!h) return std::unexpected(h.error());
  // Without the declared bit, the element's type id follows the header and must be consumed before
  // the elements. It has to equal the local element type; nothing is converted inside a list.
  if ((*h & kElemDeclared) == 0) {
    auto kind = ctx.in().var_u32();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != element) {
      return serial::fail(ErrorKind::type_mismatch, "Type mismatch: local " + serial::kind_name(element) +
                                                        " vs remote " + serial::kind_name(*kind));
    }
  }
  if ((*h & kSameType) == 0) {
    return serial::fail(ErrorKind::type_error, "Type inconsistent, target type is not polymorphic");
  }
  // Measured after the header and any type id, so only element bytes count: a count of 5 with 3
  // bytes left fails here, before read_list reserves room. A count equal to the bytes left passes.
  if (count > ctx.in().remaining()) return serial::out_of_bounds(ctx.in().pos(), count, ctx.in().size());
  return *h;
}

// A nullable or tracked list declaration carries a flag first; 0xFD: no list.
serial::Result<bool> list_follows(serial::ReadContext& ctx, const serial::FieldType& remote) {
  // With neither property declared there is no flag on the wire, and reading one would swallow the
  // start of the count.
  if (!remote.nullable && !remote.tracking) return true;
  auto flag = ctx.in().u8();
  if (!flag) return std::unexpected(flag.error());
  return *flag != 0xFD;
}

// Reads the remote value as `local_kind` and hands it to `store`, which must take the matching
// alternative out of the scalar. Only read errors get the field name added here; an error from
// `store` is returned as it is, so `store` has to name the field itself.
template <class V>
serial::Result<void> converted_scalar(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                      std::uint32_t local_kind, V&& store) {
  auto v = serial::read_converted_scalar(ctx, remote.type, local_kind);
  if (!v) return serial::wrap_field(name, v.error());
  return store(*v);
}

// Goes through a signed 64-bit value, then narrows to the field's width. For a 32-bit field
// 4,294,967,295 is stored, while 4,294,967,296 and -1 are refused and `out` keeps its value.
template <class U>
serial::Result<void> converted_unsigned(serial::ReadContext& ctx, const serial::FieldInfo& remote,
                                        std::string_view name, U& out) {
  return converted_scalar(ctx, remote, name, tid::varint64, [&](serial::Scalar& v) -> serial::Result<void> {
    const std::int64_t n = std::get<std::int64_t>(v);
    // The sign test is needed on its own: cast to unsigned, -1 becomes the largest 64-bit value,
    // which is not above the limit of a 64-bit field and would pass the second test.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) {
      return serial::wrap_field(
          name, serial::Error{ErrorKind::invalid_data, "value " + std::to_string(n) + " is out of range"});
    }
    out = static_cast<U>(n);
    return {};
  });
}

// A list's elements, each read by `read_one`; a null element keeps its default.
template <class E, class ReadOne>
serial::Result<void> read_list(serial::ReadContext& ctx, std::vector<E>& out, std::uint32_t element,
                               std::uint64_t elem_bytes, ReadOne read_one) {
  std::uint32_t count = 0;
  auto h = list_head(ctx, count, element, elem_bytes);
  if (!h) return std::unexpected(h.error());
  // Cleared before the empty case returns, so a received empty list replaces what was there. A bad
  // list head returns earlier and leaves `out` alone.
  out.clear();
  if (count == 0) return {};
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The slot is added before the null check, so a null still takes its place: "a", null, "b"
    // reads as "a", "", "b", and a null byte element reads as 0.
    E& slot = out.emplace_back();
    if ((*h & kElemNullable) != 0) {
      auto follows = value_follows(ctx);
      if (!follows) return std::unexpected(follows.error());
      if (!*follows) continue;
    }
    if (auto ok = read_one(slot); !ok) return ok;
  }
  return {};
}

}  // namespace

// Must stay in step with shape_field and the write_value overloads: a byte string is declared as a
// list of uint8 here, has a list container there, and is written with a list header.
serial::FieldType field_type(Kind kind) {
  switch (kind) {
    case Kind::boolean: return scalar(tid::boolean);
    case Kind::u64: return scalar(tid::var_uint64);
    case Kind::u32: return scalar(tid::var_uint32);
    case Kind::text: return scalar(tid::string);
    case Kind::bytes: return serial::FieldType{tid::list, false, false, {scalar(tid::uint8)}};
    case Kind::text_list: return serial::FieldType{tid::list, false, false, {scalar(tid::string)}};
  }
  // Reached only by a value outside the enumerators.
  return {};
}

// Lists are told apart by their container, not by the primitive's name: bytes give "uint8" in a
// list container, a text list gives "string" in one, and plain text gives "string" with none.
contract::ShapeField shape_field(std::string_view name, Kind kind) {
  using contract::ShapeLeaf;
  const auto leaf = [&](const char* primitive, std::uint32_t container) {
    return contract::shape_field(std::string(name), ShapeLeaf::primitive_leaf(primitive), 0, container);
  };
  namespace model = velid_transport_core::contract;
  switch (kind) {
    case Kind::boolean: return leaf("bool", model::kContainerNone);
    case Kind::u64: return leaf("var_uint64", model::kContainerNone);
    case Kind::u32: return leaf("var_uint32", model::kContainerNone);
    case Kind::text: return leaf("string", model::kContainerNone);
    case Kind::bytes: return leaf("uint8", model::kContainerList);
    case Kind::text_list: return leaf("string", model::kContainerList);
  }
  return leaf("string", model::kContainerNone);
}

serial::Result<void> write_value(serial::WriteContext& ctx, bool v) {
  ctx.out().u8(v ? 1 : 0);
  return {};
}
serial::Result<void> write_value(serial::WriteContext& ctx, std::uint64_t v) {
  ctx.out().var_u64(v);
  return {};
}
serial::Result<void> write_value(serial::WriteContext& ctx, std::uint32_t v) {
  ctx.out().var_u32(v);
  return {};
}
serial::Result<void> write_value(serial::WriteContext& ctx, const std::string& v) { return ctx.out().text(v); }
// The count comes first and an empty list stops there, as list_head expects. {1, 2} is written as
// count 2, header 0x0C, then 1 and 2.
serial::Result<void> write_value(serial::WriteContext& ctx, const std::vector<std::uint8_t>& v) {
  ctx.out().var_u32(static_cast<std::uint32_t>(v.size()));
  if (v.empty()) return {};
  // The declared bit promises that no element type id follows, so the raw bytes can start at once;
  // the same-type bit is one the reader insists on.
  ctx.out().u8(kSameType | kElemDeclared);
  ctx.out().raw(v);
  return {};
}
serial::Result<void> write_value(serial::WriteContext& ctx, const std::vector<std::string>& v) {
  ctx.out().var_u32(static_cast<std::uint32_t>(v.size()));
  if (v.empty()) return {};
  ctx.out().u8(kSameType | kElemDeclared);
  for (const auto& s : v) {
    if (auto ok = ctx.out().text(s); !ok) return ok;
  }
  return {};
}

serial::Result<void> read_value(serial::ReadContext& ctx, bool& out) {
  auto b = ctx.in().u8();
  if (!b) return std::unexpected(b.error());
  // Only 1 is true; any other byte, such as 2, reads as false rather than failing.
  out = *b == 1;
  return {};
}
serial::Result<void> read_value(serial::ReadContext& ctx, std::uint64_t& out) {
  auto v = ctx.in().var_u64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
serial::Result<void> read_value(serial::ReadContext& ctx, std::uint32_t& out) {
  auto v = ctx.in().var_u32();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
serial::Result<void> read_value(serial::ReadContext& ctx, std::string& out) {
  return ctx.in().text_into(out, ctx.validate_utf8());
}
// Bytes are read one at a time through read_list, so a list whose header marks its elements
// nullable, with a flag before each byte, takes the same path.
serial::Result<void> read_value(serial::ReadContext& ctx, std::vector<std::uint8_t>& out) {
  return read_list(ctx, out, tid::uint8, 1, [&ctx](std::uint8_t& b) -> serial::Result<void> {
    auto v = ctx.in().u8();
    if (!v) return std::unexpected(v.error());
    b = *v;
    return {};
  });
}
serial::Result<void> read_value(serial::ReadContext& ctx, std::vector<std::string>& out) {
  // The budget counts the string objects, one per element; the characters are not part of this
  // charge.
  return read_list(ctx, out, tid::string, sizeof(std::string),
                   [&ctx](std::string& s) { return ctx.in().text_into(s, ctx.validate_utf8()); });
}

serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    bool& out) {
  return converted_scalar(ctx, remote, name, tid::boolean, [&](serial::Scalar& v) -> serial::Result<void> {
    out = std::get<bool>(v);
    return {};
  });
}
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::uint64_t& out) {
  return converted_unsigned(ctx, remote, name, out);
}
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::uint32_t& out) {
  return converted_unsigned(ctx, remote, name, out);
}
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::string& out) {
  return converted_scalar(ctx, remote, name, tid::string, [&](serial::Scalar& v) -> serial::Result<void> {
    out = std::get<std::string>(std::move(v));
    return {};
  });
}
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::vector<std::uint8_t>& out) {
  // A uint8 array is laid out as a length and raw bytes, with neither list header nor element
  // flags, so read_value cannot take it.
  if (remote.type.type_id == tid::uint8_array) {
    auto n = ctx.in().var_u32();
    if (!n) return serial::wrap_field(name, n.error());
    // The length comes from the peer, so it is checked against the input and the budget before any
    // bytes are taken or copied.
    if (auto ok = ctx.in().need(*n); !ok) return serial::wrap_field(name, ok.error());
    if (auto ok = ctx.charge_memory(*n, 1); !ok) return serial::wrap_field(name, ok.error());
    const auto at = ctx.in().pos();
    const auto bytes = ctx.in().slice(at, at + *n);
    out.assign(bytes.begin(), bytes.end());
    // The slice is taken by position; this skip moves the reader past the array. Without it the
    // next field would be read from inside these bytes.
    return ctx.in().skip(*n);
  }
  auto follows = list_follows(ctx, remote.type);
  if (!follows) return serial::wrap_field(name, follows.error());
  // A null list leaves `out` untouched, so the field keeps its default; an empty list would clear
  // it.
  if (!*follows) return {};
  if (auto ok = read_value(ctx, out); !ok) return serial::wrap_field(name, ok.error());
  return {};
}
serial::Result<void> read_converted(serial::ReadContext& ctx, const serial::FieldInfo& remote, std::string_view name,
                                    std::vector<std::string>& out) {
  // Text lists have no array form, so only the optional flag separates this from the plain read.
  auto follows = list_follows(ctx, remote.type);
  if (!follows) return serial::wrap_field(name, follows.error());
  if (!*follows) return {};
  if (auto ok = read_value(ctx, out); !ok) return serial::wrap_field(name, ok.error());
  return {};
}

}  // namespace tavric_saas_rpc::payload
