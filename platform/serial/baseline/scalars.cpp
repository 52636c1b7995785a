/*
 * Writes and reads the four scalar payloads, each a struct with the single field value. When the
 * layouts agree, the plain readers take the value straight from the input. When the sender's
 * layout differs, read_scalar_compatible goes through the sender's fields and reads, converts or
 * skips each one by its code. register_scalars has to run before any of the four can be encoded or
 * decoded.
 */
#include "platform/serial/baseline/scalars.h"

#include "platform/serial/convert.h"
#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

// The kind given here must be the one the same type passes to read_scalar_compatible, or a
// converted value would not fit the declared field.
std::vector<FieldInfo> one_field(uint32_t kind) { return {FieldInfo{"value", -1, FieldType{kind, false, false, {}}}}; }

// Like the float and bool readers, sets out only after the read has succeeded, so a failure leaves
// the old value.
Result<void> read_int(ReadContext& c, int64_t& out) {
  auto v = c.in().var_i64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Result<void> read_float(ReadContext& c, double& out) {
  auto v = c.in().f64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Result<void> read_bool(ReadContext& c, bool& out) {
  auto b = c.in().u8();
  if (!b) return std::unexpected(b.error());
  // As every peer reads a bool field it receives: 1 is true, any other byte
  // false. Writers send only 0 and 1, so this and refusing differ only on a
  // sender that breaks the format, whose message then reads the same on every
  // node. The converted path is the one that refuses (see convert.cpp).
  out = *b == 1;
  return {};
}
// Whether invalid UTF-8 is refused is a setting of the context, not of the payload.
Result<void> read_text(ReadContext& c, std::string& out) { return c.in().text_into(out, c.validate_utf8()); }

// The compatible reader shared by the four: code 0 direct, 1 converted, -1 skipped.
template <typename T, typename V, typename Direct>
Result<void> read_scalar_compatible(ReadContext& ctx, const Resolved& r, uint32_t kind, Direct direct, T& out) {
  // codes and remote.fields run in parallel, in the order of the sender's fields, which is the
  // order of the bytes. If none of them matches, out keeps the value it came with.
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == 0) {
      if (auto ok = direct(ctx, out.value); !ok) return ok;
    } else if (code == 1) {
      // Takes a value sent as another scalar type, such as a number where a text is wanted. Errors
      // get the field's name here, while those of the direct read above are passed on as they are.
      auto v = read_converted_scalar(ctx, rf.type, kind);
      if (!v) return wrap_field(rf.name, v.error());
      // V must be the alternative that belongs to kind, int64_t for varint64 for example; with any
      // other std::get would throw.
      out.value = std::get<V>(std::move(*v));
    } else if (code == -1) {
      // The field is unknown here, but its bytes must still be consumed, or the next field would
      // start in the middle of them.
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
    } else {
      return bad_code(code, rf.name);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<FieldInfo>> IntValue::field_list(const Registry&) { return one_field(tid::varint64); }
Result<void> IntValue::write_fields(const IntValue& v, WriteContext& ctx) {
  ctx.out().var_i64(v.value);
  return {};
}
Result<void> IntValue::read_fields(ReadContext& ctx, IntValue& out) { return read_int(ctx, out.value); }
// The kind, the C++ type and the direct reader must all describe the same scalar.
Result<void> IntValue::read_compatible(ReadContext& ctx, const Resolved& r, IntValue& out) {
  return read_scalar_compatible<IntValue, int64_t>(ctx, r, tid::varint64, read_int, out);
}

Result<std::vector<FieldInfo>> FloatValue::field_list(const Registry&) { return one_field(tid::float64); }
Result<void> FloatValue::write_fields(const FloatValue& v, WriteContext& ctx) {
  ctx.out().f64(v.value);
  return {};
}
Result<void> FloatValue::read_fields(ReadContext& ctx, FloatValue& out) { return read_float(ctx, out.value); }
Result<void> FloatValue::read_compatible(ReadContext& ctx, const Resolved& r, FloatValue& out) {
  return read_scalar_compatible<FloatValue, double>(ctx, r, tid::float64, read_float, out);
}

Result<std::vector<FieldInfo>> BoolValue::field_list(const Registry&) { return one_field(tid::boolean); }
Result<void> BoolValue::write_fields(const BoolValue& v, WriteContext& ctx) {
  ctx.out().u8(v.value ? 1 : 0);
  return {};
}
Result<void> BoolValue::read_fields(ReadContext& ctx, BoolValue& out) { return read_bool(ctx, out.value); }
Result<void> BoolValue::read_compatible(ReadContext& ctx, const Resolved& r, BoolValue& out) {
  return read_scalar_compatible<BoolValue, bool>(ctx, r, tid::boolean, read_bool, out);
}

Result<std::vector<FieldInfo>> TextValue::field_list(const Registry&) { return one_field(tid::string); }
Result<void> TextValue::write_fields(const TextValue& v, WriteContext& ctx) { return ctx.out().text(v.value); }
Result<void> TextValue::read_fields(ReadContext& ctx, TextValue& out) { return read_text(ctx, out.value); }
Result<void> TextValue::read_compatible(ReadContext& ctx, const Resolved& r, TextValue& out) {
  return read_scalar_compatible<TextValue, std::string>(ctx, r, tid::string, read_text, out);
}

// Stops at the first failure and keeps what was registered before it. Unlike register_peer_view it
// does not look first, so a second call on the same registry fails at IntValue.
Result<void> register_scalars(Registry& r) {
  if (auto ok = register_struct<IntValue>(r); !ok) return ok;
  if (auto ok = register_struct<FloatValue>(r); !ok) return ok;
  if (auto ok = register_struct<BoolValue>(r); !ok) return ok;
  return register_struct<TextValue>(r);
}

}  // namespace platform::serial::baseline
