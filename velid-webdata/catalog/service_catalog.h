// The sets a service exposes and the security declarations kept per set.
// A catalog is built unresolved (sets added by name, cross references held as
// names); `resolve` checks the declarations, numbers the sets and turns every
// name reference into a slot. Only a resolved catalog is read by slot; lookups
// by name work on both and never fail (they answer null or an empty list).
//
//   auto c = ServiceCatalog{}.with(orders).with(customers).resolve();
//   if (!c) log(c.error().to_string());  // "`Orders`: the navigation `Customer` targets ..."
//   const EntitySet& s = c->get(0);
//
// Immutable once resolved: any number of threads read it without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/catalog_error.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_catalog::service_catalog {

namespace policy = velid_webdata_rewrite::policy;
using catalog_error::CatalogError;
using entity_set::EntitySet;
using entity_set::Navigation;
using entity_set::UnionMember;
using velid_webdata_ir::collation::Collation;
using velid_webdata_ir::source::ColumnDecl;
using velid_webdata_ir::source::SourceRef;

template <typename T>
using PerSet = std::vector<std::pair<std::string, T>>;

class ServiceCatalog final : public velid_webdata_ir::source::SchemaCatalog, public policy::PolicyCatalog {
 public:
  // Replaces a same-named set, appends `set` at the end, and leaves the catalog unresolved.
  ServiceCatalog with(EntitySet set) &&;
  void add(EntitySet set);
  ServiceCatalog with_collation(Collation collation) &&;
  // Declarations per set name, for the policy view.
  ServiceCatalog with_policy(std::string set, policy::EntityPolicy p) &&;
  ServiceCatalog with_viewable(std::string set, std::vector<policy::Viewable> v) &&;
  ServiceCatalog with_read_gates(std::string set, std::vector<policy::ReadGate> g) &&;
  ServiceCatalog with_derived(std::string set, std::vector<policy::DerivedRead> d) &&;
  // The first failing declaration in list order, or the resolved catalog.
  std::expected<ServiceCatalog, CatalogError> resolve() &&;

  bool resolved() const { return resolved_; }
  const std::optional<Collation>& collation() const { return collation_; }
  const std::vector<EntitySet>& sets() const { return sets_; }

  // By name.
  const EntitySet* set(std::string_view name) const;
  const EntitySet* by_source(const SourceRef& source) const;
  // None when none is declared or the declared policy is fully open.
  const policy::EntityPolicy* policy_of(std::string_view set) const;
  std::vector<policy::Viewable> viewable_of(std::string_view set) const;
  std::vector<policy::ReadGate> read_gates_of(std::string_view set) const;
  std::vector<policy::DerivedRead> derived_of(std::string_view set) const;
  // One column per property in property order, text columns with their collation
  // when the catalog has one.
  std::vector<ColumnDecl> columns(const EntitySet& set) const;

  // By slot: a fatal assertion before `resolve`, or for a slot outside the list.
  const EntitySet& get(std::uint32_t slot) const;
  const EntitySet& target(const Navigation& navigation) const;
  const EntitySet& link_table(const entity_set::LinkVia& link) const;
  const EntitySet& member(const UnionMember& member) const;

  // SchemaCatalog: the columns (then "$etag" for a stored ETag) and the key.
  std::optional<velid_webdata_ir::source::SourceInfo> source(const SourceRef& source) const override;
  // PolicyCatalog.
  const policy::EntityPolicy* policy(const SourceRef& source) const override;
  std::vector<policy::Viewable> viewable(const SourceRef& source) const override;
  std::vector<policy::ReadGate> read_gates(const SourceRef& source) const override;
  std::vector<policy::DerivedRead> derived(const SourceRef& source) const override;

 private:
  std::optional<Collation> collation_;
  std::vector<EntitySet> sets_;
  PerSet<policy::EntityPolicy> policies_;
  PerSet<std::vector<policy::Viewable>> viewable_;
  PerSet<std::vector<policy::ReadGate>> read_gates_;
  PerSet<std::vector<policy::DerivedRead>> derived_;
  bool resolved_ = false;
};

}  // namespace velid_webdata_catalog::service_catalog
