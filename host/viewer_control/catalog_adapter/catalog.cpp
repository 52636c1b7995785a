/*
 * Turns the platform's source list into the actor's catalog snapshot, and does the listing away
 * from the actor. A request hands a job and its completer to a blocking worker and returns the
 * handle at once; the worker takes the provider's snapshot, maps and labels it, and sends the
 * result.
 */
#include "host/viewer_control/catalog_adapter/catalog.h"

#include <algorithm>
#include <utility>

#include "platform/runtime/blocking_pool.h"

namespace tavric_host::catalog_adapter {

std::string primary_label(SourceSel sel, const std::vector<ProviderSource>& sources) {
  const auto found =
      std::find_if(sources.begin(), sources.end(), [&](const ProviderSource& source) { return source.sel == sel; });
  if (found == sources.end()) {
    return std::string(sel.kind == SourceSel::Kind::Window ? "Window " : "Display ") + std::to_string(sel.id);
  }
  // An empty second line gives no dash: "Notes" stays "Notes", while "Mail" with "Inbox" becomes
  // "Mail — Inbox".
  if (found->secondary.empty()) return found->primary;
  return found->primary + " \u2014 " + found->secondary;
}

hc::effect::CatalogSnapshot map_snapshot(const ProviderSnapshot& snapshot) {
  hc::effect::CatalogSnapshot out;
  out.current = snapshot.current;
  for (const auto& source : snapshot.sources) {
    hc::effect::CatalogEntry entry;
    entry.presentation = std::make_pair(source.primary, source.secondary);
    entry.sel = source.sel;
    entry.label = primary_label(source.sel, snapshot.sources);
    entry.width = source.width;
    entry.height = source.height;
    (source.sel.kind == SourceSel::Kind::Window ? out.windows : out.displays).push_back(std::move(entry));
  }
  return out;
}

pd::TaskHandle<pd::CatalogOutcome> ProductionCatalog::enumerate() {
  auto task = pd::EffectTask<pd::CatalogOutcome>::make();
  // The job shares ownership of the provider, so the provider outlives a catalog dropped while the
  // worker runs. It is mutable because sending consumes the completer.
  auto job = [provider = provider_, completer = std::move(task.completer)]() mutable {
    if (completer.stop().is_stopped()) return;  // the completer closes unsent
    auto taken = provider->snapshot();
    if (completer.stop().is_stopped()) return;
    std::move(completer).send(pd::CatalogOutcome{map_snapshot(taken)});
  };
  platform::runtime::spawn_blocking(std::move(job)).detach();
  return std::move(task.handle);
}

}  // namespace tavric_host::catalog_adapter
