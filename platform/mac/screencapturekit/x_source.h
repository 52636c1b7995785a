// A stream's pictures from the X display TAVRIC_X11_DISPLAY selects
// (coregraphics/x_desktop.h): its display's monitor, or one client window,
// captured each tick the display was drawn on, scaled to the stream's size
// when that differs, with the drawn areas as the dirty rectangles. A tick
// with nothing drawn is an idle frame. Each stream holds a connection of its
// own, so the damage one stream consumes is never lost to another.
//
// Errors stop the stream: the server gone (kErrorConnectionInterrupted, the
// text naming the display), the window closed (kErrorNoCaptureSource).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/corevideo/sample_buffer.h"
#include "platform/x11/display.h"

namespace platform::mac::screencapturekit {

struct Error;
class ContentFilter;

class XSource {
 public:
  // `width` × `height`: the stream's size (0: the source's own).
  static std::expected<std::unique_ptr<XSource>, Error> open(const ContentFilter& filter, std::uint32_t width,
                                                             std::uint32_t height);
  ~XSource();
  XSource(const XSource&) = delete;
  XSource& operator=(const XSource&) = delete;

  struct Frame {
    corevideo::PixelBufferHandle image;
    std::vector<corevideo::DirtyRect> dirty;
  };
  enum class Outcome : std::uint8_t { frame, idle, dropped };
  // The next tick. `dropped`: consumers hold `queue_depth` frames already
  // (three at most, so a slow encoder gets fresh pictures rather than a
  // queue of old ones), so this tick paints nothing; what was drawn
  // meanwhile goes with the next frame.
  std::expected<Outcome, Error> next(std::uint32_t queue_depth, Frame* out);
  // Whether the next tick has a frame to paint (drawing since the last frame,
  // or the first frame); what was drawn is kept for it.
  std::expected<bool, Error> drawn();
  // The same from the reports that reached us already, without waiting for
  // the server: cheap enough to ask each time connection_fd() turns
  // readable, and after a frame, whose capture may have read reports that
  // then wait in the connection rather than on its socket.
  std::expected<bool, Error> reported();
  // The X connection's socket, readable when the server sent something
  // (drawing reports among it); -1 once it is lost.
  int connection_fd();

 private:
  XSource() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::mac::screencapturekit
