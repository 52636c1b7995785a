// A viewer session played as the host plays it, for the viewer's end-to-end
// tests and its speed benchmark: the control stream answered with the
// host's own frames (auth_ok, ladder, role, the liveness offer and a
// challenge, stream_ack), every viewer message decoded by the host's own
// decoder, and, once the viewer subscribes to stream 0, real H.264 units of
// a scripted moving picture from the host's encoder on a video lane.
//
//   PictureScript script{.width = 640, .height = 360, .fps = 30};
//   co_await run_scripted_host(carrier, script);  // until the session closes
//
// The picture (`paint_pattern`): the top quarter is black with a white bar
// that moves right by `kBarStep` pixels a frame and wraps; below it the left
// half is red and the right half blue. The log (target
// "viewer_test_server::scripted_host") names every viewer message in order
// ("viewer message" with its kind) and every one the decoder refused
// ("viewer message refused"), so a test can check what the page sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "platform/mac/screencapturekit/bar_picture.h"
#include "platform/runtime/task.h"

namespace tavric_host::web_app::scripted_host {

// The picture is the screen-capture stand-in's bar picture.
using platform::mac::screencapturekit::kBarStep;

struct PictureScript {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 2'000'000;
  // Frames to send; 0 sends until the session ends.
  std::uint32_t frames = 0;
};

// The picture of "WIDTHxHEIGHT" (each 16 to 4096) at the default rate.
std::expected<PictureScript, std::string> picture_from_arg(std::string_view text);

// Where frame `index`'s bar starts, its width, and frame `index` as
// full-range 4:2:0 with interleaved chroma (bar_picture.h).
using platform::mac::screencapturekit::bar_left;
using platform::mac::screencapturekit::bar_width;
inline void paint_pattern(std::span<std::uint8_t> y, std::size_t y_stride, std::span<std::uint8_t> uv,
                          std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  platform::mac::screencapturekit::paint_bar_picture_nv12(y, y_stride, uv, uv_stride, width, height, index);
}

// Plays the host on one carrier until it closes. Fails when the viewer never
// opened its control stream or the encoder could not be made.
platform::runtime::Task<std::expected<void, std::string>> run_scripted_host(carrier_web_wt::WebWtCarrier carrier,
                                                                            PictureScript script);

}  // namespace tavric_host::web_app::scripted_host
