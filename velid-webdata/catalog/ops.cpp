/*
 * Works out which operations an entity set offers, as a list of Op records. declared puts the
 * built-in operations of a keyed set first, then its file operations, then what named_bindings
 * returns. binding_shape derives a binding's parameters and result from its declaration, or from
 * its kind if it has none. final_names settles names over the visible sets together, so one set's
 * names can depend on another's bindings, and it runs again on each call of named_bindings.
 */
#include "velid-webdata/catalog/ops.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "velid-webdata/ir/utf8.h"

namespace velid_webdata_catalog::ops {

namespace {

using binding::BindingKind;
using binding::DeclaredReturn;
using binding::DeclaredType;
using BK = BindingKind::Kind;

constexpr const char* kUntyped = "Edm.Untyped";

OpParam param(std::string name, Ty ty, bool optional) { return {std::move(name), std::move(ty), optional}; }

// The three flags are positional and easy to swap: qualified, entity, function. set_listing and
// kind.file keep their defaults unless the caller sets them afterwards, as file_ops does.
Op builtin(std::string name, OpKind::Kind kind, std::vector<OpParam> params, std::optional<Ty> ret, bool qualified,
           bool entity, bool function) {
  Op op;
  op.name = std::move(name);
  op.kind.kind = kind;
  op.params = std::move(params);
  op.ret = std::move(ret);
  op.qualified = qualified;
  op.entity = entity;
  op.function = function;
  return op;
}

std::optional<Ty> returned(const DeclaredReturn& r) {
  switch (r.kind) {
    case DeclaredReturn::Kind::Nothing: return std::nullopt;
    case DeclaredReturn::Kind::Entity: return Ty::of(Ty::Kind::Entity);
    case DeclaredReturn::Kind::Entities: return Ty::of(Ty::Kind::Entities);
    case DeclaredReturn::Kind::Scalar: return Ty::primitive(r.scalar.name());
    case DeclaredReturn::Kind::Typed: return Ty::of_shape(r.ty);
  }
  return std::nullopt;
}

// A key change writes the key properties, so a single computed or immutable one rules it out, as
// does a read-only set or one that refuses updates.
bool offers_change_key(const EntitySet& set) {
  for (const auto& k : set.key) {
    if (set.writes.is_computed(k) || set.writes.is_immutable(k)) return false;
  }
  return !set.read_only_reason() && !set.refuses(refusal::WriteKind::Update);
}

// Precondition: set.file_source holds a value, which declared tests before calling. The operations
// are bound to the collection, and apart from listFiles they take the file as a parameter.
void file_ops(const EntitySet& set, std::vector<Op>& out) {
  const facts::FileSourceSpec& files = *set.file_source;
  const auto file = [] { return param("File", Ty::of(Ty::Kind::Entity), false); };
  const auto version = [] { return param("Version", Ty::primitive("Edm.DateTimeOffset"), false); };
  const auto add = [&](FileOp f, std::vector<OpParam> params, std::optional<Ty> ret) {
    // These four are offered as functions, the rest as actions. The starting table in final_names
    // holds the same flag for each name, and the two must agree.
    const bool function = f == FileOp::ListFiles || f == FileOp::ListFileVersions || f == FileOp::GetFileVersion ||
                          f == FileOp::HasFileVersion;
    Op op =
        builtin(std::string(name(f)), OpKind::Kind::File, std::move(params), std::move(ret), false, false, function);
    op.kind.file = f;
    op.set_listing = f == FileOp::ListFiles;
    out.push_back(std::move(op));
  };
  const Ty entity = Ty::of(Ty::Kind::Entity);
  add(FileOp::SaveFile, {file()}, entity);
  std::vector<OpParam> rename = {file(), param("NewName", Ty::primitive("Edm.String"), false)};
  if (files.type_property) rename.push_back(param("NewType", Ty::primitive("Edm.String"), true));
  if (files.format_property) rename.push_back(param("NewFormat", Ty::primitive("Edm.String"), true));
  add(FileOp::RenameFile, std::move(rename), entity);
  add(FileOp::RemoveFile, {file()}, std::nullopt);
  add(FileOp::RemoveFileVersion, {file(), version()}, std::nullopt);
  if (files.listing) add(FileOp::ListFiles, {}, Ty::of(Ty::Kind::Entities));
  add(FileOp::ListFileVersions, {file()}, Ty::of(Ty::Kind::Entities));
  add(FileOp::GetFileVersion, {file(), version()}, entity);
  add(FileOp::HasFileVersion, {file(), version()}, Ty::primitive("Edm.Boolean"));
}

// Without a key no single entity can be addressed, so a keyless set keeps only its Fetch bindings.
bool qualifies(const EntitySet& set, const OperationBinding& b) { return !set.key.empty() || b.kind.kind == BK::Fetch; }

using Key = std::pair<std::string, std::size_t>;  // (set name, binding index)

// The final name of every qualifying binding of every visible set.
std::map<Key, std::string> final_names(const std::vector<EntitySet>& sets) {
  // Maps a name to whether it is a function. The built-in names are entered in advance, so an
  // action cannot take a built-in function's name, nor a function a built-in action's.
  std::map<std::string, bool> taken = {
      {"Validate", false},        {"changeKey", false},         {"saveFile", false},      {"renameFile", false},
      {"removeFile", false},      {"removeFileVersion", false}, {"DeletePreview", true},  {"listFiles", true},
      {"listFileVersions", true}, {"getFileVersion", true},     {"hasFileVersion", true},
  };
  std::vector<const EntitySet*> visible;
  for (const auto& s : sets) {
    if (!s.hidden) visible.push_back(&s);
  }
  // Earlier sets get first claim on a name, so sorting by set name keeps the outcome independent
  // of the order in `sets`.
  std::stable_sort(visible.begin(), visible.end(),
                   [](const EntitySet* a, const EntitySet* b) { return a->name.view() < b->name.view(); });
  std::map<Key, std::string> names;
  for (const EntitySet* set : visible) {
    // Within one set a name may serve once on the collection and once on an entity, so the pair is
    // what must be unique.
    std::set<std::pair<std::string, Bound>> mine;
    for (std::size_t i = 0; i < set->bindings.size(); ++i) {
      const OperationBinding& b = set->bindings[i];
      if (!qualifies(*set, b)) continue;
      const BindingShape shape = binding_shape(b);
      const Bound bound = shape.entity ? Bound::Entity : Bound::Collection;
      // Sets can share a name as long as its uses are all functions or all actions. A custom
      // function `Validate` meets the false entry in the table and becomes `Validate_custom`; if
      // that conflicts too, underscores are added until the name is free.
      const auto conflicts = [&](const std::string& n) {
        const auto t = taken.find(n);
        return (t != taken.end() && t->second != shape.function) || mine.contains({n, bound});
      };
      std::string candidate = b.name.str();
      if (conflicts(candidate)) {
        candidate += "_";
        candidate += b.kind.text();
        while (conflicts(candidate)) candidate += '_';
      }
      taken[candidate] = shape.function;
      mine.insert({candidate, bound});
      names[{set->name.str(), i}] = std::move(candidate);
    }
  }
  return names;
}

bool numeric(UChar32 c) {
  const auto t = static_cast<UCharCategory>(u_charType(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// These spellings are repeated in the starting table of final_names and must change together with
// it. The return after the switch covers a value outside the enumerators.
std::string_view name(FileOp op) {
  switch (op) {
    case FileOp::SaveFile: return "saveFile";
    case FileOp::RenameFile: return "renameFile";
    case FileOp::RemoveFile: return "removeFile";
    case FileOp::RemoveFileVersion: return "removeFileVersion";
    case FileOp::ListFiles: return "listFiles";
    case FileOp::ListFileVersions: return "listFileVersions";
    case FileOp::GetFileVersion: return "getFileVersion";
    case FileOp::HasFileVersion: return "hasFileVersion";
  }
  return "saveFile";
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    std::size_t len = 0;
    const auto cp = velid_webdata_ir::utf8::decode(name, i, len);
    // A position that does not decode makes the name invalid, and a zero length is refused too
    // because i would never advance.
    if (!cp || len == 0) return false;
    const auto c = static_cast<UChar32>(*cp);
    const bool letter = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
    const bool ok = first ? (letter || c == '_') : (letter || c == '_' || (c >= '0' && c <= '9') || numeric(c));
    if (!ok) return false;
    first = false;
    i += len;
  }
  return true;
}

// A declaration wins outright: its flags, parameters and result are used, the kind is not
// consulted, and set_listing stays false even for a Fetch.
BindingShape binding_shape(const OperationBinding& binding) {
  BindingShape shape;
  if (binding.declaration) {
    const binding::DeclaredOp& d = *binding.declaration;
    for (const auto& p : d.params) {
      Ty ty = p.ty.kind == DeclaredType::Kind::Edm ? Ty::primitive(p.ty.edm.name()) : Ty::of_shape(p.ty.supplied);
      shape.params.push_back(param(p.name.str(), std::move(ty), p.optional || p.default_value.has_value()));
    }
    shape.entity = d.entity;
    shape.function = d.function;
    shape.ret = returned(d.returns);
    return shape;
  }
  const auto record = [] { return param("Record", Ty::of(Ty::Kind::Entity), false); };
  switch (binding.kind.kind) {
    case BK::Fetch:
      shape.function = true;
      shape.set_listing = true;
      shape.ret = Ty::of(Ty::Kind::Entities);
      break;
    case BK::Add:
      shape.params = {record()};
      shape.ret = Ty::of(Ty::Kind::Entity);
      break;
    case BK::Update:
      shape.params = {record()};
      shape.entity = true;
      shape.ret = Ty::of(Ty::Kind::Entity);
      break;
    case BK::Remove: shape.entity = true; break;
    case BK::Custom:
      // Nothing declares the types here, so both the optional Record and the result are untyped.
      shape.params = {param("Record", Ty::primitive(kUntyped), true)};
      shape.function = !binding.kind.action;
      shape.ret = Ty::primitive(kUntyped);
      break;
  }
  return shape;
}

std::vector<Op> named_bindings(const std::vector<EntitySet>& sets, const EntitySet& set) {
  const std::map<Key, std::string> names = final_names(sets);
  std::vector<Op> out;
  for (std::size_t i = 0; i < set.bindings.size(); ++i) {
    const OperationBinding& b = set.bindings[i];
    if (!qualifies(set, b)) continue;
    const auto recorded = names.find({set.name.str(), i});
    // final_names leaves hidden sets out, so their bindings fall back to their own names here.
    std::string n = recorded != names.end() ? recorded->second : b.name.str();
    // The check comes after naming, so a binding dropped here from a visible set has still claimed
    // its name.
    if (!is_identifier(n)) continue;
    BindingShape shape = binding_shape(b);
    Op op;
    op.name = std::move(n);
    op.kind.kind = OpKind::Kind::Binding;
    // i counts skipped bindings too, so it is an index into set.bindings and not into out.
    op.kind.binding = i;
    op.params = std::move(shape.params);
    op.ret = std::move(shape.ret);
    op.entity = shape.entity;
    op.function = shape.function;
    op.set_listing = shape.set_listing;
    out.push_back(std::move(op));
  }
  return out;
}

std::vector<Op> declared(const service_catalog::ServiceCatalog& catalog, const EntitySet& set) {
  std::vector<Op> out;
  if (!set.key.empty()) {
    const auto validate_params = [] {
      return std::vector<OpParam>{param("Record", Ty::primitive(kUntyped), false),
                                  param("Mode", Ty::primitive("Edm.String"), true)};
    };
    // Validate is offered twice under one name, first on the collection and then on an entity;
    // only the entity flag differs.
    out.push_back(builtin("Validate", OpKind::Kind::Validate, validate_params(), std::nullopt, true, false, false));
    out.push_back(builtin("Validate", OpKind::Kind::Validate, validate_params(), std::nullopt, true, true, false));
    out.push_back(
        builtin("DeletePreview", OpKind::Kind::DeletePreview, {}, Ty::named("DeletePreviewSet"), true, true, true));
    if (offers_change_key(set)) {
      out.push_back(builtin("changeKey", OpKind::Kind::ChangeKey, {param("NewKey", Ty::primitive(kUntyped), false)},
                            Ty::of(Ty::Kind::Entity), false, true, false));
    }
    // This sits inside the keyed branch, so a set without a key offers no file operations even if
    // it has a file_source.
    if (set.file_source) file_ops(set, out);
  }
  for (auto& op : named_bindings(catalog.sets(), set)) out.push_back(std::move(op));
  return out;
}

}  // namespace velid_webdata_catalog::ops
