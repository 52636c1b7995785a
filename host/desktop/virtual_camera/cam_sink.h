// The camera's macOS side: the VideoToolbox decoder that turns the viewer's
// frames into BGRA images for the virtual camera producer, and the host's
// hardware decode abilities.
//
//   cam_sink::Platform platform(producer);       // producer: an ImageSink
//   cam_core::CameraIntake intake(platform);
//
// The decoder lock ("decoder") is held for the whole decode of one frame, so
// the output callback, which hands the image to the producer, runs inside it;
// no producer path takes "decoder".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "host/desktop/virtual_camera/cam_core.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/videotoolbox/decompression.h"
#include "platform/runtime/poison_mutex.h"

namespace tavric_host::cam_sink {

// Where decoded images go (the virtual camera producer).
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // One decoded image, borrowed for the call.
  virtual void on_decoded(platform::mac::corevideo::PixelBufferRef image) = 0;
  // A new decoder was built: the debug snapshot pacing starts over.
  virtual void decoder_built() = 0;
  virtual void teardown() = 0;
  virtual std::uint64_t snapshots() = 0;
};

namespace decode {

// The session and the format description it was made with, released together.
struct Decoder {
  platform::mac::videotoolbox::DecompressionSessionRef session;
  platform::mac::videotoolbox::VideoFormatDescriptionRef format;
};

}  // namespace decode

class Platform final : public cam_core::CameraPlatform {
 public:
  explicit Platform(ImageSink& sink) : sink_(sink) {}
  ~Platform() override { teardown_decoder(); }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  cam_core::DecodeCaps decode_caps() override;
  bool configure(const cam_core::CameraConfig& config) override;
  void decode_frame(std::span<const std::uint8_t> payload) override;
  void teardown_decoder() override;
  void teardown_producer() override { sink_.teardown(); }
  std::uint64_t snapshots() override { return sink_.snapshots(); }

 private:
  ImageSink& sink_;
  platform::runtime::PoisonMutex<std::optional<decode::Decoder>> decoder_;
  std::atomic<bool> decode_err_logged_{false};
};

}  // namespace tavric_host::cam_sink
