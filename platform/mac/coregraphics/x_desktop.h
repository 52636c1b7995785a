// The real desktop behind the window server: when TAVRIC_X11_DISPLAY names an
// X display (":1"), the display and window queries answer from it instead of
// the scripted model, and the capture stand-in captures it. Unset, nothing
// here is used and the scripted model is the whole world.
//
// Displays are the display's monitors, the primary (or first) as display 1 and
// the main display, the others numbered on in the server's order; points are
// pixels. Windows are the window manager's client windows, front to back,
// numbered by their X ids, owned by their _NET_WM_PID and named by their
// class. The connection opens on first use and again after the server was
// lost, so a display that comes back is picked up by the next query.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/coregraphics/window_server.h"
#include "platform/x11/display.h"

namespace platform::mac::coregraphics::x_desktop {

// The display TAVRIC_X11_DISPLAY names; none when it is unset or empty.
std::optional<std::string> selected();
// The shared connection to the selected display, opened (or reopened after a
// loss) as needed; the error names the display.
std::expected<std::shared_ptr<x11::Display>, std::string> connection();
// Runs `query` on the shared connection; when that connection turns out to
// be lost (the server restarted since it was opened), once more on a new one.
template <typename Query>
auto with_connection(Query query) -> decltype(query(std::declval<x11::Display&>())) {
  for (int attempt = 0;; ++attempt) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto got = query(**conn);
    if (got || attempt > 0 || !(*conn)->lost()) return got;
  }
}
// The selected display's monitors as displays (ids from 1, the main first).
std::expected<std::vector<testing::DisplaySpec>, std::string> displays();
// Its client windows, front to back, with their X ids.
std::expected<std::vector<testing::WindowState>, std::string> windows();
// The window manager's active window (0: none), and a request that it raise
// and focus `id`.
std::expected<WindowId, std::string> active_window();
std::expected<void, std::string> activate(WindowId id);
// The monitor behind display `id`, in root pixels.
std::expected<x11::Rect, std::string> monitor(DirectDisplayId id);

}  // namespace platform::mac::coregraphics::x_desktop
