// Clipboard sync between the Mac's general pasteboard and the viewers, for
// text, without echo.
//
// One `Clipboard` serves the whole host (the composition builds it). Mac to
// viewer: the first `subscribe` starts the "clipboard-watch" thread, which
// looks at the pasteboard's change count every 250 ms and publishes new text
// on a watch channel; every session's push writer holds a receiver. Viewer to
// Mac: `on_viewer_clipboard` writes a viewer's text to the pasteboard.
// Both directions go through `note_if_new` and its `last` text, so the
// pasteboard change a viewer's write causes is not sent back, and the same
// copy twice is sent once.
//
//   auto clip = Clipboard::create();
//   auto rx = clip->subscribe();            // none if the thread did not start
//   clip->on_viewer_clipboard("abc");       // the pasteboard holds abc; nothing comes back
//
// Text is published only while its frame fits the viewer's control reader
// (`kMaxFramePayload` bytes of JSON); a longer copy is logged once and not
// sent. A write the pasteboard refused gives back the text that was last
// before it, so the same text from a viewer is written when it comes again.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/watch.h"

namespace tavric_host::clipboard {

using SharedText = std::shared_ptr<const std::string>;

// The longest JSON a control frame may carry to a viewer.
inline constexpr std::size_t kMaxFramePayload = 65536;

// The frame would not fit the viewer's control reader.
struct FrameTooLong {
  std::size_t json_bytes = 0;
};

// {"t":"clipboard","text":TEXT} behind its 4-byte big-endian length.
std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, FrameTooLong> frame(std::string_view text);

// Starts the watch thread with its body; false when no thread could start.
using ThreadStart = std::function<bool(std::function<void()> body)>;
// A named runtime thread.
ThreadStart thread_start();

class Clipboard : public std::enable_shared_from_this<Clipboard> {
 public:
  static std::shared_ptr<Clipboard> create(ThreadStart start = thread_start());

  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  ~Clipboard();

  // A receiver of the watch (its value: the last text published, empty at
  // first), or none when the watch thread did not start, then and ever after.
  std::optional<platform::runtime::watch::Receiver<SharedText>> subscribe();

  // True, and `text` becomes the last text, when it differs from it.
  bool note_if_new(std::string_view text);
  // Writes a viewer's text to the pasteboard unless it is the last text.
  void on_viewer_clipboard(std::string_view text);
  // Writes a viewer's PNG image to the pasteboard; other bytes are ignored.
  void on_viewer_clipboard_image(std::vector<std::uint8_t> bytes);

  // One look at the pasteboard, as the watch thread takes it every 250 ms.
  // Tests call it in place of the thread; nothing happens before the first
  // `subscribe` started the watch.
  void poll_once();

  // The last text, for tests and the dictation check.
  std::string last() const;

 private:
  explicit Clipboard(ThreadStart start) : start_(std::move(start)) {}
  struct Watch;
  void start_watch();

  ThreadStart start_;
  mutable std::mutex last_mu_;
  std::string last_;
  std::once_flag started_;
  std::shared_ptr<Watch> watch_;
  std::optional<platform::runtime::watch::Receiver<SharedText>> rx_;
};

}  // namespace tavric_host::clipboard
