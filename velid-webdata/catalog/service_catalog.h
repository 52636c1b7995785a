// The sets a service exposes, looked up by exact name. Lookups never fail:
// they answer null when nothing matches.
#pragma once

#include <string_view>
#include <vector>

#include "velid-webdata/catalog/entity_set.h"

namespace velid_webdata_catalog::service_catalog {

using entity_set::EntitySet;
using entity_set::Navigation;

class ServiceCatalog {
 public:
  void add(EntitySet set) { sets_.push_back(std::move(set)); }
  const EntitySet* set(std::string_view name) const;
  // The set a navigation leads to.
  const EntitySet* target(const Navigation& navigation) const { return set(navigation.target); }
  const std::vector<EntitySet>& sets() const { return sets_; }

 private:
  std::vector<EntitySet> sets_;
};

}  // namespace velid_webdata_catalog::service_catalog
