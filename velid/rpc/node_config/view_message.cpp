#include <array>

#include "platform/serial/baseline/fields.h"
#include "platform/serial/message.h"
#include "velid/rpc/baseline.h"
#include "velid/rpc/node_config/messages.h"

namespace velid::rpc::node_config {

namespace f = platform::serial::baseline::fields;
namespace sb = platform::serial::baseline;
using serial::FieldInfo;
using serial::ReadContext;
using serial::Resolved;
using serial::Result;
using serial::WriteContext;

namespace {

constexpr std::size_t kViewFields = 14;

// The fields in wire order, each read or written by its kind.
template <typename View, typename Visit>
Result<void> each_view_field(View& v, Visit&& visit) {
  const auto run = [&](auto&... fields) {
    Result<void> ok;
    std::size_t p = 0;
    ((ok ? (ok = visit(p++, fields), 0) : 0), ...);
    return ok;
  };
  return run(v.applied_generation, v.changed_at_ms, v.generation, v.attributes, v.change, v.changed_by,
             v.ignored_sections, v.locked_sections, v.name, v.node_id, v.overridable_sections, v.sections, v.settings,
             v.tags);
}

template <typename T>
Result<void> take(Result<T> v, T& out) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

struct Writer {
  WriteContext& ctx;
  Result<void> operator()(std::size_t /*p*/, const std::int64_t& v) const {
    ctx.out().var_i64(v);
    return {};
  }
  Result<void> operator()(std::size_t /*p*/, const std::string& v) const { return ctx.out().text(v); }
  Result<void> operator()(std::size_t /*p*/, const std::vector<std::string>& v) const {
    Result<void> status;
    f::write_text_list(v, ctx, status);
    return status;
  }
  template <typename T>
  Result<void> operator()(std::size_t /*p*/, const std::vector<T>& v) const {
    return f::write_struct_list(v, ctx);
  }
};

// Reads one field as declared (converted = false) or from a differing
// sender declaration; `rf` is the sender's field when converting.
struct Reader {
  ReadContext& ctx;
  const Resolved* r = nullptr;
  const FieldInfo* rf = nullptr;
  std::size_t only = kViewFields;  // the field to read; every one when kViewFields
  bool converted = false;

  Result<void> operator()(std::size_t p, std::int64_t& v) const {
    if (only != kViewFields && p != only) return {};
    return converted ? f::read_slot(ctx, *rf, &v, true) : f::read_slot(ctx, FieldInfo{}, &v, false);
  }
  Result<void> operator()(std::size_t p, std::string& v) const {
    if (only != kViewFields && p != only) return {};
    return converted ? f::read_slot(ctx, *rf, &v, true) : f::read_text(ctx, v);
  }
  Result<void> operator()(std::size_t p, std::vector<std::string>& v) const {
    if (only != kViewFields && p != only) return {};
    return take(converted ? f::read_converted_list(ctx, *rf, r->local->def.fields[p].type, f::read_text_list)
                          : f::read_text_list(ctx),
                v);
  }
  template <typename T>
  Result<void> operator()(std::size_t p, std::vector<T>& v) const {
    if (only != kViewFields && p != only) return {};
    return take(converted ? f::read_converted_list(ctx, *rf, r->local->def.fields[p].type, f::read_struct_list<T>)
                          : f::read_struct_list<T>(ctx),
                v);
  }
};

}  // namespace

Result<std::vector<FieldInfo>> NodeConfigView::field_list(const serial::Registry& r) {
  auto attrs = f::struct_list_type<sb::Attr>(r);
  if (!attrs) return std::unexpected(attrs.error());
  auto sections = f::struct_list_type<SectionItem>(r);
  if (!sections) return std::unexpected(sections.error());
  auto settings = f::struct_list_type<EffectiveSetting>(r);
  if (!settings) return std::unexpected(settings.error());
  const auto i64 = f::scalar_type(serial::tid::varint64);
  return std::vector<FieldInfo>{{"applied_generation", -1, i64},
                                {"changed_at_ms", -1, i64},
                                {"generation", -1, i64},
                                {"attributes", -1, std::move(*attrs)},
                                {"change", -1, f::text_type()},
                                {"changed_by", -1, f::text_type()},
                                {"ignored_sections", -1, f::text_list_type()},
                                {"locked_sections", -1, f::text_list_type()},
                                {"name", -1, f::text_type()},
                                {"node_id", -1, f::text_type()},
                                {"overridable_sections", -1, f::text_list_type()},
                                {"sections", -1, std::move(*sections)},
                                {"settings", -1, std::move(*settings)},
                                {"tags", -1, f::text_list_type()}};
}

Result<void> NodeConfigView::write_fields(const NodeConfigView& v, WriteContext& ctx) {
  return each_view_field(v, Writer{ctx});
}

Result<void> NodeConfigView::read_fields(ReadContext& ctx, NodeConfigView& out) {
  return each_view_field(out, Reader{ctx});
}

Result<void> NodeConfigView::read_compatible(ReadContext& ctx, const Resolved& r, NodeConfigView& out) {
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const std::int32_t code = r.codes[i];
    if (code == -1) {
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    if (code < 0 || code >= static_cast<std::int32_t>(2 * kViewFields)) return serial::bad_code(code, rf.name);
    const Reader one{ctx, &r, &rf, static_cast<std::size_t>(code / 2), (code % 2) != 0};
    if (auto ok = each_view_field(out, one); !ok) return ok;
  }
  return {};
}

}  // namespace velid::rpc::node_config
