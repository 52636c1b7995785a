/*
 * Turns the shapes of payload types into finished definitions and hashes, and registers the types
 * with the serialiser under names taken from those definitions. Shape builders only record leaves
 * and shape functions; resolve_type_def later walks those functions and has the whole graph
 * resolved at once. TypeDefSet and PayloadRegistry both go through it, each skipping a cpp_name it
 * has met before. Failures here are fatal: they print a message and abort.
 */
#include "velid/rpc/contract.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "velid-transport-core/contract/type_graph.h"
#include "velid-transport-core/xlang/xlang.h"

namespace velid::rpc::contract {
namespace {

namespace core = velid_transport_core::contract;

// Two lowercase digits per byte, so {0xAB, 0x01} becomes "ab01" and a leaf without a hash becomes
// an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// A leaf without a shape function still yields an entry, which keeps the reference lists in step
// with the fields or variants.
std::optional<std::string> name_of(ShapeFn f) {
  if (f == nullptr) return std::nullopt;
  return core::type_def_fqn(f().def);
}

}  // namespace

ShapeField shape_field(std::string name, const ShapeLeaf& value, std::uint8_t flag, std::uint32_t container,
                       const std::optional<ShapeLeaf>& key, const std::optional<std::vector<std::uint8_t>>& aux) {
  ShapeField f;
  f.def.name = std::move(name);
  f.def.id = 0;
  f.def.value_kind = value.kind;
  f.def.value_primitive = value.primitive;
  f.def.value_ref = hex(value.hash);
  f.def.container = (container >= 1 && container <= 3) ? container : 0;
  if (key) {
    f.def.key_kind = key->kind;
    f.def.key_primitive = key->primitive;
    f.def.key_ref = hex(key->hash);
    f.key_shape = key->shape;
  } else {
    f.def.key_kind = 0;
  }
  f.def.attr_flag = flag;
  f.def.reserved_flag = 0;
  f.def.aux_hash = aux ? hex(*aux) : std::string();
  // Tells a missing hash from one that is present but empty, as aux_hash is an empty string in
  // both cases.
  f.def.aux_hash_absent = aux ? 0 : 1;
  f.value_shape = value.shape;
  return f;
}

ShapeVariant shape_variant(std::string name, std::int32_t id, const ShapeLeaf& leaf) {
  return ShapeVariant{UnionVariantDef{std::move(name), hex(leaf.hash), id}, leaf.shape};
}

TypeDef message_type_def(std::string package, std::string name, std::vector<FieldDef> fields) {
  TypeDef d;
  d.package = std::move(package);
  d.name = std::move(name);
  d.fields = std::move(fields);
  d.kind = core::kKindMessage;
  return d;
}

TypeDef union_type_def(std::string package, std::string name, std::vector<UnionVariantDef> variants) {
  TypeDef d;
  d.package = std::move(package);
  d.name = std::move(name);
  d.variants = std::move(variants);
  d.kind = core::kKindUnion;
  return d;
}

TypeShape message_shape(std::string package, std::string name, const std::vector<ShapeField>& fields) {
  std::vector<FieldDef> defs;
  TypeShape s;
  defs.reserve(fields.size());
  for (const auto& f : fields) {
    defs.push_back(f.def);
    // Pushed for every field, null pointers included, so that entry i always belongs to field i.
    s.field_shapes.emplace_back(f.value_shape, f.key_shape);
  }
  s.def = message_type_def(std::move(package), std::move(name), std::move(defs));
  return s;
}

TypeShape union_shape(std::string package, std::string name, const std::vector<ShapeVariant>& variants) {
  std::vector<UnionVariantDef> defs;
  TypeShape s;
  defs.reserve(variants.size());
  for (const auto& v : variants) {
    defs.push_back(v.def);
    s.variant_shapes.push_back(v.shape);
  }
  s.def = union_type_def(std::move(package), std::move(name), std::move(defs));
  return s;
}

// Walks the shape functions with an explicit stack and collects each type once under its full
// name, with its references held as names. Only then is the graph resolved, since a type may refer
// to itself or to one not yet visited.
TypeDef resolve_type_def(ShapeFn root) {
  const std::string root_name = core::type_def_fqn(root().def);
  std::map<std::string, core::SymbolicTypeDef> symbolic;
  std::vector<ShapeFn> stack{root};
  while (!stack.empty()) {
    const TypeShape shape = stack.back()();
    stack.pop_back();
    const std::string name = core::type_def_fqn(shape.def);
    // Ends cycles: a type that refers to itself pushes its own shape again, and that second visit
    // stops here.
    if (symbolic.contains(name)) continue;
    core::SymbolicTypeDef sym;
    sym.def = shape.def;
    for (const auto& [value, key] : shape.field_shapes) {
      if (value != nullptr) stack.push_back(value);
      if (key != nullptr) stack.push_back(key);
      // Names are appended even when absent, so value_refs and key_refs line up with the fields by
      // index.
      sym.value_refs.push_back(name_of(value));
      sym.key_refs.push_back(name_of(key));
    }
    for (ShapeFn v : shape.variant_shapes) {
      if (v != nullptr) stack.push_back(v);
      sym.variant_refs.push_back(name_of(v));
    }
    symbolic.emplace(name, std::move(sym));
  }
  auto resolved = core::resolve_type_graph(symbolic);
  if (!resolved) {
    die(fmt::format("velid: cannot compute the contract identity of `{}`: {}", root_name, resolved.error().message()));
  }
  auto it = resolved->find(root_name);
  if (it == resolved->end()) die(fmt::format("velid: cannot compute the contract identity of `{}`", root_name));
  return std::move(it->second.first);
}

TypeHash type_hash(ShapeFn root) {
  return core::compute_type_hash(core::canonical_xlang_bytes_type_def(resolve_type_def(root)));
}

// Appends this type alone; its nested types have to be collected by their own calls.
void TypeDefSet::collect(const PayloadType& type) {
  if (!seen_.insert(type.cpp_name).second) return;
  push(resolve_type_def(type.shape));
}

PayloadRegistry::PayloadRegistry() : xser_(velid_transport_core::xlang::new_xser()) {}

std::string PayloadRegistry::registration_name(const TypeDef& def) { return def.package + "." + def.name; }

void PayloadRegistry::register_payload(const PayloadType& type) {
  // The type is marked before its nested types are visited, so a cycle among nested entries comes
  // to an end.
  if (!registered_.insert(type.cpp_name).second) return;
  const TypeDef def = resolve_type_def(type.shape);
  register_inner(type, registration_name(def));
  for (const PayloadType* n : type.nested) register_payload(*n);
}

void PayloadRegistry::register_inner(const PayloadType& type, const std::string& name) {
  // Checked before register_with runs, so the serialiser is not handed a second type at a taken
  // index. The message names the newcomer first, then the holder.
  if (auto it = by_index_.find(type.type_index); it != by_index_.end()) {
    die(
        fmt::format("velid: payload types `{}` and `{}` share the serialiser type index {}: the serialiser "
                    "(platform::serial) allocates its type indexes per module, restarting at 0, so two payload "
                    "types whose field trees span two modules can collide and cannot share one payload runtime; "
                    "move both types into the same module, or reorder the derived payload types in one module "
                    "so that their indexes no longer clash",
                    name, it->second, type.type_index));
  }
  // An entry without a register function skips the serialiser but still claims its index below.
  if (type.register_with) {
    if (auto r = type.register_with(xser_, name); !r) {
      die(fmt::format("velid: failed to register payload type `{}`: {}", name, r.error().message));
    }
  }
  by_index_.emplace(type.type_index, name);
}

// Callable only on an rvalue, as it moves the serialiser out and leaves this registry spent.
platform::serial::Registry PayloadRegistry::into_xser() && { return std::move(xser_); }

}  // namespace velid::rpc::contract
