#include "velid-webdata/catalog/service_catalog.h"

namespace velid_webdata_catalog::service_catalog {

const EntitySet* ServiceCatalog::set(std::string_view name) const {
  for (const EntitySet& s : sets_) {
    if (s.name.view() == name) return &s;
  }
  return nullptr;
}

}  // namespace velid_webdata_catalog::service_catalog
