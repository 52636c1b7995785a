// What viewers see of the Mac's desktop beside the video: the pointer's
// shape, the clipboard text and the text focus. One of each serves every
// session of the host; each session's push writer takes its own receivers,
// and the first session starts the watches.
//
//   auto desktop = make_desktop_watches();   // one set for the host
//   auto cursor_rx = desktop->cursor->subscribe();
//   desktop->clipboard->on_viewer_clipboard("abc");   // the Mac's pasteboard holds abc
#pragma once

#include <memory>

#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/cursor_watch/cursor_watch.h"
#include "host/desktop/text_focus/text_focus.h"

namespace tavric_host::host_control_facade {

struct DesktopWatches {
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<cursor_watch::CursorWatch> cursor;
  std::shared_ptr<text_focus::TextFocusWatch> text_focus;
};

// The host's watches: the cursor's ticks on the main dispatch queue, the
// text focus over the capture display.
std::shared_ptr<const DesktopWatches> make_desktop_watches();

}  // namespace tavric_host::host_control_facade
