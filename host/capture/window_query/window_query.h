// What the window server says about one window, and raising it: its owner and
// frame, whether it shows, whether a point of it is uncovered, and bringing it
// to the front through Accessibility. Window code (reach, watch), input aiming
// and the control channel's registry targets ask these; none of them needs a
// capture chain, so they live apart from the capture side, which re-exports
// them under its display names (capture_mac/display.h).
//
// Nothing here fails: a query that fails folds into none, false or `Unknown`;
// only a raise that did not take effect logs. A window description with keys
// of unexpected types counts as missing data.
//
//   if (const auto t = window_query::window_target_direct(42)) t->pid;
//   window_query::window_observe_direct(42).kind == chain_api::WindowObservation::Kind::Gone;
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/media/chain_api/chain_geometry.h"

namespace tavric_host::window_query {

using WindowTarget = chain_api::WindowTarget;
using WindowObservation = chain_api::WindowObservation;

// The window's owner and frame (global points); none when the window server
// does not list it or its description lacks either.
std::optional<WindowTarget> window_target_direct(std::uint32_t window_id);
// Present with its frame, paused while not on screen, gone when unlisted,
// unknown when the query fails or the frame is unreadable.
WindowObservation window_observe_direct(std::uint32_t window_id);
// True when the point (global points) lies in the window and no on-screen,
// opaque, layer-0 window in front of it covers the point.
bool window_uncovered_at(std::uint32_t window_id, double x, double y);

// What each Accessibility step of a raise achieved.
struct AxRaiseSteps {
  bool frontmost = false;  // the application's "AXFrontmost" was set
  bool raised = false;     // "AXRaise" worked and the window was seen in front
  bool main = false;       // the window's "AXMain" was set
  bool succeeded() const noexcept { return frontmost && raised && main; }
};
// Brings application `pid` forward, raises its window and makes it main
// through Accessibility, then waits up to 100 ms for the window to be the
// application's focused window and in front on the window server. True only
// when all of that was seen; no retry (call again for another attempt).
// Blocks the calling thread for the read-back.
bool raise_window(std::int32_t pid, std::uint32_t window_id);
// The window-server half of the read-back: walking the on-screen list front
// to back, the window is reached before any layer-0 window of another
// application or any of `siblings`, and is itself `pid`'s at layer 0.
bool raised_window_order(std::int32_t pid, std::uint32_t window_id, const std::vector<std::uint32_t>& siblings);

}  // namespace tavric_host::window_query
