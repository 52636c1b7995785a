#include "host/viewer_control/webdata/catalog_rows.h"

namespace tavric_host::webdata {

std::string_view name(SourceKind k) {
  switch (k) {
    case SourceKind::Display: return "display";
    case SourceKind::Window: return "window";
    case SourceKind::Unknown: return "unknown";
  }
  return "unknown";
}

std::vector<CatalogRow> from_provider_snapshot(const catalog_adapter::ProviderSnapshot& snapshot) {
  std::vector<CatalogRow> rows;
  rows.reserve(snapshot.sources.size());
  for (const auto& s : snapshot.sources) {
    const bool window = s.sel.kind == catalog_adapter::SourceSel::Kind::Window;
    rows.push_back(CatalogRow{window ? "window" : "display", s.sel.id,
                              window ? SourceKind::Window : SourceKind::Display, window, s.primary, s.secondary,
                              s.width, s.height});
  }
  return rows;
}

CacheHandle new_cache(platform::runtime::Instant now) {
  return std::make_shared<platform::runtime::PoisonMutex<CatalogCache>>(CatalogCache::make(now));
}

}  // namespace tavric_host::webdata
