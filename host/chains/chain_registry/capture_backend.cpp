#include "host/chains/chain_registry/capture_backend.h"

#include <limits>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"

namespace tavric_host::chain_registry {

RegistryCaptureBackend::RegistryCaptureBackend(std::shared_ptr<Registry> registry,
                                               std::shared_ptr<chain_spawn::ChainSpawner> spawner)
    : registry_(std::move(registry)), spawner_(std::move(spawner)) {}

std::expected<std::uint64_t, std::string> RegistryCaptureBackend::retarget(StreamId sid,
                                                                           const stream_mgr::SourceSel& target) {
  // The manager refuses wider ids before it calls; a direct caller gets the same words.
  if (target.id > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("source id " + std::to_string(target.id) + " exceeds this platform's 32-bit id space");
  const auto id = static_cast<std::uint32_t>(target.id);
  const chain_spawn::SourceSel sel = target.kind == stream_mgr::SourceSel::Kind::Display
                                         ? chain_spawn::SourceSel::display(id)
                                         : chain_spawn::SourceSel::window(id);
  if (sid.is_primary()) {
    spawner_->chain(0)->set_source(sel);
    return 0;
  }
  if (registry_->get(sid) == nullptr) return std::unexpected("no live chain for sid " + sid.display());
  const auto chain = spawner_->chain(sid.value());
  chain->set_source(sel);
  return chain->generation();
}

std::vector<stream_mgr::CatalogEntry> MacCatalog::catalog() const {
  std::vector<stream_mgr::CatalogEntry> entries;
  for (auto& source : capture_mac::display::enumerate_sources()) {
    const stream_mgr::SourceSel sel =
        source.kind == "display" ? stream_mgr::SourceSel::display(source.id) : stream_mgr::SourceSel::window(source.id);
    entries.push_back({sel, std::move(source.label), std::move(source.sub), source.w, source.h, std::nullopt});
  }
  return entries;
}

std::optional<stream_mgr::CatalogSnapshot> MacCatalog::snapshot() const {
  stream_mgr::CatalogSnapshot snap;
  snap.entries = catalog();
  if (const auto current = chains_->current_source()) {
    snap.primary = current->kind == chain_spawn::SourceSel::Kind::Display ? stream_mgr::SourceSel::display(current->id)
                                                                          : stream_mgr::SourceSel::window(current->id);
  }
  return snap;
}

std::shared_ptr<stream_mgr::CatalogProvider> platform_catalog(
    std::shared_ptr<capture_mac::chain::ChainRegistry> chains) {
  return std::make_shared<MacCatalog>(std::move(chains));
}

}  // namespace tavric_host::chain_registry
