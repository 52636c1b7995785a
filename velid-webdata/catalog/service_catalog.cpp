/*
 * Holds the sets of a service and their security declarations, and links the sets to each other.
 * Sets are added by name; `resolve` then checks operation declarations, gives each set its list
 * position as slot and writes the matching slots into navigations, link tables and union members.
 * Slot reads all pass through `get`, which stops the program if that step has not run. Reads by
 * source first find the set through `by_source` and then reuse the lookups by name, so policies
 * stay keyed by set name alone.
 */
#include "velid-webdata/catalog/service_catalog.h"

#include <algorithm>

#include "platform/runtime/panic.h"

namespace velid_webdata_catalog::service_catalog {

namespace ir = velid_webdata_ir;
using entity_set::EdmType;

namespace {

constexpr std::string_view kBySlotEarly = "the catalog is read by slot before ServiceCatalog::resolve";

// Linear search that returns a pointer into the list, or null. `put` keeps one entry per name, so
// the first match is the only one.
template <typename T>
const T* find_in(const PerSet<T>& list, std::string_view set) {
  for (const auto& [name, value] : list) {
    if (name == set) return &value;
  }
  return nullptr;
}

// A second declaration for the same set replaces the first in place; the two are not merged.
template <typename T>
void put(PerSet<T>& list, std::string set, T value) {
  for (auto& [name, existing] : list) {
    if (name == set) {
      existing = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(set), std::move(value));
}

// The index found here becomes the slot, so it is valid only while the list keeps its order.
std::optional<std::uint32_t> slot_of(const std::vector<EntitySet>& sets, std::string_view name) {
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name.view() == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// Keyset ordering, navigations and union members of one set, in that order.
std::expected<void, CatalogError> resolve_set(EntitySet& set, const std::vector<EntitySet>& all) {
  const std::string name = set.name.str();
  // A keyset property must exist, be Int64 and not be nullable. The checks run in that order,
  // because the later two read the property found by the first.
  if (const auto& keyset = set.reads.keyset) {
    const entity_set::Property* p = set.prop(*keyset);
    if (p == nullptr) return std::unexpected(CatalogError::keyset_not_property(name, *keyset));
    if (p->ty.kind != EdmType::Kind::Int64) {
      return std::unexpected(CatalogError::keyset_not_int64(name, *keyset, p->ty.debug_name()));
    }
    if (p->nullable) return std::unexpected(CatalogError::keyset_nullable(name, *keyset));
  }
  // References are matched by exact name. With the sets Orders and Customers in that order, a
  // navigation targeting Customers gets target_slot 1. A set may refer to itself or to one later
  // in the list, since the whole list is searched.
  for (Navigation& nav : set.navigations) {
    const auto target = slot_of(all, nav.target);
    if (!target) return std::unexpected(CatalogError::missing_target(name, nav.name.str(), nav.target));
    nav.target_slot = *target;
    if (nav.link) {
      const auto table = slot_of(all, nav.link->table);
      if (!table) return std::unexpected(CatalogError::missing_link_table(name, nav.name.str(), nav.link->table));
      nav.link->table_slot = *table;
    }
  }
  if (set.union_of) {
    for (UnionMember& m : set.union_of->members) {
      const auto slot = slot_of(all, m.name);
      if (!slot) return std::unexpected(CatalogError::missing_union_member(name, m.name));
      m.slot = *slot;
    }
  }
  return {};
}

// Each declared parameter in order, then a supplied result shape: the first
// declaration that does not hold names its set and operation.
std::expected<void, CatalogError> check_operations(const std::vector<EntitySet>& sets) {
  for (const EntitySet& set : sets) {
    for (const auto& b : set.bindings) {
      if (!b.declaration) continue;
      const auto fail = [&](std::string detail) {
        return std::unexpected(CatalogError::operation(set.name.str(), b.name.str(), std::move(detail)));
      };
      for (const auto& p : b.declaration->params) {
        if (auto bad = binding::validate_parameter(p)) return fail(std::move(*bad));
      }
      // Only a result of kind Typed carries a type that needs checking here; other kinds of result
      // pass.
      if (b.declaration->returns.kind == binding::DeclaredReturn::Kind::Typed) {
        if (auto bad = binding::validate_supplied(b.declaration->returns.ty)) return fail(std::move(*bad));
      }
    }
  }
  return {};
}

}  // namespace

ServiceCatalog ServiceCatalog::with(EntitySet set) && {
  add(std::move(set));
  return std::move(*this);
}

// Replacing moves the set to the end: adding B to A, B, C gives A, C, B. Positions shift, so slots
// written earlier no longer hold and the catalog must be resolved again.
void ServiceCatalog::add(EntitySet set) {
  std::erase_if(sets_, [&](const EntitySet& s) { return s.name == set.name; });
  sets_.push_back(std::move(set));
  resolved_ = false;
}

ServiceCatalog ServiceCatalog::with_collation(Collation collation) && {
  collation_ = std::move(collation);
  return std::move(*this);
}

// The name is not checked against the sets, so a policy may be declared before its set is added.
// No slot depends on it, so the resolved state stays as it is. The three methods below work alike.
ServiceCatalog ServiceCatalog::with_policy(std::string set, policy::EntityPolicy p) && {
  put(policies_, std::move(set), std::move(p));
  return std::move(*this);
}

ServiceCatalog ServiceCatalog::with_viewable(std::string set, std::vector<policy::Viewable> v) && {
  put(viewable_, std::move(set), std::move(v));
  return std::move(*this);
}

ServiceCatalog ServiceCatalog::with_read_gates(std::string set, std::vector<policy::ReadGate> g) && {
  put(read_gates_, std::move(set), std::move(g));
  return std::move(*this);
}

ServiceCatalog ServiceCatalog::with_derived(std::string set, std::vector<policy::DerivedRead> d) && {
  put(derived_, std::move(set), std::move(d));
  return std::move(*this);
}

std::expected<ServiceCatalog, CatalogError> ServiceCatalog::resolve() && {
  // Operation declarations are checked on every call, resolved or not.
  if (auto ok = check_operations(sets_); !ok) return std::unexpected(std::move(ok.error()));
  // With the slots already in place there is nothing more to link.
  if (resolved_) return std::move(*this);
  // The links are written into a copy, so a failure halfway leaves `sets_` without partly updated
  // slots.
  std::vector<EntitySet> copy = sets_;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    copy[i].slot = static_cast<std::uint32_t>(i);
    // `copy` is passed both as the list and as the owner of the set being changed. This works
    // because the search reads only names, and linking changes only slots.
    if (auto ok = resolve_set(copy[i], copy); !ok) return std::unexpected(std::move(ok.error()));
  }
  sets_ = std::move(copy);
  resolved_ = true;
  return std::move(*this);
}

// The pointer leads into `sets_`, so a later `add` may invalidate it.
const EntitySet* ServiceCatalog::set(std::string_view name) const {
  for (const EntitySet& s : sets_) {
    if (s.name.view() == name) return &s;
  }
  return nullptr;
}

// Name and backend must both match. A set of the same name on another backend is not found, and
// the source views below then answer null, nothing or an empty list.
const EntitySet* ServiceCatalog::by_source(const SourceRef& source) const {
  for (const EntitySet& s : sets_) {
    if (s.name == source.name && s.backend == source.backend) return &s;
  }
  return nullptr;
}

const policy::EntityPolicy* ServiceCatalog::policy_of(std::string_view set) const {
  const policy::EntityPolicy* p = find_in(policies_, set);
  return p != nullptr && !p->is_open() ? p : nullptr;
}

std::vector<policy::Viewable> ServiceCatalog::viewable_of(std::string_view set) const {
  const auto* v = find_in(viewable_, set);
  return v != nullptr ? *v : std::vector<policy::Viewable>{};
}

std::vector<policy::ReadGate> ServiceCatalog::read_gates_of(std::string_view set) const {
  const auto* g = find_in(read_gates_, set);
  return g != nullptr ? *g : std::vector<policy::ReadGate>{};
}

std::vector<policy::DerivedRead> ServiceCatalog::derived_of(std::string_view set) const {
  const auto* d = find_in(derived_, set);
  return d != nullptr ? *d : std::vector<policy::DerivedRead>{};
}

std::vector<ColumnDecl> ServiceCatalog::columns(const EntitySet& set) const {
  std::vector<ColumnDecl> out;
  // The extra place is for the "$etag" column that `source` may append.
  out.reserve(set.properties.size() + 1);
  for (const entity_set::Property& p : set.properties) {
    ColumnDecl d =
        p.nullable ? ColumnDecl::make(p.name, p.ty.column_type()) : ColumnDecl::required(p.name, p.ty.column_type());
    if (collation_) d.collation = set.text_collation(p.name.view(), *collation_);
    out.push_back(std::move(d));
  }
  return out;
}

// Slots are list positions, so with three sets 0 to 2 are valid. The resolved check comes first
// because slot fields hold no assigned position before `resolve`.
const EntitySet& ServiceCatalog::get(std::uint32_t slot) const {
  if (!resolved_) platform::runtime::panic(kBySlotEarly);
  if (slot >= sets_.size()) {
    platform::runtime::panic("the catalog has no set at slot " + std::to_string(slot));
  }
  return sets_[slot];
}

// The slot has meaning only in the catalog whose `resolve` wrote it. A navigation taken from
// another catalog could pass the range check and yield the wrong set.
const EntitySet& ServiceCatalog::target(const Navigation& navigation) const { return get(navigation.target_slot); }

const EntitySet& ServiceCatalog::link_table(const entity_set::LinkVia& link) const { return get(link.table_slot); }

const EntitySet& ServiceCatalog::member(const UnionMember& member) const { return get(member.slot); }

std::optional<ir::source::SourceInfo> ServiceCatalog::source(const SourceRef& source) const {
  const EntitySet* s = by_source(source);
  if (s == nullptr) return std::nullopt;
  ir::source::SourceInfo info;
  info.columns = columns(*s);
  // The ETag column comes after the property columns, so their positions match the property order
  // with or without it. An ETag that is not stored adds no column.
  if (s->etag && s->etag->is_stored()) {
    info.columns.push_back(ColumnDecl::make("$etag", ir::types::Type::of(ir::types::ScalarType::Kind::String)));
  }
  info.keys.reserve(s->key.size());
  for (const std::string& k : s->key) info.keys.emplace_back(k);
  return info;
}

// Finds the set first, so a policy declared under a name that has no set, or whose set is on
// another backend, is not returned here, although `policy_of` would find it.
const policy::EntityPolicy* ServiceCatalog::policy(const SourceRef& source) const {
  const EntitySet* s = by_source(source);
  return s != nullptr ? policy_of(s->name.view()) : nullptr;
}

std::vector<policy::Viewable> ServiceCatalog::viewable(const SourceRef& source) const {
  const EntitySet* s = by_source(source);
  return s != nullptr ? viewable_of(s->name.view()) : std::vector<policy::Viewable>{};
}

std::vector<policy::ReadGate> ServiceCatalog::read_gates(const SourceRef& source) const {
  const EntitySet* s = by_source(source);
  return s != nullptr ? read_gates_of(s->name.view()) : std::vector<policy::ReadGate>{};
}

std::vector<policy::DerivedRead> ServiceCatalog::derived(const SourceRef& source) const {
  const EntitySet* s = by_source(source);
  return s != nullptr ? derived_of(s->name.view()) : std::vector<policy::DerivedRead>{};
}

}  // namespace velid_webdata_catalog::service_catalog
