// Contract shapes of payload types and their registration with the
// cross-language serialiser. Generated payload code describes each type as a
// shape: its definition with primitive leaves filled in, and a shape function
// per reference leaf, from which the finished definition is resolved:
//
//   TypeShape resp_shape() {
//     return message_shape("tavricdesktop", "FirstLaunchResp",
//                          {shape_field("friendly_name", ShapeLeaf::primitive_leaf("string"), 0, 0),
//                           shape_field("access_domain", ShapeLeaf::primitive_leaf("string"), 0, 0)});
//   }
//   TypeDef def = resolve_type_def(resp_shape);          // references resolved to hashes
//
// A `PayloadType` is one type's entry for the registry: its identity, its
// serialiser type index, its shape, how the serialiser registers it, and the
// payload types nested in it. Registering twice does nothing; two types at one
// type index in one registry stop the process, naming both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/serial/serial.h"
#include "velid-transport-core/contract/canonical.h"
#include "velid-transport-core/contract/model.h"

namespace velid::rpc::contract {

using velid_transport_core::contract::FieldDef;
using velid_transport_core::contract::ServiceContract;
using velid_transport_core::contract::TypeDef;
using velid_transport_core::contract::TypeHash;
using velid_transport_core::contract::UnionVariantDef;

struct TypeShape;
using ShapeFn = TypeShape (*)();

struct ShapeLeaf {
  std::vector<std::uint8_t> hash;
  std::string primitive;
  ShapeFn shape = nullptr;
  std::uint32_t kind = 0;  // 0 primitive, 1 reference

  static ShapeLeaf primitive_leaf(std::string name) { return ShapeLeaf{{}, std::move(name), nullptr, 0}; }
  static ShapeLeaf reference(ShapeFn shape, std::vector<std::uint8_t> hash = {}) {
    return ShapeLeaf{std::move(hash), {}, shape, 1};
  }
};

struct ShapeField {
  FieldDef def;
  ShapeFn value_shape = nullptr;
  ShapeFn key_shape = nullptr;
};

struct ShapeVariant {
  UnionVariantDef def;
  ShapeFn shape = nullptr;
};

struct TypeShape {
  TypeDef def;
  std::vector<std::pair<ShapeFn, ShapeFn>> field_shapes;  // (value, key) per field
  std::vector<ShapeFn> variant_shapes;
};

// Containers other than 1, 2 and 3 are recorded as 0.
ShapeField shape_field(std::string name, const ShapeLeaf& value, std::uint8_t flag, std::uint32_t container,
                       const std::optional<ShapeLeaf>& key = std::nullopt,
                       const std::optional<std::vector<std::uint8_t>>& aux = std::nullopt);
ShapeVariant shape_variant(std::string name, std::int32_t id, const ShapeLeaf& leaf);
TypeDef message_type_def(std::string package, std::string name, std::vector<FieldDef> fields);
TypeDef union_type_def(std::string package, std::string name, std::vector<UnionVariantDef> variants);
TypeShape message_shape(std::string package, std::string name, const std::vector<ShapeField>& fields);
TypeShape union_shape(std::string package, std::string name, const std::vector<ShapeVariant>& variants);

// The root's finished definition; a graph without contract identity stops the process.
TypeDef resolve_type_def(ShapeFn root);
// BLAKE3 of the canonical bytes of the resolved definition.
TypeHash type_hash(ShapeFn root);

struct ContractArtifacts {
  ServiceContract contract;
  std::vector<TypeDef> types;
};

// One payload type as the registry and the contract builder see it.
struct PayloadType {
  using RegisterFn = std::function<platform::serial::Result<void>(platform::serial::Registry&, const std::string&)>;

  std::string cpp_name;  // names the type in messages and is its identity
  std::uint32_t type_index = 0;
  bool is_union = false;
  ShapeFn shape = nullptr;
  // Registers the type itself (not its nested types) under the given name.
  RegisterFn register_with;
  std::vector<const PayloadType*> nested;
};

class TypeDefSet {
 public:
  void push(TypeDef def) { defs_.push_back(std::move(def)); }
  // Resolves and appends the type's definition unless it was collected already.
  void collect(const PayloadType& type);
  std::vector<TypeDef> into_defs() && { return std::move(defs_); }

 private:
  std::vector<TypeDef> defs_;
  std::set<std::string> seen_;
};

class PayloadRegistry {
 public:
  PayloadRegistry();
  // The type, then its nested types; nothing for a type already registered.
  void register_payload(const PayloadType& type);
  platform::serial::Registry into_xser() &&;
  // The registration name: package + "." + name, even for an empty package.
  static std::string registration_name(const TypeDef& def);

 private:
  void register_inner(const PayloadType& type, const std::string& name);

  platform::serial::Registry xser_;
  std::set<std::string> registered_;
  std::map<std::uint32_t, std::string> by_index_;
};

}  // namespace velid::rpc::contract
