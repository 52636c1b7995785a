// The shape of one entity set the service exposes: its properties with their
// Edm types, its key, and its navigations to other sets. Sets are plain
// values the host builds and adds to a `ServiceCatalog`; every lookup here is
// a linear search by exact (byte-for-byte) name, first match wins.
//
//   EntitySet items = EntitySet::make("Items", BackendId{"virtual"});
//   items.properties = {Property::required("Code", EdmType::string())};
//   items.key = {"Code"};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/catalog/edm.h"
#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/catalog/refusal.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_catalog::entity_set {

using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::source::BackendId;

inline constexpr std::uint32_t kUnresolved = 4294967295U;

using edm::EdmType;

struct Property {
  std::optional<std::string> label;
  SharedStr name;
  bool nullable = true;
  EdmType ty;

  static Property make(SharedStr name, EdmType ty) { return {std::nullopt, std::move(name), true, ty}; }
  static Property required(SharedStr name, EdmType ty) { return {std::nullopt, std::move(name), false, ty}; }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A many-to-many navigation's way through a link table.
struct LinkVia {
  Pairs pairs_in;   // parent to link table
  Pairs pairs_out;  // link table to target
  std::string table;
  std::uint32_t table_slot = kUnresolved;
};

struct Navigation {
  SharedStr name;
  std::string target;  // the target set's name
  Pairs pairs;         // (parent property, child property)
  std::uint32_t target_slot = kUnresolved;
  bool many = true;  // collection-valued; false: single-valued
  std::optional<LinkVia> link;
};

struct UnionMember {
  std::string name;
  std::uint32_t slot = kUnresolved;
};

// A set that reads as the union of other sets; it is read-only.
struct UnionSpec {
  std::vector<UnionMember> members;
};

struct EtagSource {
  enum class Kind : std::uint8_t { Columns, Stored, StoredWith };
  Kind kind = Kind::Columns;
  std::vector<std::string> columns;  // Columns
  std::string text;                  // StoredWith
  bool is_stored() const { return kind != Kind::Columns; }
};

struct EntitySet {
  SharedStr name;
  BackendId backend;
  std::vector<Property> properties;
  std::vector<std::string> key;  // key property names, in key order
  std::vector<Navigation> navigations;
  std::vector<facts::Hierarchy> hierarchies;  // in declaration order
  std::optional<EtagSource> etag;
  facts::SetCollations collations;
  facts::SetWrites writes;
  facts::SetReads reads;
  std::optional<UnionSpec> union_of;
  std::optional<std::string> read_only;  // why every write is refused
  std::vector<std::pair<refusal::WriteKind, std::string>> refusals;
  std::vector<binding::OperationBinding> bindings;          // offered as the set's operations
  std::vector<binding::OperationBinding> default_bindings;  // applied to plain requests of their kind
  std::optional<facts::FileSourceSpec> file_source;         // present when the set stores files
  std::uint32_t slot = kUnresolved;                         // index in the resolved catalog
  bool hidden = false;                                      // not addressable by a resource path

  static EntitySet make(SharedStr name, BackendId backend);
  // The slot; asking a set outside a resolved catalog is a fatal assertion.
  std::uint32_t id() const;
  velid_webdata_ir::source::SourceRef source_ref() const { return {name, backend}; }
  const Property* prop(std::string_view name) const;
  const Navigation* nav(std::string_view name) const;
  bool is_key(std::string_view name) const;
  // The collation of a String property: the declared one, else `fallback`;
  // none for another type or no such property.
  std::optional<velid_webdata_ir::collation::Collation> text_collation(
      std::string_view property, const velid_webdata_ir::collation::Collation& fallback) const;
  // "$etag" for a stored ETag, the declared columns otherwise; none without an ETag.
  std::optional<std::vector<std::string>> token_columns() const;
  // The key properties, in key order; a key name that is no property is skipped.
  std::vector<const Property*> key_properties() const;
  // The property's label; none for a missing property or one without.
  std::optional<std::string> label(std::string_view property) const;
  // A declared property of that name, else for "$etag" of a stored ETag a
  // nullable String property "$etag"; none otherwise.
  std::optional<Property> token_property(std::string_view name) const;

  // The first default binding of that kind (a custom one only with the same action flag).
  const binding::OperationBinding* default_binding(binding::BindingKind kind) const;

  // Why every write is refused: the union text for a union set, else `read_only`.
  std::optional<std::string> read_only_reason() const;
  // The read-only reason, else the first refusal message of that kind.
  std::optional<std::string> write_refusal(refusal::WriteKind kind) const;
  // The `Invalid` refusal of `write_refusal`, or none.
  std::optional<refusal::Refusal> check_write(refusal::WriteKind kind) const;
  // The first refusal message of that kind, whatever the read-only reason.
  std::optional<std::string> refuses(refusal::WriteKind kind) const;
  // Get, then for one entity Patch and Put (updates taken) and Delete
  // (deletes taken), for a collection Post (inserts taken).
  std::vector<refusal::Method> allowed_methods(bool keyed) const;
  // The `NotAllowed` refusal naming `allowed_methods(keyed)` and the reason.
  refusal::Refusal refused(std::string reason, bool keyed) const;
  // With an ETag, whether updates or deletes are taken (and so need If-Match).
  bool requires_if_match() const;
};

}  // namespace velid_webdata_catalog::entity_set
