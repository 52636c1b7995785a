/*
 * Reads and writes the field values of serialized structs: single scalars, texts, lists of texts,
 * and flat structs given as spans of typed pointers. The variant index of a slot picks the
 * encoding, so slot_kind, both slot readers and write_flat have to agree on the order of the
 * alternatives. Compatible reads walk the match codes in the sender's field order and skip each
 * field, read it directly or convert it from the sender's type. The first error ends a read, and
 * values stored before it stay in place.
 */
#include "platform/serial/baseline/fields.h"

#include "platform/serial/convert.h"

namespace platform::serial::baseline::fields {

namespace {

// Gives read_converted its target type. The cases repeat the order of the alternatives in Slot, so
// a reordered variant would still compile here but ask for the wrong type.
uint32_t slot_kind(const Slot& s) {
  switch (s.index()) {
    case 0: return tid::boolean;
    case 1: return tid::varint32;
    case 2: return tid::varint64;
    default: return tid::string;
  }
}

// A bool or integer target changes only after its read succeeded; text is read straight into the
// target string.
Result<void> read_direct(ReadContext& ctx, const Slot& slot) {
  auto& in = ctx.in();
  switch (slot.index()) {
    case 0: {
      auto b = in.u8();
      if (!b) return std::unexpected(b.error());
      // As every peer reads a bool field: 1 is true, any other byte false.
      *std::get<0>(slot) = *b == 1;
      return {};
    }
    case 1: {
      auto v = in.var_i32();
      if (!v) return std::unexpected(v.error());
      *std::get<1>(slot) = *v;
      return {};
    }
    case 2: {
      auto v = in.var_i64();
      if (!v) return std::unexpected(v.error());
      *std::get<2>(slot) = *v;
      return {};
    }
    default: return read_text(ctx, *std::get<3>(slot));
  }
}

Result<void> read_converted(ReadContext& ctx, const FieldInfo& remote, const Slot& slot) {
  // remote.type says how the bytes are encoded, slot_kind which type is wanted. A failure carries
  // the sender's field name, which read_direct does not add.
  auto v = read_converted_scalar(ctx, remote.type, slot_kind(slot));
  if (!v) return wrap_field(remote.name, v.error());
  // Both integer slots take their value from the int64_t alternative, so the 32-bit one has to
  // narrow it.
  switch (slot.index()) {
    case 0: *std::get<0>(slot) = std::get<bool>(*v); break;
    // The conversion checked the 32-bit range.
    case 1: *std::get<1>(slot) = static_cast<int32_t>(std::get<int64_t>(*v)); break;
    case 2: *std::get<2>(slot) = std::get<int64_t>(*v); break;
    default: *std::get<3>(slot) = std::get<std::string>(std::move(*v)); break;
  }
  return {};
}

}  // namespace

// Consumes the flag byte alone: 0xFD means no value, 0xFF and 0x00 mean that one follows,
// everything else is an error.
Result<bool> value_follows(ReadContext& ctx) {
  auto flag = ctx.in().u8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 0xFD) return false;
  if (*flag == 0xFF || *flag == 0x00) return true;
  if (*flag == 0xFE) return fail(ErrorKind::invalid_reference, "Invalid ref, enum type is not a ref");
  // Shown as a signed byte: 0x05 is reported as 5 and 0xF0 as -16.
  return fail(ErrorKind::invalid_reference, "Unknown ref flag: " + std::to_string(static_cast<int8_t>(*flag)));
}

std::unexpected<Error> unregistered(std::string_view cpp_name, bool with_name) {
  std::string text =
      "TypeId " + std::string(cpp_name) + " not found in type_meta_by_index, maybe you forgot to register some types";
  if (with_name) text += ": " + std::string(cpp_name);
  return fail(ErrorKind::type_error, std::move(text));
}

// Charges for the elements before reading the header byte, so a refused charge ends the read
// before read_elements reserves room for the count.
Result<uint8_t> list_header(ReadContext& ctx, uint32_t count, uint64_t elem_bytes) {
  if (auto ok = ctx.charge_memory(count, elem_bytes); !ok) return std::unexpected(ok.error());
  auto h = ctx.in().u8();
  if (!h) return std::unexpected(h.error());
  return *h;
}

Result<std::vector<std::string>> read_text_list(ReadContext& ctx) {
  auto n = ctx.in().var_u32();
  if (!n) return std::unexpected(n.error());
  // An empty list ends at its count. write_text_list puts no header after it, so reading one here
  // would take the first byte of the next field.
  if (*n == 0) {
    if (auto ok = ctx.charge_memory(0, sizeof(std::string)); !ok) return std::unexpected(ok.error());
    return std::vector<std::string>{};
  }
  auto h = list_header(ctx, *n, sizeof(std::string));
  if (!h) return std::unexpected(h.error());
  // Without the declared bit, the sender's element kind stands between the header and the elements
  // and has to be consumed first.
  if ((*h & kElemDeclared) == 0) {
    auto kind = ctx.in().var_u32();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != tid::string) {
      return fail(ErrorKind::type_mismatch, "Type mismatch: local string vs remote " + kind_name(*kind));
    }
  }
  if ((*h & kSameType) == 0) {
    return fail(ErrorKind::type_error, "Type inconsistent, target type is not polymorphic");
  }
  // Every element takes at least one byte: refuse a count the input cannot hold.
  if (*n > ctx.in().remaining()) return out_of_bounds(ctx.in().pos(), *n, ctx.in().size());
  // The header goes along because its nullable bit puts a flag before each element; a null element
  // becomes an empty string.
  return read_elements<std::string>(ctx, *n, *h, read_text);
}

void write_text_list(const std::vector<std::string>& v, WriteContext& ctx, Result<void>& status) {
  ctx.out().var_u32(static_cast<uint32_t>(v.size()));
  if (v.empty()) return;
  // 0x08 | 0x04 = 0x0C: one element type, as declared, and no null flags. read_text_list then goes
  // from this byte directly to the first text.
  ctx.out().u8(kSameType | kElemDeclared);
  for (const auto& s : v) {
    // An error already in status is kept, even one from an earlier list, so the caller has to
    // check status after its last list.
    if (auto ok = ctx.out().text(s); !ok && status) status = ok;
  }
}

std::unexpected<Error> cannot_convert(const FieldInfo& remote, const FieldType& local) {
  return fail(ErrorKind::invalid_data, "compatible field '" + remote.name + "' cannot convert remote type " +
                                           std::to_string(remote.type.type_id) + " to local type " +
                                           std::to_string(local.type_id));
}

// Compares recursively. If either side is scalar, the ids must be equal and neither side tracked;
// other kinds need the same family and pairwise matching generics. Nullability is not compared.
bool elements_compatible(const FieldType& a, const FieldType& b) {
  if (is_scalar_kind(a.type_id) || is_scalar_kind(b.type_id)) {
    return a.type_id == b.type_id && !a.tracking && !b.tracking;
  }
  if (kind_family(a.type_id) != kind_family(b.type_id)) return false;
  const bool container = a.type_id >= tid::list && a.type_id <= tid::map;
  // A container declared without generics matches its whole family: a bare list agrees with a list
  // of texts.
  if (container && (a.generics.empty() || b.generics.empty())) return true;
  if (a.generics.size() != b.generics.size()) return false;
  for (std::size_t i = 0; i < a.generics.size(); ++i) {
    if (!elements_compatible(a.generics[i], b.generics[i])) return false;
  }
  return true;
}

Result<std::string> read_converted_text(ReadContext& ctx, const FieldInfo& remote) {
  auto v = read_converted_scalar(ctx, remote.type, tid::string);
  if (!v) return wrap_field(remote.name, v.error());
  return std::get<std::string>(std::move(*v));
}

Result<void> write_flat(WriteContext& ctx, std::span<const ConstSlot> slots) {
  auto& out = ctx.out();
  for (const auto& slot : slots) {
    switch (slot.index()) {
      case 0: out.u8(*std::get<0>(slot) ? 1 : 0); break;
      case 1: out.var_i32(*std::get<1>(slot)); break;
      case 2: out.var_i64(*std::get<2>(slot)); break;
      default:
        if (auto ok = out.text(*std::get<3>(slot)); !ok) return ok;
        break;
    }
  }
  return {};
}

// The slots must come in the writer's order, because no byte on the wire tells which field is
// next.
Result<void> read_flat(ReadContext& ctx, std::span<const Slot> slots) {
  for (const auto& slot : slots) {
    if (auto ok = read_direct(ctx, slot); !ok) return ok;
  }
  return {};
}

Result<void> read_flat_compatible(ReadContext& ctx, const Resolved& r, std::span<const Slot> slots) {
  // Slot p owns the codes 2p and 2p + 1. Three slots give last = 5, and code 5 reads slot 2 with
  // conversion. With no slots last is -1, so every non-negative code is refused.
  const auto last = static_cast<int32_t>(2 * slots.size() - 1);
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == -1) {
      // The bytes of an unwanted field still have to be consumed, or the next field would start in
      // the middle of them.
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    if (code < 0 || code > last) return bad_code(code, rf.name);
    const Slot& slot = slots[static_cast<std::size_t>(code / 2)];
    auto ok = (code % 2) == 0 ? read_direct(ctx, slot) : read_converted(ctx, rf, slot);
    if (!ok) return ok;
  }
  return {};
}

// The same split as even and odd codes above, for callers that walk the codes themselves; remote
// matters only when converting.
Result<void> read_slot(ReadContext& ctx, const FieldInfo& remote, const Slot& slot, bool converted) {
  return converted ? read_converted(ctx, remote, slot) : read_direct(ctx, slot);
}

}  // namespace platform::serial::baseline::fields
