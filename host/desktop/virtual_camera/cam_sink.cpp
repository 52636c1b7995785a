/*
 * Decodes the viewer's compressed frames with VideoToolbox and passes each good image to the sink.
 * configure builds a format description and a session from the codec tag, size and configuration
 * record, then installs them under the decoder lock; decode_frame and teardown_decoder take the
 * same lock, so a session is not replaced or invalidated in the middle of a decode.
 */
#include "host/desktop/virtual_camera/cam_sink.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::cam_sink {

namespace vt = platform::mac::videotoolbox;

namespace {

constexpr std::string_view kTarget = "tavric_host::cam_sink";

struct CodecMapping {
  std::uint32_t type;
  std::string_view atom;
};

// Pairs the codec type with the name of the format description atom that carries the configuration
// record. An unknown tag gives nullopt, which configure turns into false before any VideoToolbox
// call.
std::optional<CodecMapping> map_codec(std::string_view codec) {
  if (codec == "hvc1" || codec == "hev1") return CodecMapping{vt::kCodecTypeHevc, "hvcC"};
  if (codec == "avc1") return CodecMapping{vt::kCodecTypeH264, "avcC"};
  if (codec == "av01") return CodecMapping{vt::kCodecTypeAv1, "av1C"};
  return std::nullopt;
}

}  // namespace

cam_core::DecodeCaps Platform::decode_caps() {
  return {.av1 = vt::is_hardware_decode_supported(vt::kCodecTypeAv1),
          .hevc = vt::is_hardware_decode_supported(vt::kCodecTypeHevc),
          .h264 = vt::is_hardware_decode_supported(vt::kCodecTypeH264)};
}

bool Platform::configure(const cam_core::CameraConfig& config) {
  const auto mapping = map_codec(config.codec);
  if (!mapping) return false;
  vt::VideoFormatDescriptionRef format;
  vt::OSStatus status = vt::video_format_description_create(mapping->type, config.w, config.h,
                                                            std::string(mapping->atom), config.description, &format);
  if (status != 0 || !format) {
    TAVRIC_WARN(kTarget, "camera decode: CMVideoFormatDescriptionCreate failed", {"status", status});
    return false;
  }
  vt::DecompressionSessionRef session;
  status = vt::decompression_session_create(
      format,
      [this](vt::OSStatus st, platform::mac::corevideo::PixelBufferRef image) {
        // Runs while decode_frame holds the decoder lock, so nothing called from here may take it.
        if (st == 0 && image != nullptr) sink_.on_decoded(image);
      },
      &session);
  if (status != 0 || !session) {
    TAVRIC_WARN(kTarget, "camera decode: VTDecompressionSessionCreate failed", {"status", status});
    return false;
  }
  {
    // The new session is complete by now, so the lock covers just the swap. The old session is
    // invalidated before the assignment releases it.
    auto decoder = decoder_.lock_or_panic("decoder");
    if (*decoder) vt::decompression_session_invalidate(*(*decoder)->session);
    *decoder = decode::Decoder{.session = std::move(session), .format = std::move(format)};
  }
  sink_.decoder_built();
  return true;
}

void Platform::decode_frame(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  auto decoder = decoder_.lock_or_panic("decoder");
  if (!*decoder) return;
  const vt::OSStatus status = vt::decompression_session_decode_frame(*(*decoder)->session, payload);
  // The flag belongs to the platform and is not cleared by configure, so one failure silences
  // later ones across decoders as well.
  if (status != 0 && !decode_err_logged_.exchange(true, std::memory_order_acq_rel)) {
    TAVRIC_WARN(kTarget, "camera decode: DecodeFrame error (logged once)", {"status", status});
  }
}

void Platform::teardown_decoder() {
  auto decoder = decoder_.lock_or_panic("decoder");
  if (*decoder) vt::decompression_session_invalidate(*(*decoder)->session);
  decoder->reset();
}

}  // namespace tavric_host::cam_sink
