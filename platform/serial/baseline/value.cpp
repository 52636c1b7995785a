/*
 * Encodes a tagged union as a case number, a reference flag, type information and the payload's
 * fields. Cases 0 to 3 have payload structs of their own; any higher number is kept as Undeclared
 * with its raw bytes, so it can be written out again. Writer and reader must count references in
 * step: where the writer takes a number after flag 0x00, the reader reserves one. The payload
 * structs must be registered before a declared case can be read.
 */
#include "platform/serial/baseline/value.h"

#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

template <typename P>
Result<void> write_case(const P& payload, WriteContext& ctx) {
  // Never a back-reference, but it takes a reference number all the same.
  ctx.out().u8(0x00);
  ctx.next_ref();
  if (auto ok = ctx.struct_type_info(typeid(P), P::kCppName); !ok) return ok;
  return P::write_fields(payload, ctx);
}

Result<void> write_undeclared(const Undeclared& u, WriteContext& ctx) {
  auto& out = ctx.out();
  // A missing value is null on the wire: just the flag 0xFD, with no kind and no reference number.
  if (!u.value) {
    out.u8(0xFD);
    return {};
  }
  const HeldValue& held = *u.value;
  // Kinds 1 to 15 are written in full each time under flag 0xFF and take no reference number.
  if (held.kind >= 1 && held.kind <= 15) {
    out.u8(0xFF);
    ctx.held(held.held);
    return {};
  }
  // Identity is the address of the HeldValue, so two cases sharing one pointer are written once in
  // full and then as 0xFE with the id.
  if (auto id = ctx.written_ref(&held)) {
    out.u8(0xFE);
    out.var_u32(*id);
    return {};
  }
  out.u8(0x00);
  // The number is taken before the held bytes go out, matching read_undeclared, which reserves its
  // slot before it reads the content.
  ctx.remember_ref(&held, ctx.next_ref());
  ctx.held(held.held);
  return {};
}

// Any value the serialiser can read is held: a newer peer's case may carry a
// payload struct of its own, as the declared cases do.
Result<Value> read_undeclared(ReadContext& ctx, uint32_t case_number) {
  auto& in = ctx.in();
  auto flag = in.u8();
  if (!flag) return std::unexpected(flag.error());
  // Read as signed, the flags 0xFD, 0xFE and 0xFF become -3, -2 and -1.
  const auto f = static_cast<int8_t>(*flag);
  if (f == -3) return Value{Undeclared{case_number, 0, nullptr}};
  if (f == -2) {
    auto id = in.var_u32();
    if (!id) return std::unexpected(id.error());
    // An id must lie within the table and its slot must be filled already. With two entries, id 2
    // is refused.
    if (*id >= ctx.refs().size() || ctx.refs()[*id] == nullptr) {
      return fail(ErrorKind::invalid_reference, "invalid reference id " + std::to_string(*id));
    }
    // The kind is left at 0 here; the actual one is found in the shared HeldValue.
    return Value{Undeclared{case_number, 0, std::static_pointer_cast<const HeldValue>(ctx.refs()[*id])}};
  }
  if (f != -1 && f != 0) {
    return fail(ErrorKind::invalid_reference, "Unknown ref flag, value:" + std::to_string(f));
  }
  std::size_t slot = 0;
  if (f == 0) {
    // Taken before reserve_ref, so it is the index of the entry about to be added.
    slot = ctx.refs().size();
    ctx.reserve_ref();
  }
  // Marks the position ahead of the kind, so that the kept string bytes include it and can be
  // replayed as they stand.
  const std::size_t kind_pos = in.pos();
  auto kind = in.var_u32();
  if (!kind) return std::unexpected(kind.error());
  Result<Held> kept;
  if (*kind == tid::string) {
    // Validated like any received text, though only its bytes are kept.
    auto t = in.text(ctx.validate_utf8());
    if (!t) return std::unexpected(t.error());
    const auto bytes = in.slice(kind_pos, in.pos());
    // The memory budget is charged before the bytes are copied, so an excessive size fails first.
    if (auto ok = ctx.charge_memory(1, sizeof(HeldValue) + bytes.size()); !ok) return std::unexpected(ok.error());
    kept = Held{{HeldPiece{{bytes.begin(), bytes.end()}, nullptr}}, 0};
  } else {
    kept = ctx.hold_after_kind(kind_pos, *kind);
    if (!kept) return std::unexpected(kept.error());
  }
  auto held = std::make_shared<const HeldValue>(HeldValue{*kind, std::move(*kept)});
  // Filled only once the value is complete; later references to this id then share the same
  // object.
  if (f == 0) ctx.refs()[slot] = held;
  return Value{Undeclared{case_number, *kind, std::move(held)}};
}

// Fails with a type error if P is not registered, before any type information is read.
template <typename P>
Result<Value> read_case(ReadContext& ctx) {
  const Registration* reg = ctx.registry().find(typeid(P));
  if (reg == nullptr) {
    return fail(ErrorKind::type_error, "TypeId " + std::string(P::kCppName) +
                                           " not found in type_meta_by_index, maybe you forgot to register some types");
  }
  auto info = ctx.struct_type_info(reg);
  if (!info) return std::unexpected(info.error());
  // Read straight into the union's case.
  Result<Value> out(std::in_place, Value{P{}});
  // Fills the payload where it lies inside the result. On failure the partly read value is
  // replaced by the error.
  if (auto ok = read_struct_body(ctx, **info, std::get<P>(out->alt)); !ok) out = std::unexpected(std::move(ok).error());
  return out;
}

}  // namespace

Result<void> Value::write_fields(const Value& v, WriteContext& ctx) {
  // Handled first because an undeclared case writes the number it arrived with, not its index in
  // the variant.
  if (const auto* u = std::get_if<Undeclared>(&v.alt)) {
    ctx.out().var_u32(u->case_number);
    return write_undeclared(*u, ctx);
  }
  // The variant index is the case number, so the order of alternatives must match the switches in
  // read_fields.
  ctx.out().var_u32(static_cast<uint32_t>(v.alt.index()));
  return std::visit(
      [&ctx](const auto& p) -> Result<void> {
        using P = std::decay_t<decltype(p)>;
        // Never reached at run time, as Undeclared has returned above, but std::visit needs the
        // lambda to compile for each alternative.
        if constexpr (std::is_same_v<P, Undeclared>) {
          return {};
        } else {
          return write_case(p, ctx);
        }
      },
      v.alt);
}

Result<Value> Value::read_fields(ReadContext& ctx) {
  auto c = ctx.in().var_u32();
  if (!c) return std::unexpected(c.error());
  if (*c > 3) return read_undeclared(ctx, *c);
  auto flag = ctx.in().u8();
  if (!flag) return std::unexpected(flag.error());
  // Null for a declared case gives that case with a default payload and reserves no reference.
  if (*flag == 0xFD) {
    switch (*c) {
      case 0: return Value{IntValue{}};
      case 1: return Value{FloatValue{}};
      case 2: return Value{BoolValue{}};
      default: return Value{TextValue{}};
    }
  }
  // Reserving keeps later ids in line with the writer's count. A back-reference, 0xFE, is refused
  // for declared cases.
  if (*flag == 0x00) {
    ctx.reserve_ref();
  } else if (*flag != 0xFF) {
    return fail(ErrorKind::invalid_reference, "Unknown ref flag, value:" + std::to_string(static_cast<int8_t>(*flag)));
  }
  switch (*c) {
    case 0: return read_case<IntValue>(ctx);
    case 1: return read_case<FloatValue>(ctx);
    case 2: return read_case<BoolValue>(ctx);
    // Only 3 can arrive here, since larger numbers went to read_undeclared.
    default: return read_case<TextValue>(ctx);
  }
}

// The order gives the case numbers, Int being 0 and Text 3.
std::vector<VariantInfo> Value::variants() { return {{"Int", {}}, {"Float", {}}, {"Bool", {}}, {"Text", {}}}; }

uint32_t Value::type_kind(uint32_t /*type_id*/, bool by_name, bool /*compatible*/, bool cross_language) {
  if (cross_language) return by_name ? tid::named_union : tid::typed_union;
  return by_name ? tid::named_enum : tid::enum_;
}

Result<void> register_value(Registry& r) {
  // Value is added last, so finding it means an earlier call got through all the payloads. After a
  // failure partway, a repeated call passes over those already present.
  if (r.find(typeid(Value)) != nullptr) return {};
  if (r.find(typeid(IntValue)) == nullptr) {
    if (auto ok = register_struct<IntValue>(r); !ok) return ok;
  }
  if (r.find(typeid(FloatValue)) == nullptr) {
    if (auto ok = register_struct<FloatValue>(r); !ok) return ok;
  }
  if (r.find(typeid(BoolValue)) == nullptr) {
    if (auto ok = register_struct<BoolValue>(r); !ok) return ok;
  }
  if (r.find(typeid(TextValue)) == nullptr) {
    if (auto ok = register_struct<TextValue>(r); !ok) return ok;
  }
  // The arguments choose by name and cross-language, which selects named_union.
  return r.add(typeid(Value), std::string(Value::kCppName), Value::kName, Value::type_kind(0, true, true, true), {});
}

}  // namespace platform::serial::baseline
