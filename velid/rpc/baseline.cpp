/*
 * Describes fourteen payload types for the payload registry, in two halves each: a function that
 * builds the contract shape, and an accessor that holds one PayloadType tying that shape to the
 * serialiser's name, a type index, a registration callback and the nested types. A shape refers to
 * nested shapes by function pointer, an accessor to nested types by address, so the two nestings
 * have to be kept in step by hand. Indexes run from 4 to 17 without gaps, and a nested type has a
 * lower one than its container.
 */
#include "velid/rpc/baseline.h"

#include "platform/serial/baseline/node_identity.h"
#include "platform/serial/baseline/scalars.h"
#include "platform/serial/baseline/topology.h"
#include "platform/serial/baseline/value.h"
#include "platform/serial/message.h"

namespace velid::rpc::baseline {

namespace serial = platform::serial;
namespace sb = platform::serial::baseline;
using contract::PayloadType;
using contract::shape_field;
using contract::ShapeLeaf;
using contract::TypeShape;

namespace {

// Passed as the third argument of shape_field, while kList goes in the fourth; both are 1, so
// position alone tells them apart.
constexpr std::uint8_t kOptional = 1;
constexpr std::uint32_t kList = 1;

ShapeLeaf prim(const char* name) { return ShapeLeaf::primitive_leaf(name); }

// Wraps a primitive in a message with a single field named value, neither optional nor a list; the
// four scalar shapes differ only in the names passed in.
TypeShape one_value(const char* name, const char* primitive) {
  return contract::message_shape("velid", name, {shape_field("value", ShapeLeaf::primitive_leaf(primitive), 0, 0)});
}

ShapeLeaf text() { return ShapeLeaf::primitive_leaf("string"); }

// The serialiser's own registration of T, which brings in what T contains;
// nothing when T is there already.
template <typename T>
PayloadType::RegisterFn struct_registration() {
  // The lookup matters because a scalar can be reached both directly and as a nested type of
  // Value; a repeated call then succeeds without registering again.
  return [](serial::Registry& r, const std::string& /*name*/) -> serial::Result<void> {
    if (r.find(typeid(T)) != nullptr) return {};
    return serial::register_struct<T>(r);
  };
}

// Adapts a plain function to the callback type by dropping the name. Unlike struct_registration,
// it does no lookup of its own and returns whatever fn reports.
PayloadType::RegisterFn registration(serial::Result<void> (*fn)(serial::Registry&)) {
  return [fn](serial::Registry& r, const std::string& /*name*/) { return fn(r); };
}

}  // namespace

TypeShape int_value_shape() { return one_value("IntValue", "varint64"); }
TypeShape float_value_shape() { return one_value("FloatValue", "float64"); }
TypeShape bool_value_shape() { return one_value("BoolValue", "bool"); }
TypeShape text_value_shape() { return one_value("TextValue", "string"); }

// Numbers 0 to 3 mark the variants here and are separate from type indexes 4 to 7 of the same
// scalars. Each reference takes a function's address, so no nested shape is built at this point.
TypeShape value_shape() {
  return contract::union_shape("velid", "Value",
                               {contract::shape_variant("Int", 0, ShapeLeaf::reference(&int_value_shape)),
                                contract::shape_variant("Float", 1, ShapeLeaf::reference(&float_value_shape)),
                                contract::shape_variant("Bool", 2, ShapeLeaf::reference(&bool_value_shape)),
                                contract::shape_variant("Text", 3, ShapeLeaf::reference(&text_value_shape))});
}

// The only optional field in these shapes: an attribute can have a name and no value.
TypeShape attr_shape() {
  return contract::message_shape(
      "velid", "Attr",
      {shape_field("name", text(), 0, 0), shape_field("value", ShapeLeaf::reference(&value_shape), kOptional, 0)});
}

// Only the attributes field nests another message, so attr is the one direct dependency in
// node_identity; the string lists need none.
TypeShape node_identity_shape() {
  return contract::message_shape(
      "velid", "NodeIdentity",
      {shape_field("node_id", text(), 0, 0), shape_field("node_name", text(), 0, 0),
       shape_field("tags", text(), 0, kList), shape_field("roles", text(), 0, kList),
       shape_field("attributes", ShapeLeaf::reference(&attr_shape), 0, kList), shape_field("status", text(), 0, 0)});
}

// A function-local static is built on the first call, thread-safely, and lives until program exit,
// so the returned reference and pointers taken to it stay valid until then. The other accessors
// work the same way.
const PayloadType& int_value() {
  static const PayloadType t{std::string(sb::IntValue::kCppName), 4, false, &int_value_shape,
                             struct_registration<sb::IntValue>(), {}};
  return t;
}
const PayloadType& float_value() {
  static const PayloadType t{std::string(sb::FloatValue::kCppName), 5, false, &float_value_shape,
                             struct_registration<sb::FloatValue>(), {}};
  return t;
}
const PayloadType& bool_value() {
  static const PayloadType t{std::string(sb::BoolValue::kCppName), 6, false, &bool_value_shape,
                             struct_registration<sb::BoolValue>(), {}};
  return t;
}
const PayloadType& text_value() {
  static const PayloadType t{std::string(sb::TextValue::kCppName), 7, false, &text_value_shape,
                             struct_registration<sb::TextValue>(), {}};
  return t;
}
// The scalar accessors run inside this initialiser, so their statics are built before this one and
// destroyed after it. Nesting must stay free of cycles: an accessor that reached itself again
// would re-enter its own static's initialisation, which is undefined behaviour. The flag is true
// for this union and false for the other types.
const PayloadType& value() {
  static const PayloadType t{std::string(sb::Value::kCppName),
                             8,
                             true,
                             &value_shape,
                             registration(&sb::register_value),
                             {&int_value(), &float_value(), &bool_value(), &text_value()}};
  return t;
}
const PayloadType& attr() {
  static const PayloadType t{std::string(sb::Attr::kCppName),  9,         false, &attr_shape,
                             registration(&sb::register_attr), {&value()}};
  return t;
}
// Naming attr is enough: it leads to value, which leads to the four scalars, seven types in all.
const PayloadType& node_identity() {
  static const PayloadType t{std::string(sb::NodeIdentity::kCppName),   10,       false, &node_identity_shape,
                             registration(&sb::register_node_identity), {&attr()}};
  return t;
}

TypeShape peer_query_shape() {
  return contract::message_shape("velid", "PeerQuery", {shape_field("node_id", text(), 0, 0)});
}

// Declaration order, which is not the wire order.
TypeShape peer_view_shape() {
  return contract::message_shape(
      "velid", "PeerView",
      {shape_field("node_id", text(), 0, 0), shape_field("level", prim("varint32"), 0, 0),
       shape_field("level_reason", text(), 0, 0), shape_field("rtt_us", prim("varint64"), 0, 0),
       shape_field("jitter_us", prim("varint64"), 0, 0), shape_field("loss_ppm", prim("varint32"), 0, 0),
       shape_field("throughput_bps", prim("varint64"), 0, 0), shape_field("cwnd_ceiling_bps", prim("varint64"), 0, 0),
       shape_field("direct", prim("bool"), 0, 0), shape_field("relay_url", text(), 0, 0),
       shape_field("congestion_events", prim("varint64"), 0, 0), shape_field("samples", prim("varint64"), 0, 0),
       shape_field("confidence_ppm", prim("varint32"), 0, 0),
       shape_field("last_measured_unix_ms", prim("varint64"), 0, 0), shape_field("is_connected", prim("bool"), 0, 0)});
}

TypeShape peer_list_shape() {
  return contract::message_shape("velid", "PeerList",
                                 {shape_field("peers", ShapeLeaf::reference(&peer_view_shape), 0, kList)});
}

TypeShape cluster_view_shape() {
  return contract::message_shape("velid", "ClusterView",
                                 {shape_field("members", text(), 0, kList), shape_field("bridge", text(), 0, 0),
                                  shape_field("witnesses", text(), 0, kList)});
}

TypeShape cluster_list_shape() {
  return contract::message_shape("velid", "ClusterList",
                                 {shape_field("clusters", ShapeLeaf::reference(&cluster_view_shape), 0, kList)});
}

TypeShape separated_query_shape() {
  return contract::message_shape("velid", "SeparatedQuery",
                                 {shape_field("node_a", text(), 0, 0), shape_field("node_b", text(), 0, 0)});
}

TypeShape separated_verdict_shape() {
  return contract::message_shape("velid", "SeparatedVerdict", {shape_field("verdict", prim("varint32"), 0, 0)});
}

const PayloadType& peer_query() {
  static const PayloadType t{std::string(sb::PeerQuery::kCppName),   11, false, &peer_query_shape,
                             registration(&sb::register_peer_query), {}};
  return t;
}
const PayloadType& peer_view() {
  static const PayloadType t{std::string(sb::PeerView::kCppName),   12, false, &peer_view_shape,
                             registration(&sb::register_peer_view), {}};
  return t;
}
// A list type names its element here as well as in its shape, so peer_list leads to PeerView.
const PayloadType& peer_list() {
  static const PayloadType t{std::string(sb::PeerList::kCppName),
                             13,
                             false,
                             &peer_list_shape,
                             registration(&sb::register_peer_list),
                             {&peer_view()}};
  return t;
}
const PayloadType& cluster_view() {
  static const PayloadType t{std::string(sb::ClusterView::kCppName),   14, false, &cluster_view_shape,
                             registration(&sb::register_cluster_view), {}};
  return t;
}
const PayloadType& cluster_list() {
  static const PayloadType t{std::string(sb::ClusterList::kCppName),
                             15,
                             false,
                             &cluster_list_shape,
                             registration(&sb::register_cluster_list),
                             {&cluster_view()}};
  return t;
}
const PayloadType& separated_query() {
  static const PayloadType t{std::string(sb::SeparatedQuery::kCppName),   16, false, &separated_query_shape,
                             registration(&sb::register_separated_query), {}};
  return t;
}
// Takes the highest index in use here; a further type in this group needs one that is still free.
const PayloadType& separated_verdict() {
  static const PayloadType t{std::string(sb::SeparatedVerdict::kCppName),   17, false, &separated_verdict_shape,
                             registration(&sb::register_separated_verdict), {}};
  return t;
}

}  // namespace velid::rpc::baseline
