// The libavcodec encoder behind a compression session, and the swscale
// conversions the stand-in needs. Not part of the stand-in's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace platform::mac::videotoolbox::internal {

struct EncoderConfig {
  bool hevc = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t bitrate = 0;
  // The rate no stretch of `buffer_bits` may exceed (a VBV); 0 leaves it open.
  std::int32_t max_bitrate = 0;
  std::int32_t buffer_bits = 0;
  std::int32_t fps = 60;
  std::int32_t max_key_interval = 240;
  std::optional<std::int32_t> max_qp;
  bool low_latency = false;
};

struct EncodedOutput {
  bool key = false;
  // Parameter sets found in this unit, in stream order (empty on delta frames).
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  // The picture's other NAL units, each after a 4-byte big-endian length.
  std::vector<std::uint8_t> length_prefixed;
};

// Converts pixel buffers between formats and sizes, keeping one context.
class Scaler {
 public:
  Scaler() = default;
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  // Fills `frame` (planar 4:2:0, allocated) from a BGRA or bi-planar 4:2:0 buffer.
  bool to_i420(corevideo::PixelBufferRef source, AVFrame* frame);
  // BGRA to BGRA at the destination's size.
  bool transfer(corevideo::PixelBufferRef source, corevideo::PixelBufferRef destination);

 private:
  SwsContext* ctx_ = nullptr;
};

class AvEncoder {
 public:
  static std::unique_ptr<AvEncoder> open(const EncoderConfig& config);
  ~AvEncoder();
  AvEncoder(const AvEncoder&) = delete;
  AvEncoder& operator=(const AvEncoder&) = delete;

  void set_bitrate(std::int32_t bps, std::int32_t max_bps, std::int32_t buffer_bits);
  // One picture in, its unit out; none when the encoder failed or held the picture.
  std::optional<EncodedOutput> encode(corevideo::PixelBufferRef image, bool force_key);

 private:
  AvEncoder() = default;
  EncoderConfig config_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  Scaler scaler_;
  std::int64_t next_pts_ = 0;
};

}  // namespace platform::mac::videotoolbox::internal
