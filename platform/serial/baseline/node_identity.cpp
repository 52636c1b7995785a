/*
 * Encodes and decodes a node record and its list of attributes, with two ways to read each type.
 * read_fields takes the fields in the order write_fields puts them out, which is also the order of
 * field_list. read_compatible follows the sender's own field order and uses match codes: local
 * position p has code 2p for a direct read and 2p + 1 for a converted one. Field lists, writers,
 * readers and code handling therefore have to change together. An error ends a read early, and
 * members stored before it keep their new values.
 */
#include "platform/serial/baseline/node_identity.h"

#include <algorithm>

#include "platform/serial/baseline/fields.h"
#include "platform/serial/convert.h"
#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

using fields::cannot_convert;
using fields::read_converted_list;
using fields::read_converted_text;
using fields::read_text_list;
using fields::text_list_type;
using fields::text_type;
using fields::value_follows;
using fields::write_text_list;

Result<void> read_node_text(ReadContext& ctx, std::string& out) { return fields::read_text(ctx, out); }
// A plain function, so that read_converted_list can take it as its reader and return the same
// result type as a direct call.
Result<std::vector<Attr>> read_attr_list(ReadContext& ctx) { return fields::read_struct_list<Attr>(ctx); }

}  // namespace

// The union field of Attr read against a remote declaration that differs.
Result<std::optional<Value>> read_union_field(ReadContext& ctx, const FieldInfo& remote, const FieldType& local) {
  const FieldType& r = remote.type;
  // Refuses a declaration that is no union, or one with generics, before any byte is consumed.
  if (!is_union_kind(r.type_id) || !r.generics.empty()) return cannot_convert(remote, local);
  // The flag byte is expected only if the sender declared the field nullable or tracked; otherwise
  // the union starts at once. Flags such as 0xFE are errors here, while read_optional_value goes
  // on to the union.
  if (r.nullable || r.tracking) {
    auto follows = value_follows(ctx);
    if (!follows) return wrap_field(remote.name, follows.error());
    if (!*follows) return std::optional<Value>{};
  }
  // With these two declarations a type kind stands ahead of the union and has to be consumed
  // first; only named_union is accepted as its value. Other union declarations go straight to
  // Value::read_fields.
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
  // For an absent value the flag is the whole field, as Attr::write_fields puts it out.
  if (*flag == 0xFD) return std::optional<Value>{};
  auto v = Value::read_fields(ctx);
  if (!v) return std::unexpected(v.error());
  return std::optional<Value>(std::move(*v));
}

// The position in this list is what the match codes count: name at 0 has codes 0 and 1, value at 1
// has codes 2 and 3.
Result<std::vector<FieldInfo>> Attr::field_list(const Registry&) {
  return std::vector<FieldInfo>{{"name", -1, text_type()}, {"value", -1, FieldType{tid::union_, true, false, {}}}};
}

Result<void> Attr::write_fields(const Attr& v, WriteContext& ctx) {
  if (auto ok = ctx.out().text(v.name); !ok) return ok;
  // The flag is written in both cases, because the reader takes one byte before it decides whether
  // a union follows.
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
  // Assigned for an absent value too, so a value that was already in out is cleared.
  out.value = std::move(*value);
  return {};
}

// Members the sender has no field for stay as they are in out. codes and remote.fields run in
// parallel, one entry for each field on the wire.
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
        // The local declaration serves only the error text, for a remote type that cannot be read
        // as this union.
        auto v = read_union_field(ctx, rf, local[1].type);
        if (!v) return std::unexpected(v.error());
        out.value = std::move(*v);
        break;
      }
      case -1:
        // Moves past the bytes of a field unknown here, so that the next code starts at its own
        // field.
        if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
        break;
      // Code 4, for example, would mean position 2, which Attr does not have.
      default: return bad_code(r.codes[i], rf.name);
    }
  }
  return {};
}

// Fails when Attr is not registered, because the element kind comes from its registration. The
// fields are sorted by name, not by member order; write_fields, read_fields and the tables in
// read_compatible depend on these positions 0 to 5.
Result<std::vector<FieldInfo>> NodeIdentity::field_list(const Registry& r) {
  auto attributes = fields::struct_list_type<Attr>(r);
  if (!attributes) return std::unexpected(attributes.error());
  return std::vector<FieldInfo>{{"attributes", -1, std::move(*attributes)},
                                {"node_id", -1, text_type()},
                                {"node_name", -1, text_type()},
                                {"roles", -1, text_list_type()},
                                {"status", -1, text_type()},
                                {"tags", -1, text_list_type()}};
}

Result<void> NodeIdentity::write_fields(const NodeIdentity& v, WriteContext& ctx) {
  auto& out = ctx.out();
  if (auto ok = fields::write_struct_list(v.attributes, ctx); !ok) return ok;
  // Receives the first error of the two text lists, which go on writing after a failure. It is
  // returned at the end, unless a single text fails in between and returns its own error.
  Result<void> status;
  if (auto ok = out.text(v.node_id); !ok) return ok;
  if (auto ok = out.text(v.node_name); !ok) return ok;
  write_text_list(v.roles, ctx, status);
  if (auto ok = out.text(v.status); !ok) return ok;
  write_text_list(v.tags, ctx, status);
  return status;
}

// Each step has to stay in its place: nothing on the wire names a field, so after a swap a list
// count could be read as the start of a text.
Result<void> NodeIdentity::read_fields(ReadContext& ctx, NodeIdentity& out) {
  auto attributes = read_attr_list(ctx);
  if (!attributes) return std::unexpected(attributes.error());
  out.attributes = std::move(*attributes);
  if (auto ok = read_node_text(ctx, out.node_id); !ok) return ok;
  if (auto ok = read_node_text(ctx, out.node_name); !ok) return ok;
  // Lists are built in a temporary and moved in only after they were read completely, while texts
  // go directly into their member.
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
  // Both tables are indexed by the position in field_list: 1, 2 and 4 are texts, 3 and 5 are lists
  // of texts. Position 0 is null in both.
  std::string* texts[] = {nullptr, &out.node_id, &out.node_name, nullptr, &out.status, nullptr};
  std::vector<std::string>* lists[] = {nullptr, nullptr, nullptr, &out.roles, nullptr, &out.tags};
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == -1) {
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    // Six fields with two codes each make 0 to 11 valid. Code 7 gives p = 3 and converted = true,
    // so roles is read from a differing declaration.
    if (code < 0 || code >= 12) return bad_code(code, rf.name);
    const auto p = static_cast<std::size_t>(code / 2);
    const bool converted = (code % 2) != 0;
    // Has to be tested first: position 0 would otherwise reach the last branch and dereference the
    // null lists[0].
    if (p == 0) {
      auto v = converted ? read_converted_list(ctx, rf, local[0].type, read_attr_list) : read_attr_list(ctx);
      if (!v) return std::unexpected(v.error());
      out.attributes = std::move(*v);
    } else if (texts[p] != nullptr) {
      if (!converted) {
        if (auto ok = read_node_text(ctx, *texts[p]); !ok) return ok;
        // The text is already in its member, so the conversion below must not run and consume
        // further bytes.
        continue;
      }
      auto v = read_converted_text(ctx, rf);
      if (!v) return std::unexpected(v.error());
      *texts[p] = std::move(*v);
    } else {
      // Only the converted read compares the sender's declaration with local[p].type; the direct
      // one relies on the even code.
      auto v = converted ? read_converted_list(ctx, rf, local[p].type, read_text_list) : read_text_list(ctx);
      if (!v) return std::unexpected(v.error());
      *lists[p] = std::move(*v);
    }
  }
  return {};
}

// Does nothing when Attr is already registered, so this and register_node_identity can be called
// in either order, and repeatedly.
Result<void> register_attr(Registry& r) { return fields::register_after<Attr>(r, register_value); }
// Runs register_attr first, which in turn runs register_value. Without Attr in the registry,
// NodeIdentity::field_list returns the unregistered-type error.
Result<void> register_node_identity(Registry& r) { return fields::register_after<NodeIdentity>(r, register_attr); }

}  // namespace platform::serial::baseline
