// The catalog the actor enumerates in production: the capture service's
// displays and windows, as the platform lists them.
#pragma once

#include "host/viewer_control/catalog_adapter/catalog.h"

namespace tavric_host::host_control_facade {

class DisplayCatalog final : public catalog_adapter::CatalogProvider {
 public:
  catalog_adapter::ProviderSnapshot snapshot() override;
};

}  // namespace tavric_host::host_control_facade
