// The libavcodec encoder behind a compression session, and the swscale
// conversions the stand-in needs. Not part of the stand-in's interface.
#pragma once

#include <cstddef>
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

// Worker threads of one conversion and of one encoder. A few, not one a
// core: on a shared machine more slices cost more than they gain (libx264's
// automatic count took 13 ms a 1080p picture where four took 5).
inline constexpr int kCodecThreads = 4;

// The constant quality (libx264's rate factor) a session whose ceiling is its
// average is coded at, under that ceiling. Fine enough that a moving screen
// wants more than any rate a session is given; a still or plain one spends
// little, as on a hardware encoder.
inline constexpr double kCappedQuality = 8;

// Converts pixel buffers between formats and sizes, keeping a context for
// each direction.
class Scaler {
 public:
  // `threads`: how many threads the library's 4:2:0 conversions (a source
  // scaled, or not BGRA) are split over, in bands of rows (1: the calling
  // thread alone); a BGRA source of the frame's size is converted on the
  // calling thread.
  explicit Scaler(int threads = kCodecThreads) : threads_(threads < 1 ? 1 : threads) {}
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  // Fills `frame` (planar 4:2:0, allocated, reference-counted) from a BGRA or
  // bi-planar 4:2:0 buffer, scaled to the frame's size when that differs.
  // `frame_holds_last`: `frame` still holds what this scaler's last
  // conversion wrote, so a BGRA source of the frame's own size has only its
  // rows that differ from the last source converted again (a typed glyph
  // is a few rows of a screen).
  bool to_i420(corevideo::PixelBufferRef source, AVFrame* frame, bool frame_holds_last = false);
  // After a conversion of the changed rows only: one byte a 16 × 16 block of
  // the picture, row after row of blocks_across() each, 1 where the block is
  // what the conversion before left. Empty after any other conversion.
  static constexpr std::size_t kBlock = 16;
  [[nodiscard]] const std::vector<std::uint8_t>& unchanged_blocks() const { return unchanged_; }
  [[nodiscard]] std::size_t blocks_across() const { return blocks_across_; }
  // BGRA to BGRA at the destination's size.
  bool transfer(corevideo::PixelBufferRef source, corevideo::PixelBufferRef destination);

 private:
  struct I420Key {
    int src_width = 0;
    int src_height = 0;
    int src_format = -1;
    int dst_width = 0;
    int dst_height = 0;
    friend bool operator==(const I420Key&, const I420Key&) = default;
  };
  // Converts again the rows of `src` (BGRA, the frame's size) that may
  // differ from the source `frame` was last converted from, into a scratch
  // picture, and brings into `frame` those whose 4:2:0 rows came out
  // otherwise; false when there is nothing to compare with or no scratch
  // picture (the frame must then be converted whole). The comparison is of the converted picture itself,
  // so a row is kept only where it is exactly what would be encoded anyway.
  // `candidates`: the only rows that may differ, when the source's producer
  // told us (the rest are taken as they are); null: any row may, those
  // equal to `last_`'s (when it is kept) excepted.
  bool convert_changed(const AVFrame* src, AVFrame* frame, const std::vector<corevideo::RowBand>* candidates);
  // The scratch picture at `frame`'s size; null when none can be had.
  AVFrame* scratch_like(const AVFrame* frame);
  // Keeps `src`'s rows as the last source converted.
  void remember(const AVFrame* src);

  int threads_;
  // `frame` holds the conversion of a BGRA source of its own size: only
  // what changed since needs converting again.
  bool kept_ = false;
  // The source `frame` was converted from, row after row without padding,
  // when it came without a producer's note; empty otherwise (a note says
  // which rows may differ, and the converted rows are compared instead).
  std::vector<std::uint8_t> last_;
  // Where rows are converted to be compared with the frame's, 4:2:0 at the
  // frame's size (a third of a BGRA copy of the last source).
  AVFrame* scratch_ = nullptr;
  // Which producer's picture the frame holds, by the source's picture note;
  // 0 when none or unknown.
  std::uint64_t last_source_ = 0;
  std::uint64_t last_picture_ = 0;
  std::vector<std::uint8_t> unchanged_;
  std::size_t blocks_across_ = 0;
  SwsContext* ctx_ = nullptr;
  // The 4:2:0 conversion's own threaded context for pictures scaled or not
  // BGRA, made again when the sizes or the source format change.
  SwsContext* i420_ = nullptr;
  I420Key i420_key_;
};

class AvEncoder {
 public:
  // H.264 is libx264 called directly, so each picture can tell it which
  // blocks did not change since the picture before (a typed glyph changes a
  // few of a screen's thousands); HEVC goes through libavcodec.
  struct X264;

  static std::unique_ptr<AvEncoder> open(const EncoderConfig& config);
  ~AvEncoder();
  AvEncoder(const AvEncoder&) = delete;
  AvEncoder& operator=(const AvEncoder&) = delete;

  void set_bitrate(std::int32_t bps, std::int32_t max_bps, std::int32_t buffer_bits);
  // One picture in, its unit out; none when the encoder failed or held the picture.
  // `pts_us`: the picture's presentation time in microseconds. libx264
  // spends its rate over pictures at the expected rate; the pictures' recent
  // intervals rescale the rate it is handed, so the bytes a second hold
  // however many pictures come (none: the expected rate). One long wait
  // among them is not a slower cadence, and a picture later than the
  // expected rate is budgeted only most of its lateness: a host that holds
  // each picture until its link has carried the last unit would otherwise
  // have every picture as large as the wait before it, and stay at whatever
  // cadence a large key pushed it to.
  std::optional<EncodedOutput> encode(corevideo::PixelBufferRef image, bool force_key,
                                      std::optional<std::int64_t> pts_us = std::nullopt);

  // The rate libx264 was last handed (average, VBV ceiling, VBV buffer).
  struct HandedRate {
    std::int64_t bps = 0;
    std::int64_t max_bps = 0;
    std::int64_t buffer_bits = 0;
    friend bool operator==(const HandedRate&, const HandedRate&) = default;
  };
  [[nodiscard]] HandedRate handed_rate() const;

 private:
  AvEncoder() = default;
  std::optional<EncodedOutput> encode_x264(bool force_key);
  EncodedOutput units_of(const std::uint8_t* data, std::size_t size, bool key) const;
  EncoderConfig config_;
  // The codec context holds the rate handed over either way; for H.264 it is
  // never opened.
  AVCodecContext* ctx_ = nullptr;
  std::unique_ptr<X264> x264_;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  Scaler scaler_;
  // `frame_` holds the scaler's last conversion.
  bool frame_holds_last_ = false;
  std::int64_t next_pts_ = 0;
  // Folds a picture's time stamp into the recent picture intervals and
  // hands libx264 the rate rescaled to them when that moved far enough.
  void note_time_stamp(std::int64_t pts_us);
  void apply_rate();
  // The rate asked for (average, VBV ceiling, VBV buffer).
  std::int32_t asked_bps_ = 0;
  std::int32_t asked_max_bps_ = 0;
  std::int32_t asked_buffer_bits_ = 0;
  // The last intervals between pictures (µs, each within the bounds that
  // count), oldest first, at most kIntervalWindow; the last stamp seen.
  static constexpr std::size_t kIntervalWindow = 8;
  std::vector<double> intervals_us_;
  std::optional<std::int64_t> last_stamp_us_;
  // The expected rate over the measured one, as last handed to libx264.
  double applied_scale_ = 1.0;
  // libx264 codes at `kCappedQuality` under a VBV at the average (see open).
  bool capped_quality_ = false;
};

}  // namespace platform::mac::videotoolbox::internal
