#include "velid/rpc/baseline.h"

#include "platform/serial/baseline/node_identity.h"
#include "platform/serial/baseline/scalars.h"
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

constexpr std::uint8_t kOptional = 1;
constexpr std::uint32_t kList = 1;

TypeShape one_value(const char* name, const char* primitive) {
  return contract::message_shape("velid", name, {shape_field("value", ShapeLeaf::primitive_leaf(primitive), 0, 0)});
}

ShapeLeaf text() { return ShapeLeaf::primitive_leaf("string"); }

// The serialiser's own registration of T, which brings in what T contains;
// nothing when T is there already.
template <typename T>
PayloadType::RegisterFn struct_registration() {
  return [](serial::Registry& r, const std::string& /*name*/) -> serial::Result<void> {
    if (r.find(typeid(T)) != nullptr) return {};
    return serial::register_struct<T>(r);
  };
}

PayloadType::RegisterFn registration(serial::Result<void> (*fn)(serial::Registry&)) {
  return [fn](serial::Registry& r, const std::string& /*name*/) { return fn(r); };
}

}  // namespace

TypeShape int_value_shape() { return one_value("IntValue", "varint64"); }
TypeShape float_value_shape() { return one_value("FloatValue", "float64"); }
TypeShape bool_value_shape() { return one_value("BoolValue", "bool"); }
TypeShape text_value_shape() { return one_value("TextValue", "string"); }

TypeShape value_shape() {
  return contract::union_shape("velid", "Value",
                               {contract::shape_variant("Int", 0, ShapeLeaf::reference(&int_value_shape)),
                                contract::shape_variant("Float", 1, ShapeLeaf::reference(&float_value_shape)),
                                contract::shape_variant("Bool", 2, ShapeLeaf::reference(&bool_value_shape)),
                                contract::shape_variant("Text", 3, ShapeLeaf::reference(&text_value_shape))});
}

TypeShape attr_shape() {
  return contract::message_shape(
      "velid", "Attr",
      {shape_field("name", text(), 0, 0), shape_field("value", ShapeLeaf::reference(&value_shape), kOptional, 0)});
}

TypeShape node_identity_shape() {
  return contract::message_shape(
      "velid", "NodeIdentity",
      {shape_field("node_id", text(), 0, 0), shape_field("node_name", text(), 0, 0),
       shape_field("tags", text(), 0, kList), shape_field("roles", text(), 0, kList),
       shape_field("attributes", ShapeLeaf::reference(&attr_shape), 0, kList), shape_field("status", text(), 0, 0)});
}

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
const PayloadType& node_identity() {
  static const PayloadType t{std::string(sb::NodeIdentity::kCppName),   10,       false, &node_identity_shape,
                             registration(&sb::register_node_identity), {&attr()}};
  return t;
}

}  // namespace velid::rpc::baseline
