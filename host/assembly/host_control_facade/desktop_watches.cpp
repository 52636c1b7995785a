/*
 * Builds the one shared, read-only set of desktop watches. The dispatch wrapper is made first and
 * moved into the cursor watch, and the text focus receives the display resolver itself rather than
 * an id looked up here.
 */
#include "host/assembly/host_control_facade/desktop_watches.h"

#include "host/capture/capture_mac/display.h"
#include "platform/mac/dispatch/queue.h"

namespace tavric_host::host_control_facade {

std::shared_ptr<const DesktopWatches> make_desktop_watches() {
  // The application's main queue: the cursor's ticks run there one after another.
  auto main = cursor_watch::dispatch_main(platform::mac::dispatch::Queue::create("main-dispatch"));
  return std::make_shared<const DesktopWatches>(
      DesktopWatches{.clipboard = clipboard::Clipboard::create(),
                     .cursor = cursor_watch::CursorWatch::create(std::move(main)),
                     .text_focus = text_focus::TextFocusWatch::create(capture_mac::display::resolve_display_id)});
}

}  // namespace tavric_host::host_control_facade
