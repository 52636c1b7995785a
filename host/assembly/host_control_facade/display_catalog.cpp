/*
 * Turns the capture service's source list into the snapshot the catalog reads, enumerating afresh
 * on each call and keeping no state between calls.
 */
#include "host/assembly/host_control_facade/display_catalog.h"

#include "host/capture/capture_mac/display.h"

namespace tavric_host::host_control_facade {

catalog_adapter::ProviderSnapshot DisplayCatalog::snapshot() {
  using catalog_adapter::SourceSel;
  catalog_adapter::ProviderSnapshot out;
  for (const auto& source : capture_mac::display::enumerate_sources()) {
    // Any kind other than "display" is listed as a window.
    const bool display = source.kind == "display";
    out.sources.push_back({display ? SourceSel::display(source.id) : SourceSel::window(source.id), source.label,
                           source.sub, source.w, source.h});
  }
  // With no display resolved, `current` is left as constructed.
  if (auto primary = capture_mac::display::resolve_display_id()) out.current = SourceSel::display(*primary);
  return out;
}

}  // namespace tavric_host::host_control_facade
