/*
 * Turns the topology payloads into message bodies and back, and adds their types to a registry. A
 * body carries no field names, so field_list, write_fields and read_fields of one type must agree
 * on a single field order. read_compatible instead walks the sender's own field list, where a
 * parallel list of codes says which local field each entry fills, whether it needs conversion, or
 * that it is skipped. Failures travel up as the error side of Result, and a read that fails midway
 * can leave the target partly filled.
 */
#include "platform/serial/baseline/topology.h"

#include <array>

#include "platform/serial/baseline/fields.h"
#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

using fields::ConstSlot;
using fields::Slot;
using fields::text_list_type;
using fields::text_type;

// Looks the type up by typeid first, so registering it again returns success without reaching
// register_struct.
template <typename T>
Result<void> register_once(Registry& r) {
  if (r.find(typeid(T)) != nullptr) return {};
  return register_struct<T>(r);
}

// A struct whose one field is a list of T, code 0 as written, 1 converted, -1 skipped.
template <typename T>
Result<void> read_one_list_compatible(ReadContext& ctx, const Resolved& r, std::vector<T>& out) {
  // codes[i] belongs to remote.fields[i]. The loop has to consume the bytes of each remote field
  // in turn, because the next one starts where the last one ended.
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == -1) {
      // A skipped field still occupies bytes, and its remote type tells how many to pass over.
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    // A code is twice the local field index, plus one for a conversion. With a single local field
    // only 0 and 1 can occur.
    if (code != 0 && code != 1) return bad_code(code, rf.name);
    auto v = code == 0 ? fields::read_struct_list<T>(ctx)
                       : fields::read_converted_list(ctx, rf, r.local->def.fields[0].type, fields::read_struct_list<T>);
    if (!v) return std::unexpected(v.error());
    // Assigned only after the whole list was read. If the sender has no matching field, out stays
    // as the caller passed it.
    out = std::move(*v);
  }
  return {};
}

}  // namespace

// The registry parameter is unnamed because a text type needs no lookup, unlike the list payloads,
// which resolve their element type in it.
Result<std::vector<FieldInfo>> PeerQuery::field_list(const Registry&) {
  return std::vector<FieldInfo>{{"node_id", -1, text_type()}};
}
Result<void> PeerQuery::write_fields(const PeerQuery& v, WriteContext& ctx) { return ctx.out().text(v.node_id); }
Result<void> PeerQuery::read_fields(ReadContext& ctx, PeerQuery& out) { return fields::read_text(ctx, out.node_id); }
Result<void> PeerQuery::read_compatible(ReadContext& ctx, const Resolved& r, PeerQuery& out) {
  // Slots stand in field_list order, so a slot's position is the index of its local field.
  const std::array<Slot, 1> s{&out.node_id};
  return fields::read_flat_compatible(ctx, r, s);
}

Result<std::vector<FieldInfo>> SeparatedQuery::field_list(const Registry&) {
  return std::vector<FieldInfo>{{"node_a", -1, text_type()}, {"node_b", -1, text_type()}};
}
Result<void> SeparatedQuery::write_fields(const SeparatedQuery& v, WriteContext& ctx) {
  if (auto ok = ctx.out().text(v.node_a); !ok) return ok;
  return ctx.out().text(v.node_b);
}
// The slot order repeats the order of write_fields. Swapping the two would exchange the nodes
// without any error, since both are text.
Result<void> SeparatedQuery::read_fields(ReadContext& ctx, SeparatedQuery& out) {
  const std::array<Slot, 2> s{&out.node_a, &out.node_b};
  return fields::read_flat(ctx, s);
}
Result<void> SeparatedQuery::read_compatible(ReadContext& ctx, const Resolved& r, SeparatedQuery& out) {
  const std::array<Slot, 2> s{&out.node_a, &out.node_b};
  return fields::read_flat_compatible(ctx, r, s);
}

Result<std::vector<FieldInfo>> SeparatedVerdict::field_list(const Registry&) {
  return std::vector<FieldInfo>{{"verdict", -1, fields::scalar_type(tid::varint32)}};
}
Result<void> SeparatedVerdict::write_fields(const SeparatedVerdict& v, WriteContext& ctx) {
  // Signed varint: -1 becomes the single byte 0x01, and 64 becomes 0x80 0x01.
  ctx.out().var_i32(v.verdict);
  return {};
}
Result<void> SeparatedVerdict::read_fields(ReadContext& ctx, SeparatedVerdict& out) {
  const std::array<Slot, 1> s{&out.verdict};
  return fields::read_flat(ctx, s);
}
Result<void> SeparatedVerdict::read_compatible(ReadContext& ctx, const Resolved& r, SeparatedVerdict& out) {
  const std::array<Slot, 1> s{&out.verdict};
  return fields::read_flat_compatible(ctx, r, s);
}

// This is the wire order, which differs from the order in which the struct declares its members.
Result<std::vector<FieldInfo>> ClusterView::field_list(const Registry&) {
  return std::vector<FieldInfo>{
      {"bridge", -1, text_type()}, {"members", -1, text_list_type()}, {"witnesses", -1, text_list_type()}};
}

Result<void> ClusterView::write_fields(const ClusterView& v, WriteContext& ctx) {
  if (auto ok = ctx.out().text(v.bridge); !ok) return ok;
  // Both list writers report through this one status, which is returned after the second call.
  Result<void> status;
  fields::write_text_list(v.members, ctx, status);
  fields::write_text_list(v.witnesses, ctx, status);
  return status;
}

Result<void> ClusterView::read_fields(ReadContext& ctx, ClusterView& out) {
  if (auto ok = fields::read_text(ctx, out.bridge); !ok) return ok;
  auto members = fields::read_text_list(ctx);
  if (!members) return std::unexpected(members.error());
  // Moved into place before witnesses is read, so a failure there leaves bridge and members
  // already set.
  out.members = std::move(*members);
  auto witnesses = fields::read_text_list(ctx);
  if (!witnesses) return std::unexpected(witnesses.error());
  out.witnesses = std::move(*witnesses);
  return {};
}

Result<void> ClusterView::read_compatible(ReadContext& ctx, const Resolved& r, ClusterView& out) {
  const auto& local = r.local->def.fields;
  // Indexed by local field number. Entry 0 is null because bridge is a string, and the p == 0
  // branch below continues before the table is used.
  std::vector<std::string>* lists[] = {nullptr, &out.members, &out.witnesses};
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const int32_t code = r.codes[i];
    if (code == -1) {
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    // Three local fields with two codes apiece give 0 to 5. Other negative codes must be stopped
    // here, before the cast to an unsigned index.
    if (code < 0 || code > 5) return bad_code(code, rf.name);
    // Code 3 gives p = 1 and converted, so members is read through a conversion; code 4 gives p =
    // 2 unconverted, so witnesses is read directly.
    const auto p = static_cast<std::size_t>(code / 2);
    const bool converted = (code % 2) != 0;
    if (p == 0) {
      if (!converted) {
        if (auto ok = fields::read_text(ctx, out.bridge); !ok) return ok;
        continue;
      }
      // The sender's bridge may be a scalar: a boolean 1 arrives as "true" and the integer -12 as
      // "-12".
      auto v = fields::read_converted_text(ctx, rf);
      if (!v) return std::unexpected(v.error());
      out.bridge = std::move(*v);
      continue;
    }
    // The conversion gets both the remote field and the local type, plus the plain reader for text
    // lists.
    auto v = converted ? fields::read_converted_list(ctx, rf, local[p].type, fields::read_text_list)
                       : fields::read_text_list(ctx);
    if (!v) return std::unexpected(v.error());
    *lists[p] = std::move(*v);
  }
  return {};
}

// The two list payloads: one field, a list of one registered struct type.
template <typename Elem>
Result<std::vector<FieldInfo>> one_list_fields(const Registry& r, const char* name) {
  // Fails when Elem is not in the registry, and the error is handed on, so the element type has to
  // be registered before this runs.
  auto list = fields::struct_list_type<Elem>(r);
  if (!list) return std::unexpected(list.error());
  return std::vector<FieldInfo>{{name, -1, std::move(*list)}};
}
// Reads into a temporary first, so a failed read leaves out unchanged.
template <typename Elem>
Result<void> read_one_list(ReadContext& ctx, std::vector<Elem>& out) {
  auto v = fields::read_struct_list<Elem>(ctx);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Result<std::vector<FieldInfo>> ClusterList::field_list(const Registry& r) {
  return one_list_fields<ClusterView>(r, "clusters");
}
Result<void> ClusterList::write_fields(const ClusterList& v, WriteContext& ctx) {
  return fields::write_struct_list(v.clusters, ctx);
}
Result<void> ClusterList::read_fields(ReadContext& ctx, ClusterList& out) { return read_one_list(ctx, out.clusters); }
Result<void> ClusterList::read_compatible(ReadContext& ctx, const Resolved& r, ClusterList& out) {
  return read_one_list_compatible(ctx, r, out.clusters);
}

Result<std::vector<FieldInfo>> PeerList::field_list(const Registry& r) { return one_list_fields<PeerView>(r, "peers"); }
Result<void> PeerList::write_fields(const PeerList& v, WriteContext& ctx) {
  return fields::write_struct_list(v.peers, ctx);
}
Result<void> PeerList::read_fields(ReadContext& ctx, PeerList& out) { return read_one_list(ctx, out.peers); }
Result<void> PeerList::read_compatible(ReadContext& ctx, const Resolved& r, PeerList& out) {
  return read_one_list_compatible(ctx, r, out.peers);
}

Result<void> register_peer_query(Registry& r) { return register_once<PeerQuery>(r); }
Result<void> register_separated_query(Registry& r) { return register_once<SeparatedQuery>(r); }
Result<void> register_separated_verdict(Registry& r) { return register_once<SeparatedVerdict>(r); }
Result<void> register_cluster_view(Registry& r) { return register_once<ClusterView>(r); }

// The element's registration function is passed along because the list's field type cannot be
// built until ClusterView is in the registry.
Result<void> register_cluster_list(Registry& r) {
  return fields::register_after<ClusterList>(r, register_cluster_view);
}
Result<void> register_peer_list(Registry& r) { return fields::register_after<PeerList>(r, register_peer_view); }

}  // namespace platform::serial::baseline
