// Decompression sessions in the shape the host's camera decoder expects of
// VideoToolbox: a video format description carrying the codec's
// configuration record as its sample-description extension atom ("avcC",
// "hvcC", "av1C"), a session that decodes into 32-bit BGRA pixel buffers,
// and a synchronous decode call whose output callback runs before it
// returns. H.264 and HEVC are decoded by libavcodec, AV1 by dav1d (through
// libavcodec's wrapper).
//
//   FormatDescriptionRef fmt;
//   video_format_description_create('avc1', 1280, 720, "avcC", avcc, &fmt);
//   DecompressionSessionRef s;
//   decompression_session_create(fmt, [&](OSStatus st, cv::PixelBufferRef image) { ... }, &s);
//   decompression_session_decode_frame(*s, sample_bytes);   // callback ran
//   decompression_session_invalidate(*s);
//
// Samples are passed unchanged: length-prefixed NAL units matching the
// configuration record (H.264, HEVC), or one temporal unit of OBUs (AV1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"

namespace platform::mac::videotoolbox {

using OSStatus = std::int32_t;

inline constexpr std::uint32_t kCodecTypeH264 = 0x61766331;  // 'avc1'
inline constexpr std::uint32_t kCodecTypeHevc = 0x68766331;  // 'hvc1'
inline constexpr std::uint32_t kCodecTypeAv1 = 0x61763031;   // 'av01'
inline constexpr OSStatus kErrFormatDescription = -12710;
inline constexpr OSStatus kErrCouldNotFindVideoDecoder = -12906;
inline constexpr OSStatus kErrVideoDecoderBadData = -12909;
inline constexpr OSStatus kErrInvalidSessionDecode = -12903;

// Whether this machine decodes `codec_type`.
bool is_hardware_decode_supported(std::uint32_t codec_type);

struct VideoFormatDescription {
  std::uint32_t codec = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string atom_key;  // "avcC", "hvcC", "av1C"
  std::vector<std::uint8_t> atom;
};
using VideoFormatDescriptionRef = std::shared_ptr<const VideoFormatDescription>;

OSStatus video_format_description_create(std::uint32_t codec, std::int32_t width, std::int32_t height,
                                         std::string atom_key, std::span<const std::uint8_t> atom,
                                         VideoFormatDescriptionRef* out);

// status 0 with an image (borrowed for the call), or an error and no image.
using DecompressionOutput = std::function<void(OSStatus status, corevideo::PixelBufferRef image)>;

class DecompressionSession;
using DecompressionSessionRef = std::shared_ptr<DecompressionSession>;

// A session decoding to BGRA, surface-backed buffers.
OSStatus decompression_session_create(const VideoFormatDescriptionRef& format, DecompressionOutput output,
                                      DecompressionSessionRef* out);
// Decodes one sample; every image it yields reaches the output first.
OSStatus decompression_session_decode_frame(DecompressionSession& session, std::span<const std::uint8_t> sample);
// After this the session decodes nothing.
void decompression_session_invalidate(DecompressionSession& session);

}  // namespace platform::mac::videotoolbox
