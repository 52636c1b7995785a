#include "platform/serial/baseline/node_identity.h"

#include <algorithm>

#include "platform/serial/convert.h"
#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

FieldType text_type() { return FieldType{tid::string, false, false, {}}; }
FieldType text_list_type() { return FieldType{tid::list, false, false, {text_type()}}; }

enum : uint8_t { kElemNullable = 0x02, kElemDeclared = 0x04, kSameType = 0x08 };

Result<void> read_node_text(ReadContext& ctx, std::string& out) { return ctx.in().text_into(out, ctx.validate_utf8()); }

// The flag in front of a nullable element or union; true when a value follows.
Result<bool> value_follows(ReadContext& ctx) {
  auto flag = ctx.in().u8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 0xFD) return false;
  if (*flag == 0xFF || *flag == 0x00) return true;
  if (*flag == 0xFE) return fail(ErrorKind::invalid_reference, "Invalid ref, enum type is not a ref");
  return fail(ErrorKind::invalid_reference, "Unknown ref flag: " + std::to_string(static_cast<int8_t>(*flag)));
}

Result<uint8_t> list_header(ReadContext& ctx, uint32_t count, uint64_t elem_bytes) {
  if (auto ok = ctx.charge_memory(count, elem_bytes); !ok) return std::unexpected(ok.error());
  auto h = ctx.in().u8();
  if (!h) return std::unexpected(h.error());
  return *h;
}

Result<std::vector<std::string>> read_text_list(ReadContext& ctx) {
  auto n = ctx.in().var_u32();
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    if (auto ok = ctx.charge_memory(0, sizeof(std::string)); !ok) return std::unexpected(ok.error());
    return std::vector<std::string>{};
  }
  auto h = list_header(ctx, *n, sizeof(std::string));
  if (!h) return std::unexpected(h.error());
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
  std::vector<std::string> out;
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    if ((*h & kElemNullable) != 0) {
      auto follows = value_follows(ctx);
      if (!follows) return std::unexpected(follows.error());
      if (!*follows) {
        out.emplace_back();
        continue;
      }
    }
    if (auto ok = read_node_text(ctx, out.emplace_back()); !ok) return std::unexpected(ok.error());
  }
  return out;
}

Result<std::vector<Attr>> read_attr_list(ReadContext& ctx) {
  auto n = ctx.in().var_u32();
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::vector<Attr>{};
  auto h = list_header(ctx, *n, sizeof(Attr));
  if (!h) return std::unexpected(h.error());
  const Registration* reg = ctx.registry().find(typeid(Attr));
  if (reg == nullptr) {
    return fail(ErrorKind::type_error, "TypeId " + std::string(Attr::kCppName) +
                                           " not found in type_meta_by_index, maybe you forgot to register some types");
  }
  const Resolved* resolved = nullptr;
  std::shared_ptr<const Resolved> declared;
  if ((*h & kElemDeclared) == 0) {
    auto info = ctx.struct_type_info(reg);
    if (!info) return std::unexpected(info.error());
    resolved = *info;
  } else {
    auto local = std::make_shared<Resolved>();
    local->local = reg;
    local->named = reg;
    local->remote = reg->def;
    local->identical = true;
    for (std::size_t i = 0; i < reg->def.fields.size(); ++i) local->codes.push_back(static_cast<int32_t>(2 * i));
    declared = std::move(local);
    resolved = declared.get();
  }
  if ((*h & kSameType) == 0) {
    return fail(ErrorKind::type_error, "Type inconsistent, target type is not polymorphic");
  }
  if (*n > ctx.in().remaining()) {
    // Only a differing layout may have elements that take no bytes; they are budgeted.
    if (resolved->identical) return out_of_bounds(ctx.in().pos(), *n, ctx.in().size());
    if (auto ok = ctx.charge_unbacked(*n - ctx.in().remaining()); !ok) return std::unexpected(ok.error());
  }
  std::vector<Attr> out;
  // Exactly what was charged: the list never grows past it.
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    if ((*h & kElemNullable) != 0) {
      auto follows = value_follows(ctx);
      if (!follows) return std::unexpected(follows.error());
      if (!*follows) {
        out.emplace_back();
        continue;
      }
    }
    if (auto ok = read_struct_body(ctx, *resolved, out.emplace_back()); !ok) return std::unexpected(ok.error());
  }
  return out;
}

void write_text_list(const std::vector<std::string>& v, WriteContext& ctx, Result<void>& status) {
  ctx.out().var_u32(static_cast<uint32_t>(v.size()));
  if (v.empty()) return;
  ctx.out().u8(kSameType | kElemDeclared);
  for (const auto& s : v) {
    if (auto ok = ctx.out().text(s); !ok && status) status = ok;
  }
}

std::unexpected<Error> cannot_convert(const FieldInfo& remote, const FieldType& local) {
  return fail(ErrorKind::invalid_data, "compatible field '" + remote.name + "' cannot convert remote type " +
                                           std::to_string(remote.type.type_id) + " to local type " +
                                           std::to_string(local.type_id));
}

// Element types of two list declarations agree well enough to read one as the other.
bool elements_compatible(const FieldType& a, const FieldType& b) {
  if (is_scalar_kind(a.type_id) || is_scalar_kind(b.type_id)) {
    return a.type_id == b.type_id && !a.tracking && !b.tracking;
  }
  if (kind_family(a.type_id) != kind_family(b.type_id)) return false;
  const bool container = a.type_id >= tid::list && a.type_id <= tid::map;
  if (container && (a.generics.empty() || b.generics.empty())) return true;
  if (a.generics.size() != b.generics.size()) return false;
  for (std::size_t i = 0; i < a.generics.size(); ++i) {
    if (!elements_compatible(a.generics[i], b.generics[i])) return false;
  }
  return true;
}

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

Result<std::string> read_converted_text(ReadContext& ctx, const FieldInfo& remote) {
  auto v = read_converted_scalar(ctx, remote.type, tid::string);
  if (!v) return wrap_field(remote.name, v.error());
  return std::get<std::string>(std::move(*v));
}

// The union field of Attr read against a remote declaration that differs.
Result<std::optional<Value>> read_union_field(ReadContext& ctx, const FieldInfo& remote, const FieldType& local) {
  const FieldType& r = remote.type;
  if (!is_union_kind(r.type_id) || !r.generics.empty()) return cannot_convert(remote, local);
  if (r.nullable || r.tracking) {
    auto follows = value_follows(ctx);
    if (!follows) return wrap_field(remote.name, follows.error());
    if (!*follows) return std::optional<Value>{};
  }
  if (r.type_id == tid::typed_union || r.type_id == tid::named_union) {
    auto kind = ctx.in().var_u32();
    if (!kind) return wrap_field(remote.name, kind.error());
    const uint32_t local_kind = tid::named_union;
    if (*kind != local_kind) {
      return wrap_field(remote.name, Error{ErrorKind::type_mismatch, "Type mismatch: local " + kind_name(local_kind) +
                                                                         " vs remote " + kind_name(*kind)});
    }
  }
  auto v = Value::read_fields(ctx);
  if (!v) return wrap_field(remote.name, v.error());
  return std::optional<Value>(std::move(*v));
}

// The value field as this type writes it: 0xFD leaves it absent and any other
// flag byte is followed by the union, which checks everything after it.
Result<std::optional<Value>> read_optional_value(ReadContext& ctx) {
  auto flag = ctx.in().u8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 0xFD) return std::optional<Value>{};
  auto v = Value::read_fields(ctx);
  if (!v) return std::unexpected(v.error());
  return std::optional<Value>(std::move(*v));
}

}  // namespace

Result<std::vector<FieldInfo>> Attr::field_list(const Registry&) {
  return std::vector<FieldInfo>{{"name", -1, text_type()}, {"value", -1, FieldType{tid::union_, true, false, {}}}};
}

Result<void> Attr::write_fields(const Attr& v, WriteContext& ctx) {
  if (auto ok = ctx.out().text(v.name); !ok) return ok;
  if (!v.value) {
    ctx.out().u8(0xFD);
    return {};
  }
  ctx.out().u8(0xFF);
  return Value::write_fields(*v.value, ctx);
}

Result<void> Attr::read_fields(ReadContext& ctx, Attr& out) {
  if (auto ok = read_node_text(ctx, out.name); !ok) return ok;
  auto value = read_optional_value(ctx);
  if (!value) return std::unexpected(value.error());
  out.value = std::move(*value);
  return {};
}

Result<void> Attr::read_compatible(ReadContext& ctx, const Resolved& r, Attr& out) {
  const auto& local = r.local->def.fields;
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    switch (r.codes[i]) {
      case 0:
        if (auto ok = read_node_text(ctx, out.name); !ok) return ok;
        break;
      case 1: {
        auto v = read_converted_text(ctx, rf);
        if (!v) return std::unexpected(v.error());
        out.name = std::move(*v);
        break;
      }
      case 2: {
        auto v = read_optional_value(ctx);
        if (!v) return std::unexpected(v.error());
        out.value = std::move(*v);
        break;
      }
      case 3: {
        auto v = read_union_field(ctx, rf, local[1].type);
        if (!v) return std::unexpected(v.error());
        out.value = std::move(*v);
        break;
      }
      case -1:
        if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
        break;
      default: return bad_code(r.codes[i], rf.name);
    }
  }
  return {};
}

Result<std::vector<FieldInfo>> NodeIdentity::field_list(const Registry& r) {
  const Registration* attr = r.find(typeid(Attr));
  if (attr == nullptr) {
    return fail(ErrorKind::type_error, "TypeId " + std::string(Attr::kCppName) +
                                           " not found in type_meta_by_index, maybe you forgot to register some "
                                           "types: " +
                                           std::string(Attr::kCppName));
  }
  const FieldType elem{attr->kind, false, false, {}};
  return std::vector<FieldInfo>{{"attributes", -1, FieldType{tid::list, false, false, {elem}}},
                                {"node_id", -1, text_type()},
                                {"node_name", -1, text_type()},
                                {"roles", -1, text_list_type()},
                                {"status", -1, text_type()},
                                {"tags", -1, text_list_type()}};
}

Result<void> NodeIdentity::write_fields(const NodeIdentity& v, WriteContext& ctx) {
  auto& out = ctx.out();
  out.var_u32(static_cast<uint32_t>(v.attributes.size()));
  if (!v.attributes.empty()) {
    out.u8(kSameType);
    if (auto ok = ctx.struct_type_info(typeid(Attr), Attr::kCppName); !ok) return ok;
    for (const auto& a : v.attributes) {
      if (auto ok = Attr::write_fields(a, ctx); !ok) return ok;
    }
  }
  Result<void> status;
  if (auto ok = out.text(v.node_id); !ok) return ok;
  if (auto ok = out.text(v.node_name); !ok) return ok;
  write_text_list(v.roles, ctx, status);
  if (auto ok = out.text(v.status); !ok) return ok;
  write_text_list(v.tags, ctx, status);
  return status;
}

Result<void> NodeIdentity::read_fields(ReadContext& ctx, NodeIdentity& out) {
  auto attributes = read_attr_list(ctx);
  if (!attributes) return std::unexpected(attributes.error());
  out.attributes = std::move(*attributes);
  if (auto ok = read_node_text(ctx, out.node_id); !ok) return ok;
  if (auto ok = read_node_text(ctx, out.node_name); !ok) return ok;
  auto roles = read_text_list(ctx);
  if (!roles) return std::unexpected(roles.error());
  out.roles = std::move(*roles);
  if (auto ok = read_node_text(ctx, out.status); !ok) return ok;
  auto tags = read_text_list(ctx);
  if (!tags) return std::unexpected(tags.error());
  out.tags = std::move(*tags);
  return {};
}

Result<void> NodeIdentity::read_compatible(ReadContext& ctx, const Resolved& r, NodeIdentity& out) {
  const auto& local = r.local->def.fields;
  std::string* texts[] = {nullptr, &out.node_id, &out.node_name, nullptr, &out.status, nullptr};
  std::vector<std::string>* lists[] = {nullptr, nullptr, nullptr, &out.roles, nullptr, &out.tags};
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == -1) {
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    if (code < 0 || code >= 12) return bad_code(code, rf.name);
    const auto p = static_cast<std::size_t>(code / 2);
    const bool converted = (code % 2) != 0;
    if (p == 0) {
      auto v = converted ? read_converted_list(ctx, rf, local[0].type, read_attr_list) : read_attr_list(ctx);
      if (!v) return std::unexpected(v.error());
      out.attributes = std::move(*v);
    } else if (texts[p] != nullptr) {
      if (!converted) {
        if (auto ok = read_node_text(ctx, *texts[p]); !ok) return ok;
        continue;
      }
      auto v = read_converted_text(ctx, rf);
      if (!v) return std::unexpected(v.error());
      *texts[p] = std::move(*v);
    } else {
      auto v = converted ? read_converted_list(ctx, rf, local[p].type, read_text_list) : read_text_list(ctx);
      if (!v) return std::unexpected(v.error());
      *lists[p] = std::move(*v);
    }
  }
  return {};
}

Result<void> register_attr(Registry& r) {
  if (r.find(typeid(Attr)) != nullptr) return {};
  if (auto ok = register_value(r); !ok) return ok;
  return register_struct<Attr>(r);
}

Result<void> register_node_identity(Registry& r) {
  if (r.find(typeid(NodeIdentity)) != nullptr) return {};
  if (auto ok = register_attr(r); !ok) return ok;
  return register_struct<NodeIdentity>(r);
}

}  // namespace platform::serial::baseline
