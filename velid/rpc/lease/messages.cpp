/*
 * Gives the six lease messages their wire layout, their contract shapes and the registries that
 * encode and decode them. A table for each message pairs its field descriptions with pointers to
 * the values, and a few templates derive field list, writer and readers from it, so the messages'
 * static methods only forward. Each payload type then ties a message to its index, its shape and
 * its registration. One registry is made from each payload type, and the client shares a single
 * set of them.
 */
#include "velid/rpc/lease/messages.h"

#include <array>
#include <mutex>
#include <utility>

#include "platform/serial/baseline/fields.h"
#include "platform/serial/message.h"

namespace velid::rpc::lease {

namespace {

namespace tid = serial::tid;
namespace fields = serial::baseline::fields;
using contract::shape_field;
using contract::ShapeLeaf;
using fields::ConstSlot;
using fields::Slot;

// One field's wire description: its name and the type id that scalar_type turns into a field type.
struct Field {
  std::string_view name;
  std::uint32_t kind;
};

// Each message's fields in wire order, and where its values live (same order).
template <typename M>
struct Table;

template <>
struct Table<LeaseAcquire> {
  // Wire order goes by kind before name, so the number ttl_ms comes ahead of the text resource
  // although "resource" sorts first.
  static constexpr std::array<Field, 2> kFields{{{"ttl_ms", tid::varint64}, {"resource", tid::string}}};
  template <typename S, typename V>
  static std::array<S, 2> slots(V& v) {
    // One list serves both directions: S is ConstSlot for writing and Slot for reading, and V is
    // deduced as the const or the mutable message to match.
    return {&v.ttl_ms, &v.resource};
  }
};
template <>
struct Table<LeaseRenew> {
  static constexpr std::array<Field, 2> kFields{{{"epoch", tid::varint64}, {"resource", tid::string}}};
  template <typename S, typename V>
  static std::array<S, 2> slots(V& v) {
    return {&v.epoch, &v.resource};
  }
};
// Shares the renew layout. `slots` is a template over the value, so the pointers are taken from
// LeaseRelease's own epoch and resource. A field added to only one of the two messages means
// giving them separate tables.
template <>
struct Table<LeaseRelease> : Table<LeaseRenew> {};
template <>
struct Table<LeaseRevoke> {
  static constexpr std::array<Field, 1> kFields{{{"resource", tid::string}}};
  template <typename S, typename V>
  static std::array<S, 1> slots(V& v) {
    return {&v.resource};
  }
};
// Reuses the revoke layout in the same way, for a message whose only field is the resource.
template <>
struct Table<LeaseQuery> : Table<LeaseRevoke> {};
template <>
struct Table<LeaseDecision> {
  // Kinds come first, then names within a kind: held, the two varint64s, the two varint32s, the
  // two texts. That is why deny_reason stands after remaining_ms. A new field has to go into its
  // place in this order, here and in the slots.
  static constexpr std::array<Field, 7> kFields{{{"held", tid::boolean},
                                                 {"epoch", tid::varint64},
                                                 {"remaining_ms", tid::varint64},
                                                 {"deny_reason", tid::varint32},
                                                 {"outcome", tid::varint32},
                                                 {"holder", tid::string},
                                                 {"resource", tid::string}}};
  template <typename S, typename V>
  static std::array<S, 7> slots(V& v) {
    // Must match kFields position by position. epoch and remaining_ms are both varint64, so
    // swapping them here would exchange their values on the wire without an error from the
    // compiler.
    return {&v.held, &v.epoch, &v.remaining_ms, &v.deny_reason, &v.outcome, &v.holder, &v.resource};
  }
};

template <typename M>
serial::Result<std::vector<serial::FieldInfo>> field_list_of() {
  std::vector<serial::FieldInfo> out;
  out.reserve(Table<M>::kFields.size());
  // Copies each name into a string of its own, so the returned list does not point into the table.
  for (const Field& f : Table<M>::kFields) out.push_back({std::string(f.name), -1, fields::scalar_type(f.kind)});
  return out;
}
template <typename M>
serial::Result<void> write_of(const M& v, serial::WriteContext& ctx) {
  // The slots are pointers into v and are used up before the function returns, so v only has to
  // live for this call.
  const auto s = Table<M>::template slots<ConstSlot>(v);
  return fields::write_flat(ctx, s);
}
template <typename M>
serial::Result<void> read_of(serial::ReadContext& ctx, M& out) {
  // Reads straight into the fields of `out` in table order, which fits only bytes written with
  // this same field list.
  const auto s = Table<M>::template slots<Slot>(out);
  return fields::read_flat(ctx, s);
}
template <typename M>
serial::Result<void> read_compatible_of(serial::ReadContext& ctx, const serial::Resolved& r, M& out) {
  // For a sender whose field list may differ. The slots stay in this side's order, and r is passed
  // along to relate the sender's fields to them.
  const auto s = Table<M>::template slots<Slot>(out);
  return fields::read_flat_compatible(ctx, r, s);
}

// These leaves describe fields for the contract shapes, while the tables use type ids. A field's
// kind is therefore stated twice, and a change to one has to be made in the other.
ShapeLeaf text() { return ShapeLeaf::primitive_leaf("string"); }
ShapeLeaf varint64() { return ShapeLeaf::primitive_leaf("varint64"); }
ShapeLeaf varint32() { return ShapeLeaf::primitive_leaf("varint32"); }
ShapeLeaf boolean() { return ShapeLeaf::primitive_leaf("bool"); }

// Binds message M to the index and shape given by the caller. The registration lambda captures
// nothing and ignores the name it is handed, because M already fixes the type to register.
template <typename M>
contract::PayloadType payload(std::uint32_t index, contract::ShapeFn shape) {
  return contract::PayloadType{
      std::string(M::kCppName),
      index,
      false,
      shape,
      [](serial::Registry& r, const std::string& /*name*/) { return serial::register_struct<M>(r); },
      {}};
}

// A registry holding just this one payload type. into_xser is called on the moved local, which is
// not used afterwards.
serial::Registry registry_of(const contract::PayloadType& type) {
  contract::PayloadRegistry r;
  r.register_payload(type);
  return std::move(r).into_xser();
}

}  // namespace

// This and the other field lists ignore the registry: the fields are all scalars, so no other
// registered type has to be looked up.
serial::Result<std::vector<serial::FieldInfo>> LeaseAcquire::field_list(const serial::Registry& /*r*/) {
  return field_list_of<LeaseAcquire>();
}
serial::Result<void> LeaseAcquire::write_fields(const LeaseAcquire& v, serial::WriteContext& ctx) {
  return write_of(v, ctx);
}
// Takes no description of the sender's fields, unlike read_compatible below, and relies on the
// table's own order.
serial::Result<void> LeaseAcquire::read_fields(serial::ReadContext& ctx, LeaseAcquire& out) {
  return read_of(ctx, out);
}
serial::Result<void> LeaseAcquire::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                                   LeaseAcquire& out) {
  return read_compatible_of(ctx, r, out);
}

serial::Result<std::vector<serial::FieldInfo>> LeaseRenew::field_list(const serial::Registry& /*r*/) {
  return field_list_of<LeaseRenew>();
}
serial::Result<void> LeaseRenew::write_fields(const LeaseRenew& v, serial::WriteContext& ctx) {
  return write_of(v, ctx);
}
serial::Result<void> LeaseRenew::read_fields(serial::ReadContext& ctx, LeaseRenew& out) { return read_of(ctx, out); }
serial::Result<void> LeaseRenew::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseRenew& out) {
  return read_compatible_of(ctx, r, out);
}

// M is LeaseRelease here, so the inherited renew table yields the field list while the values stay
// those of the release message.
serial::Result<std::vector<serial::FieldInfo>> LeaseRelease::field_list(const serial::Registry& /*r*/) {
  return field_list_of<LeaseRelease>();
}
serial::Result<void> LeaseRelease::write_fields(const LeaseRelease& v, serial::WriteContext& ctx) {
  return write_of(v, ctx);
}
serial::Result<void> LeaseRelease::read_fields(serial::ReadContext& ctx, LeaseRelease& out) {
  return read_of(ctx, out);
}
serial::Result<void> LeaseRelease::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                                   LeaseRelease& out) {
  return read_compatible_of(ctx, r, out);
}

serial::Result<std::vector<serial::FieldInfo>> LeaseRevoke::field_list(const serial::Registry& /*r*/) {
  return field_list_of<LeaseRevoke>();
}
serial::Result<void> LeaseRevoke::write_fields(const LeaseRevoke& v, serial::WriteContext& ctx) {
  return write_of(v, ctx);
}
serial::Result<void> LeaseRevoke::read_fields(serial::ReadContext& ctx, LeaseRevoke& out) { return read_of(ctx, out); }
serial::Result<void> LeaseRevoke::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                                  LeaseRevoke& out) {
  return read_compatible_of(ctx, r, out);
}

// The query's layout likewise comes from the revoke table through inheritance.
serial::Result<std::vector<serial::FieldInfo>> LeaseQuery::field_list(const serial::Registry& /*r*/) {
  return field_list_of<LeaseQuery>();
}
serial::Result<void> LeaseQuery::write_fields(const LeaseQuery& v, serial::WriteContext& ctx) {
  return write_of(v, ctx);
}
serial::Result<void> LeaseQuery::read_fields(serial::ReadContext& ctx, LeaseQuery& out) { return read_of(ctx, out); }
serial::Result<void> LeaseQuery::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseQuery& out) {
  return read_compatible_of(ctx, r, out);
}

serial::Result<std::vector<serial::FieldInfo>> LeaseDecision::field_list(const serial::Registry& /*r*/) {
  return field_list_of<LeaseDecision>();
}
serial::Result<void> LeaseDecision::write_fields(const LeaseDecision& v, serial::WriteContext& ctx) {
  return write_of(v, ctx);
}
serial::Result<void> LeaseDecision::read_fields(serial::ReadContext& ctx, LeaseDecision& out) {
  return read_of(ctx, out);
}
// Lets a decision from a peer with other fields still be read. With a sender that has an extra
// "weight" and no remaining_ms, the extra value is dropped and remaining_ms ends up 0.
serial::Result<void> LeaseDecision::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                                    LeaseDecision& out) {
  return read_compatible_of(ctx, r, out);
}

// Shape fields have an order of their own, here resource before ttl_ms. The bytes follow the table
// above, so reordering a shape does not move anything on the wire.
contract::TypeShape acquire_shape() {
  return contract::message_shape("velid", "LeaseAcquire",
                                 {shape_field("resource", text(), 0, 0), shape_field("ttl_ms", varint64(), 0, 0)});
}
contract::TypeShape renew_shape() {
  return contract::message_shape("velid", "LeaseRenew",
                                 {shape_field("resource", text(), 0, 0), shape_field("epoch", varint64(), 0, 0)});
}
contract::TypeShape release_shape() {
  return contract::message_shape("velid", "LeaseRelease",
                                 {shape_field("resource", text(), 0, 0), shape_field("epoch", varint64(), 0, 0)});
}
contract::TypeShape revoke_shape() {
  return contract::message_shape("velid", "LeaseRevoke", {shape_field("resource", text(), 0, 0)});
}
contract::TypeShape query_shape() {
  return contract::message_shape("velid", "LeaseQuery", {shape_field("resource", text(), 0, 0)});
}
// Names the same seven fields as the decision's table, starting with outcome where the wire starts
// with held. A field added to one list has to be added to the other.
contract::TypeShape decision_shape() {
  return contract::message_shape("velid", "LeaseDecision",
                                 {shape_field("outcome", varint32(), 0, 0),
                                  shape_field("deny_reason", varint32(), 0, 0), shape_field("resource", text(), 0, 0),
                                  shape_field("epoch", varint64(), 0, 0), shape_field("holder", text(), 0, 0),
                                  shape_field("held", boolean(), 0, 0), shape_field("remaining_ms", varint64(), 0, 0)});
}

// Built on first use and kept until the program ends, so the returned reference stays valid. The
// shape is handed over as a function and is not evaluated by this code. The six types take the
// indexes 19 to 24, one each.
const contract::PayloadType& acquire_type() {
  static const contract::PayloadType type = payload<LeaseAcquire>(19, &acquire_shape);
  return type;
}
const contract::PayloadType& renew_type() {
  static const contract::PayloadType type = payload<LeaseRenew>(20, &renew_shape);
  return type;
}
const contract::PayloadType& release_type() {
  static const contract::PayloadType type = payload<LeaseRelease>(21, &release_shape);
  return type;
}
const contract::PayloadType& revoke_type() {
  static const contract::PayloadType type = payload<LeaseRevoke>(22, &revoke_shape);
  return type;
}
const contract::PayloadType& query_type() {
  static const contract::PayloadType type = payload<LeaseQuery>(23, &query_shape);
  return type;
}
const contract::PayloadType& decision_type() {
  static const contract::PayloadType type = payload<LeaseDecision>(24, &decision_shape);
  return type;
}

// The values are positional and all are registries, so a swapped pair would still compile and
// leave a message with another one's serializer.
LeaseXsers LeaseXsers::build() {
  return LeaseXsers{registry_of(acquire_type()), registry_of(renew_type()), registry_of(release_type()),
                    registry_of(revoke_type()),  registry_of(query_type()), registry_of(decision_type())};
}

// Callers may keep the address, as GrantorSerializer does, because the set lives until the program
// ends.
const LeaseXsers& client_xsers() {
  // A function-local static: built once, concurrent first callers wait for it.
  static const LeaseXsers xsers = LeaseXsers::build();
  return xsers;
}

}  // namespace velid::rpc::lease
