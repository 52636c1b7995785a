// The capturable sources as rows of the "CaptureSources" entity set, and the
// cache of them that reads share: refreshed on demand, fresh for 5 seconds.
//
//   CacheHandle cache = new_cache(now);                 // stale at once
//   cache->lock()->value().update(from_provider_snapshot(snapshot), now);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/catalog_adapter/catalog.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/poison_mutex.h"

namespace tavric_host::webdata {

enum class SourceKind : std::uint8_t { Display, Window, Unknown };
// "display", "window", "unknown".
std::string_view name(SourceKind k);

// One capturable source; `id` is the 32-bit display or window number widened.
struct CatalogRow {
  std::string kind;  // "display" or "window"
  std::uint64_t id = 0;
  SourceKind source_kind = SourceKind::Unknown;
  bool can_resize = false;
  std::string label;
  std::string subtitle;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CatalogRow&, const CatalogRow&) = default;
};

// Every entry in order; the platform's entries carry no native attributes, so
// `can_resize` is true exactly for windows and `source_kind` follows the kind.
std::vector<CatalogRow> from_provider_snapshot(const catalog_adapter::ProviderSnapshot& snapshot);

inline constexpr std::chrono::seconds kFreshFor{5};

struct CatalogCache {
  std::vector<CatalogRow> rows;
  platform::runtime::Instant refreshed_at;

  // No rows, refreshed 5 s before `now`: stale at once.
  static CatalogCache make(platform::runtime::Instant now) { return {{}, now - kFreshFor}; }
  void update(std::vector<CatalogRow> r, platform::runtime::Instant now) {
    rows = std::move(r);
    refreshed_at = now;
  }
  // More than 4 whole seconds since the refresh.
  bool stale(platform::runtime::Instant now) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now - refreshed_at).count() > 4;
  }
};

using CacheHandle = std::shared_ptr<platform::runtime::PoisonMutex<CatalogCache>>;
CacheHandle new_cache(platform::runtime::Instant now);

}  // namespace tavric_host::webdata
