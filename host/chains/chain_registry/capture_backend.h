// The stream manager's capture backend over the reference mode's chains: a
// retarget switches the stream's capture chain to the new source. An extra
// stream switches only while the chain registry holds a live chain for it
// (one torn down is refused, and no chain is made for it); the primary always
// switches and answers generation 0, as its row's chain generation stays 0.
//
//   auto backend = std::make_shared<chain_registry::RegistryCaptureBackend>(registry, spawner);
//   stream_mgr::StreamManager streams(chains, routes, backend);
//
// `MacCatalog` offers the screen's capturable sources (displays first, then
// the windows worth offering) and the current source of the primary chain
// of the capture chains it is given (the reference capture's);
// `platform_catalog` makes one for the host's catalog at the reference mode's
// start.
//
//   stream_mgr::SourceCatalog catalog;
//   chain_registry::catalog.install(platform_catalog(capture->chains()));
//   auto offered = catalog.current_snapshot();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/chains/chain_registry/registry.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::chain_registry {

class RegistryCaptureBackend final : public stream_mgr::CaptureBackend {
 public:
  RegistryCaptureBackend(std::shared_ptr<Registry> registry, std::shared_ptr<chain_spawn::ChainSpawner> spawner);

  // The switched chain's source generation; "no live chain for sid {}" for
  // an extra stream the registry holds no chain for.
  std::expected<std::uint64_t, std::string> retarget(StreamId sid, const stream_mgr::SourceSel& target) override;

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<chain_spawn::ChainSpawner> spawner_;
};

class MacCatalog final : public stream_mgr::CatalogProvider {
 public:
  explicit MacCatalog(std::shared_ptr<capture_mac::chain::ChainRegistry> chains) : chains_(std::move(chains)) {}
  // In enumeration order: a display as `Display(id)`, any other kind as `Window(id)`.
  std::vector<stream_mgr::CatalogEntry> catalog() const override;
  // Always a snapshot: the catalog, and the primary's source (`Display(0)` while it has none).
  std::optional<stream_mgr::CatalogSnapshot> snapshot() const override;

 private:
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_;
};

// The platform's catalog over `chains`, for the host's `SourceCatalog` at the
// reference mode's start.
std::shared_ptr<stream_mgr::CatalogProvider> platform_catalog(
    std::shared_ptr<capture_mac::chain::ChainRegistry> chains);

}  // namespace tavric_host::chain_registry
