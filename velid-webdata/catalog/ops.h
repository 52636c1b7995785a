// The operations a set offers and the names clients call them by: the
// built-in ones (record validation, delete preview, key change), the file
// operations of a set that stores files, and the set's own bindings under
// names made unique across the whole service (a custom function named like
// the built-in action Validate is offered as Validate_custom).
//
//   for (const ops::Op& op : ops::declared(catalog, *catalog.set("Items"))) ...
//   // Validate (collection), Validate (entity), DeletePreview, changeKey, then the bindings
//
// Computed on demand from the resolved catalog; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/service_catalog.h"

namespace velid_webdata_catalog::ops {

using binding::OperationBinding;
using entity_set::EntitySet;
using velid_webdata_ir::operation::OperationType;

enum class FileOp : std::uint8_t {
  SaveFile,
  RenameFile,
  RemoveFile,
  RemoveFileVersion,
  ListFiles,
  ListFileVersions,
  GetFileVersion,
  HasFileVersion,
};
// "saveFile", "renameFile", ...
std::string_view name(FileOp op);

// A parameter's or a result's type.
struct Ty {
  enum class Kind : std::uint8_t { Shape, Primitive, Entity, Entities, Named };
  Kind kind = Kind::Primitive;
  OperationType shape;  // Shape
  std::string name;     // Primitive: "Edm.String"; Named: the result type's name

  static Ty of(Kind k) { return {k, {}, {}}; }
  static Ty primitive(std::string_view edm) { return {Kind::Primitive, {}, std::string(edm)}; }
  static Ty named(std::string_view n) { return {Kind::Named, {}, std::string(n)}; }
  static Ty of_shape(OperationType t) { return {Kind::Shape, std::move(t), {}}; }
};

struct OpParam {
  std::string name;
  Ty ty;
  bool optional = false;
};

struct OpKind {
  enum class Kind : std::uint8_t { Validate, ChangeKey, DeletePreview, Binding, File };
  Kind kind = Kind::Validate;
  std::size_t binding = 0;         // Binding: the index in the set's `bindings`
  FileOp file = FileOp::SaveFile;  // File
};

struct Op {
  std::string name;
  std::vector<OpParam> params;
  OpKind kind;
  std::optional<Ty> ret;     // none: no result
  bool qualified = false;    // called with the engine's namespace
  bool entity = false;       // bound to one entity rather than to the collection
  bool function = false;     // GET rather than POST
  bool set_listing = false;  // lists the set's own entities, without parameters
};

// Whether an operation is bound to one entity or to the collection.
enum class Bound : std::uint8_t { Collection, Entity };

// A binding's parameters, flags and result.
struct BindingShape {
  std::vector<OpParam> params;
  bool entity = false;
  bool function = false;
  bool set_listing = false;
  std::optional<Ty> ret;
};

BindingShape binding_shape(const OperationBinding& binding);
// The set's bindings as operations, under their final names; a binding whose
// name is not an identifier is left out.
std::vector<Op> named_bindings(const std::vector<EntitySet>& sets, const EntitySet& set);
// Every operation of the set: the built-in ones (for a keyed set), then its bindings.
std::vector<Op> declared(const service_catalog::ServiceCatalog& catalog, const EntitySet& set);
// A letter or "_", then letters, digits or "_" (Unicode letters and digits included).
bool is_identifier(std::string_view name);

}  // namespace velid_webdata_catalog::ops
