#include "platform/serial/baseline/scalars.h"

#include "platform/serial/convert.h"
#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

std::vector<FieldInfo> one_field(uint32_t kind) { return {FieldInfo{"value", -1, FieldType{kind, false, false, {}}}}; }

Result<int64_t> read_int(ReadContext& c) { return c.in().var_i64(); }
Result<double> read_float(ReadContext& c) { return c.in().f64(); }
Result<bool> read_bool(ReadContext& c) {
  auto b = c.in().u8();
  if (!b) return std::unexpected(b.error());
  // Only 0 and 1 are booleans; anything else is corrupt input, not false.
  if (*b > 1) return fail(ErrorKind::invalid_data, "invalid bool encoding");
  return *b == 1;
}
Result<std::string> read_text(ReadContext& c) { return c.in().text(c.validate_utf8()); }

// The compatible reader shared by the four: code 0 direct, 1 converted, -1 skipped.
template <typename T, typename V, typename Direct>
Result<T> read_scalar_compatible(ReadContext& ctx, const Resolved& r, uint32_t kind, Direct direct) {
  T out{};
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == 0) {
      auto v = direct(ctx);
      if (!v) return std::unexpected(v.error());
      out.value = std::move(*v);
    } else if (code == 1) {
      auto v = read_converted_scalar(ctx, rf.type, kind);
      if (!v) return wrap_field(rf.name, v.error());
      out.value = std::get<V>(std::move(*v));
    } else if (code == -1) {
      if (auto ok = ctx.skip_field(rf.type); !ok) return std::unexpected(ok.error());
    } else {
      return bad_code(code, rf.name);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<FieldInfo>> IntValue::field_list(const Registry&) { return one_field(tid::varint64); }
Result<void> IntValue::write_fields(const IntValue& v, WriteContext& ctx) {
  ctx.out().var_i64(v.value);
  return {};
}
Result<IntValue> IntValue::read_fields(ReadContext& ctx) {
  auto v = read_int(ctx);
  if (!v) return std::unexpected(v.error());
  return IntValue{*v};
}
Result<IntValue> IntValue::read_compatible(ReadContext& ctx, const Resolved& r) {
  return read_scalar_compatible<IntValue, int64_t>(ctx, r, tid::varint64, read_int);
}

Result<std::vector<FieldInfo>> FloatValue::field_list(const Registry&) { return one_field(tid::float64); }
Result<void> FloatValue::write_fields(const FloatValue& v, WriteContext& ctx) {
  ctx.out().f64(v.value);
  return {};
}
Result<FloatValue> FloatValue::read_fields(ReadContext& ctx) {
  auto v = read_float(ctx);
  if (!v) return std::unexpected(v.error());
  return FloatValue{*v};
}
Result<FloatValue> FloatValue::read_compatible(ReadContext& ctx, const Resolved& r) {
  return read_scalar_compatible<FloatValue, double>(ctx, r, tid::float64, read_float);
}

Result<std::vector<FieldInfo>> BoolValue::field_list(const Registry&) { return one_field(tid::boolean); }
Result<void> BoolValue::write_fields(const BoolValue& v, WriteContext& ctx) {
  ctx.out().u8(v.value ? 1 : 0);
  return {};
}
Result<BoolValue> BoolValue::read_fields(ReadContext& ctx) {
  auto v = read_bool(ctx);
  if (!v) return std::unexpected(v.error());
  return BoolValue{*v};
}
Result<BoolValue> BoolValue::read_compatible(ReadContext& ctx, const Resolved& r) {
  return read_scalar_compatible<BoolValue, bool>(ctx, r, tid::boolean, read_bool);
}

Result<std::vector<FieldInfo>> TextValue::field_list(const Registry&) { return one_field(tid::string); }
Result<void> TextValue::write_fields(const TextValue& v, WriteContext& ctx) { return ctx.out().text(v.value); }
Result<TextValue> TextValue::read_fields(ReadContext& ctx) {
  auto v = read_text(ctx);
  if (!v) return std::unexpected(v.error());
  return TextValue{std::move(*v)};
}
Result<TextValue> TextValue::read_compatible(ReadContext& ctx, const Resolved& r) {
  return read_scalar_compatible<TextValue, std::string>(ctx, r, tid::string, read_text);
}

Result<void> register_scalars(Registry& r) {
  if (auto ok = register_struct<IntValue>(r); !ok) return ok;
  if (auto ok = register_struct<FloatValue>(r); !ok) return ok;
  if (auto ok = register_struct<BoolValue>(r); !ok) return ok;
  return register_struct<TextValue>(r);
}

}  // namespace platform::serial::baseline
