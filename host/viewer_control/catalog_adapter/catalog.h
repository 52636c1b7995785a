// The catalog port in production: the platform's list of capturable sources,
// taken on a blocking worker so the actor never waits on enumeration, and
// translated into the actor's catalog snapshot.
//
//   auto catalog = std::make_shared<ProductionCatalog>(provider);   // enumerate runs inside the runtime
//   ports.catalog = catalog;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-control/ports/dispatch/ports.h"

namespace tavric_host::catalog_adapter {

namespace hc = tavric_host_control;
namespace pd = hc::ports::dispatch;
using hc::model::stream::SourceSel;

// One capturable source as the platform lists it.
struct ProviderSource {
  SourceSel sel;
  std::string primary;    // a display's or an application's name
  std::string secondary;  // a resolution or a window's title; may be empty
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ProviderSnapshot {
  std::optional<SourceSel> current;  // the primary's source
  std::vector<ProviderSource> sources;
};

// The platform's catalog (the capture service's source list in production).
class CatalogProvider {
 public:
  virtual ~CatalogProvider() = default;
  // Infallible: an empty list when the platform offers nothing. May block.
  virtual ProviderSnapshot snapshot() = 0;
};

// "primary — secondary", or the primary line alone; "Display 3" / "Window 7"
// for a selection not in the list.
std::string primary_label(SourceSel sel, const std::vector<ProviderSource>& sources);

// Displays and windows each keep the provider's order.
hc::effect::CatalogSnapshot map_snapshot(const ProviderSnapshot& snapshot);

class ProductionCatalog final : public pd::CatalogPort {
 public:
  explicit ProductionCatalog(std::shared_ptr<CatalogProvider> provider) : provider_(std::move(provider)) {}

  // A task stopped before or during the snapshot closes unanswered: the
  // actor's supervisor sees it lost.
  pd::TaskHandle<pd::CatalogOutcome> enumerate() override;

 private:
  std::shared_ptr<CatalogProvider> provider_;
};

}  // namespace tavric_host::catalog_adapter
