// The front of a reference session's media body: no capture at all without
// the zero-copy pipeline, then the screen capture started (or joined) at the
// session's rates, then exactly one media mode run to its end — the native
// RTP path when it was negotiated, the supervised multi-stream set when the
// session runs multi-stream, else one primary lane.
//
//   auto media = run_reference_media(std::move(start), {.capture = capture, .modes = modes,
//                                                       .base_mbps = 24, .chroma_mbps = 16});
//
// The capture and the three modes are the host's: this decides which runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "host/chains/source/spawn_capture.h"
#include "host/sessions/media_exclusivity/media_mode.h"
#include "host/sessions/media_session/media_session_start.h"
#include "platform/runtime/task.h"

namespace tavric_host::media_session {

// What a started capture hands the session: fresh receivers of the base
// pictures and, when the capture makes them, of the 4:4:4 chroma ones.
using CaptureFeed = source::ZcReceivers;

class ReferenceCapture {
 public:
  virtual ~ReferenceCapture() = default;
  // Starts or joins the zero-copy screen capture at these rates, chroma
  // wanted; an error says why there is no picture.
  virtual platform::runtime::Task<std::expected<CaptureFeed, std::string>> start(std::uint32_t base_bps,
                                                                                 std::uint32_t chroma_bps) = 0;
};

// The host's one zero-copy capture of its primary display: the first start
// runs it, every start hands out fresh receivers.
class ZeroCopyReferenceCapture final : public ReferenceCapture {
 public:
  explicit ZeroCopyReferenceCapture(std::shared_ptr<source::ZeroCopyCapture> capture) : capture_(std::move(capture)) {}
  platform::runtime::Task<std::expected<CaptureFeed, std::string>> start(std::uint32_t base_bps,
                                                                         std::uint32_t chroma_bps) override;

 private:
  std::shared_ptr<source::ZeroCopyCapture> capture_;
};

class ReferenceMediaModes {
 public:
  virtual ~ReferenceMediaModes() = default;
  // Native RTP video; chroma is never sent on it.
  virtual platform::runtime::Task<Result> native(CaptureFeed feed, MediaBodyStart start) = 0;
  // The forwarder set over every lane, the primary included.
  virtual platform::runtime::Task<Result> supervised(CaptureFeed feed, MediaBodyStart start) = 0;
  // One primary lane (and its chroma lane), audio and the link estimator.
  virtual platform::runtime::Task<Result> unsupervised(CaptureFeed feed, MediaBodyStart start) = 0;
};

struct ReferenceMediaParts {
  std::shared_ptr<ReferenceCapture> capture;
  std::shared_ptr<ReferenceMediaModes> modes;
  std::uint32_t base_mbps = 24;
  std::uint32_t chroma_mbps = 16;
};

platform::runtime::Task<Result> run_reference_media(MediaBodyStart start, ReferenceMediaParts parts);

}  // namespace tavric_host::media_session
