/*
 * Finds the chosen display or window in a fresh snapshot, works out its filter and pixel size, and
 * announces the result to the chain. Each failed lookup either stops the run or sleeps first and
 * then asks for a rebuild, so a source that stays missing is polled and not spun on. The count of
 * missing-window snapshots belongs to the caller, which lets it build up over several attempts.
 */
#include "host/capture/capture_mac/internal/source.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/display.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::capture_mac::zc_base_run::internal {
namespace {

namespace sck = platform::mac::screencapturekit;
namespace cg = platform::mac::coregraphics;

std::uint32_t round_side(double v) {
  if (!(v > 0)) return 2;
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0)), 2);
}

// The chosen display in the snapshot; without it the build waits and is
// retried, or the run ends when an automatic primary display was removed.
Next resolve_display(const RunParts& run, const sck::ShareableContent& content, Source& out) {
  const chain::SourceSel& sel = out.sel;
  const auto it = std::find_if(content.displays.begin(), content.displays.end(),
                               [&](const sck::Display& d) { return d.display_id == sel.id; });
  if (it == content.displays.end()) {
    const auto active = cg::active_display_list();
    // The display counts as removed only if the snapshot lists other displays and the window
    // server's active list was obtained and lacks this id too. An empty snapshot or an unavailable
    // list proves nothing and falls through to the retry. The marking call stands last, so it runs
    // only once the other tests have passed.
    if (run.chain->is_primary() && !content.displays.empty() && active &&
        std::find(active->begin(), active->end(), sel.id) == active->end() &&
        run.chain->selection().mark_automatic_display_removed(sel.id)) {
      TAVRIC_INFO(kRunTarget, "SCK: automatic primary display removed", {"id", sel.id});
      return Next::stop;
    }
    TAVRIC_ERROR(kRunTarget, "SCK: chosen display vanished — retry in 2s", {"id", sel.id});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  const auto native = display::pixel_dims(it->display_id, it->width, it->height);
  // Only the coded size is capped; the logical size below is derived from the uncapped native
  // pixels.
  out.coded = display::cap_dims(native.first, native.second);
  out.logical = display::display_logical_dims(it->display_id, native.first, native.second);
  out.filter = sck::ContentFilter::display_excluding_applications(*it);
  return Next::go_on;
}

// The chosen window in the snapshot; a window missing from too many
// snapshots ends a secondary chain and sends the primary back to its display.
Next resolve_window(const RunParts& run, const sck::ShareableContent& content, std::uint32_t& window_miss,
                    Source& out) {
  const chain::SourceSel& sel = out.sel;
  const auto it = std::find_if(content.windows.begin(), content.windows.end(),
                               [&](const sck::Window& w) { return w.window_id == sel.id; });
  if (it == content.windows.end()) {
    ++window_miss;
    // A secondary chain stops at once, without the sleep. The primary asks the registry for its
    // display and then takes the same sleep and rebuild as an ordinary miss.
    if (window_miss >= WINDOW_MISS_LIMIT) {
      if (!run.chain->is_primary()) {
        TAVRIC_WARN(kRunTarget, "SCK: captured window gone — ending this chain", {"sid", run.sid}, {"id", sel.id});
        return Next::stop;
      }
      TAVRIC_ERROR(kRunTarget, "SCK: chosen window gone after retries — falling back to display", {"id", sel.id});
      if (const auto chains = run.chain->handed().registry())
        chains->set_capture_source(chain::SourceSel::display(run.display_id));
      // Reset even when no registry was there to take the change, so a window that is still chosen
      // gets a full new round of retries.
      window_miss = 0;
    } else {
      TAVRIC_WARN(kRunTarget, "SCK: window missing from snapshot — retrying", {"id", sel.id},
                  {"window_miss", window_miss});
    }
    run.timing->sleep(WINDOW_MISS_SLEEP);
    return Next::rebuild;
  }
  window_miss = 0;
  // The scale is kept in the source because the watchdog converts later window sizes with it; a
  // different scale there would make an unchanged window look resized.
  out.window_scale = display::main_backing_scale();
  out.coded = window_coded(it->frame.width, it->frame.height, out.window_scale);
  out.filter = sck::ContentFilter::desktop_independent_window(*it);
  return Next::go_on;
}

}  // namespace

// With scale 2, a frame of 800.5 by 600 points becomes 1601 by 1200 pixels before the cap.
chain::Dims window_coded(double w, double h, double scale) {
  return display::cap_dims(round_side(w * scale), round_side(h * scale));
}

Next resolve_source(const RunParts& run, std::uint32_t& window_miss, Source& out) {
  const auto content = sck::get_shareable_content();
  // A failed snapshot leaves `window_miss` alone, since it says nothing about whether the window
  // still exists.
  if (!content) {
    TAVRIC_ERROR(kRunTarget, "SCK shareable content failed — retry in 2s", {"sck_error_code", content.error().code},
                 {"error", content.error().text});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  if (out.sel.kind == chain::SourceSel::Kind::Display) {
    // Misses from an earlier window selection must not count against a window chosen later.
    window_miss = 0;
    return resolve_display(run, *content, out);
  }
  return resolve_window(run, *content, window_miss, out);
}

void publish_source(const RunParts& run, const Source& src, std::uint64_t built_gen) {
  const auto& chain = run.chain;
  const chain::SourceSel& sel = src.sel;
  if (src.logical) {
    chain->publish_desktop_geometry(
        chain::DesktopGeometry{built_gen, sel, src.coded, src.logical->first, src.logical->second});
  } else {
    // Publishing an empty value replaces the geometry of an earlier build, which would otherwise
    // go on describing a source no longer captured.
    chain->publish_desktop_geometry(std::nullopt);
  }
  const std::string sel_text = sel.debug();
  if (display::desktop_floor_enabled()) {
    const std::string logical_text =
        src.logical ? std::to_string(src.logical->first.first) + "x" + std::to_string(src.logical->first.second)
                    : "none";
    TAVRIC_INFO(kRunTarget, "Desktop resolution floor source geometry", {"sid", run.sid}, {"sel", sel_text},
                {"generation", built_gen}, {"coded_w", src.coded.first}, {"coded_h", src.coded.second},
                {"logical", logical_text});
  }
  TAVRIC_INFO(kRunTarget, "SCK(zc) (re)building for source", {"sel", sel_text}, {"gen", built_gen},
              {"coded_w", src.coded.first}, {"coded_h", src.coded.second});

  // The catalog is built only to look up the label of the primary's source, so other chains skip
  // the enumeration.
  if (chain->is_primary()) {
    std::vector<stream_mgr::CatalogEntry> catalog;
    for (const auto& s : display::enumerate_sources()) {
      const auto entry =
          s.kind == "window" ? stream_mgr::SourceSel::window(s.id) : stream_mgr::SourceSel::display(s.id);
      catalog.push_back({entry, s.label, s.sub, s.w, s.h, std::nullopt});
    }
    const bool window = sel.kind == chain::SourceSel::Kind::Window;
    const auto primary = window ? stream_mgr::SourceSel::window(sel.id) : stream_mgr::SourceSel::display(sel.id);
    chain_facts::primary_resolved(chain->fact_sinks().get(), 0,
                                  window ? chain_facts::SourceKind::Window : chain_facts::SourceKind::Display, sel.id,
                                  stream_mgr::primary_label(primary, catalog));
  }
}

}  // namespace tavric_host::capture_mac::zc_base_run::internal
