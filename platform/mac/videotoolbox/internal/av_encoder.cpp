#include "platform/mac/videotoolbox/internal/av_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>

#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/mac/videotoolbox/internal/bgra_to_i420.h"
#include "platform/mac/videotoolbox/internal/block_diff.h"
#include "platform/runtime/thread_name.h"

namespace platform::mac::videotoolbox::internal {
namespace cv = corevideo;

namespace {

void quiet_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Splits an Annex B buffer into NAL units (without start codes).
std::vector<std::pair<const std::uint8_t*, std::size_t>> split_annex_b(const std::uint8_t* p, std::size_t n) {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> nals;
  std::size_t i = 0;
  auto find_start = [&](std::size_t from, std::size_t* code_len) -> std::size_t {
    for (std::size_t k = from; k + 2 < n; ++k) {
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) {
        *code_len = 3;
        return k;
      }
    }
    *code_len = 0;
    return n;
  };
  std::size_t code = 0;
  std::size_t start = find_start(0, &code);
  while (start < n) {
    std::size_t begin = start + code;
    std::size_t next_code = 0;
    std::size_t next = find_start(begin, &next_code);
    std::size_t end = next;
    // A 4-byte start code leaves one zero byte at the end of the previous unit.
    while (end > begin && p[end - 1] == 0 && next < n) --end;
    if (end > begin) nals.emplace_back(p + begin, end - begin);
    start = next;
    code = next_code;
    (void)i;
  }
  return nals;
}

AVPixelFormat av_format(cv::OSType f) {
  switch (f) {
    case cv::kPixelFormat32BGRA: return AV_PIX_FMT_BGRA;
    case cv::kPixelFormat420YpCbCr8BiPlanarFullRange:
    case cv::kPixelFormat420YpCbCr8BiPlanarVideoRange: return AV_PIX_FMT_NV12;
    default: return AV_PIX_FMT_NONE;
  }
}

// Locks a buffer read-only for the scope.
struct ReadLock {
  explicit ReadLock(cv::PixelBufferRef b) : buffer(b), ok(cv::lock_base_address(b, cv::kLockReadOnly) == 0) {}
  ~ReadLock() {
    if (ok) cv::unlock_base_address(buffer, cv::kLockReadOnly);
  }
  cv::PixelBufferRef buffer;
  bool ok;
};

bool planes_of(cv::PixelBufferRef b, const std::uint8_t* data[4], int stride[4]) {
  for (int i = 0; i < 4; ++i) {
    data[i] = nullptr;
    stride[i] = 0;
  }
  if (cv::plane_count(b) == 0) {
    data[0] = cv::base_address(b);
    stride[0] = static_cast<int>(cv::bytes_per_row(b));
    return data[0] != nullptr;
  }
  for (std::size_t i = 0; i < cv::plane_count(b) && i < 4; ++i) {
    data[i] = cv::base_address_of_plane(b, i);
    stride[i] = static_cast<int>(cv::bytes_per_row_of_plane(b, i));
    if (!data[i]) return false;
  }
  return true;
}

std::uint32_t even_up(std::uint32_t side) { return side + (side & 1U); }

// The most libx264 may raise its quantiser to. Past H.264's own 51 its VBV
// holds the rate by thinning the residual (a busy screen the rate cannot
// afford blurs), and its last two steps strip whole blocks of it. Under slice
// threads a slice of cheap rows beside a noisy one was then coded at 69 as
// skipped blocks frame after frame, rate restored or not: its band of the
// picture (a strip of cells below the noise) stood still until the next key,
// and again after it. At 68 that strip came out grey, at 67 and below it
// reads right; the rate is held as at 69 from 65 up (a 720p terminal
// scrolling at 1.5 Mbit/s: a second at 1.47 times the rate at 64, twice it
// at 63).
constexpr int kX264HighestQp = 66;

// Where a session's rate leaves at least this many bits a pixel of each
// picture, its pictures are entropy-coded with CAVLC rather than CABAC. On a
// moving 1080p screen at 24 Mbit/s CABAC cost a quarter of the host's CPU a
// picture (26.7 against 19.9 ms) for bits the rate does not miss; where bits
// are scarce its tenth fewer (0.6 dB at 2 Mbit/s, 720p30) is worth the time.
// Both stay High profile: the 8×8 transform is what signals it.
constexpr double kCavlcFromBitsPerPixel = 0.1;

// Whether the context's rate is scarce enough for CABAC (see above).
bool x264_cabac(const AVCodecContext& c) {
  const double pixels_a_second = static_cast<double>(c.width) * c.height * av_q2d(c.framerate);
  return pixels_a_second <= 0 || static_cast<double>(c.bit_rate) < kCavlcFromBitsPerPixel * pixels_a_second;
}

// Repeats the picture's last column and row (`w` × `h`, odd sides) into the
// frame's padding, so the pixel a 4:2:0 stream adds is a copy, not black.
void repeat_edges(AVFrame* frame, int w, int h) {
  std::uint8_t* luma = frame->data[0];
  const std::ptrdiff_t stride = frame->linesize[0];
  if (w < frame->width)
    for (std::ptrdiff_t y = 0; y < h; ++y) luma[(y * stride) + w] = luma[(y * stride) + w - 1];
  if (h < frame->height)
    std::memcpy(luma + (h * stride), luma + ((h - 1) * stride), static_cast<std::size_t>(frame->width));
}

// The frame's planes for the converter.
I420Planes planes_of(AVFrame* frame) {
  return {frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]};
}

// Whether two pictures' planes lie alike in buffers of one size, so that
// one's buffers can stand in for the other's.
bool same_layout(const AVFrame* a, const AVFrame* b) {
  if (a->format != b->format) return false;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    if ((a->buf[i] == nullptr) != (b->buf[i] == nullptr) || a->linesize[i] != b->linesize[i]) return false;
    if (a->buf[i] != nullptr && (a->buf[i]->size != b->buf[i]->size || av_buffer_is_writable(a->buf[i]) == 0 ||
                                 av_buffer_is_writable(b->buf[i]) == 0))
      return false;
    if ((a->data[i] == nullptr) != (b->data[i] == nullptr)) return false;
  }
  return a->buf[0] != nullptr && a->extended_data == a->data && b->extended_data == b->data;
}

// Swaps the pictures' buffers (and the planes in them); their sizes and
// everything else stay.
void trade_buffers(AVFrame* a, AVFrame* b) {
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    std::swap(a->buf[i], b->buf[i]);
    std::swap(a->data[i], b->data[i]);
  }
}

}  // namespace

struct AvEncoder::X264 {
  x264_param_t param{};
  x264_t* encoder = nullptr;
  // The last picture handed over came out coded: the next one's unchanged
  // blocks are unchanged against what libx264 holds.
  bool last_coded = false;
  X264() = default;
  X264(const X264&) = delete;
  X264& operator=(const X264&) = delete;
  ~X264() {
    if (encoder) x264_encoder_close(encoder);
  }
};

namespace {

// libx264 set up as libavcodec sets it up from the context `c` (its rate,
// VBV, key interval, quantiser ceiling, threads, colour description) with
// the options the session asks for; none when it refuses.
std::unique_ptr<AvEncoder::X264> open_x264(const AVCodecContext* c, bool capped_quality) {
  auto x = std::make_unique<AvEncoder::X264>();
  x264_param_t& p = x->param;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
  p.i_log_level = X264_LOG_ERROR;
  p.i_csp = X264_CSP_I420;
  p.i_width = c->width;
  p.i_height = c->height;
  p.vui.i_colorprim = AVCOL_PRI_BT709;
  p.vui.i_transfer = AVCOL_TRC_BT709;
  p.vui.i_colmatrix = AVCOL_SPC_BT709;
  p.vui.b_fullrange = 0;
  p.i_fps_num = static_cast<std::uint32_t>(c->framerate.num);
  p.i_fps_den = static_cast<std::uint32_t>(c->framerate.den);
  p.i_timebase_num = static_cast<std::uint32_t>(c->time_base.num);
  p.i_timebase_den = static_cast<std::uint32_t>(c->time_base.den);
  p.i_keyint_max = c->gop_size;
  p.i_bframe = 0;
  p.i_threads = c->thread_count;
  p.b_sliced_threads = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(c->bit_rate / 1000);
  p.rc.i_vbv_max_bitrate = static_cast<int>(c->rc_max_rate / 1000);
  p.rc.i_vbv_buffer_size = c->rc_buffer_size / 1000;
  if (capped_quality) {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = static_cast<float>(kCappedQuality);
  }
  p.rc.i_qp_max = c->qmax;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_cabac = x264_cabac(*c) ? 1 : 0;
  p.analyse.b_transform_8x8 = 1;
  p.analyse.b_mb_info = 1;
  if (x264_param_apply_profile(&p, "high") < 0) return nullptr;
  // Its worker threads carry the encoder's name, for per-thread accounting.
  const platform::runtime::ScopedThreadName naming("vt-encoder");
  x->encoder = x264_encoder_open(&p);
  if (!x->encoder) return nullptr;
  return x;
}

// Hands libx264 the context's rate where it moved, as libavcodec does
// before each picture.
void reconfigure_x264(AvEncoder::X264& x, const AVCodecContext* c) {
  x264_param_t& p = x.param;
  const int buffer = c->rc_buffer_size / 1000;
  const auto ceiling = static_cast<int>(c->rc_max_rate / 1000);
  if (p.rc.i_vbv_buffer_size != buffer || p.rc.i_vbv_max_bitrate != ceiling) {
    p.rc.i_vbv_buffer_size = buffer;
    p.rc.i_vbv_max_bitrate = ceiling;
    x264_encoder_reconfig(x.encoder, &p);
  }
  const auto average = static_cast<int>(c->bit_rate / 1000);
  if (p.rc.i_rc_method == X264_RC_ABR && p.rc.i_bitrate != average) {
    p.rc.i_bitrate = average;
    x264_encoder_reconfig(x.encoder, &p);
  }
}

}  // namespace

Scaler::~Scaler() {
  sws_freeContext(ctx_);
  sws_freeContext(i420_);
  av_frame_free(&scratch_);
}

AVFrame* Scaler::scratch_like(const AVFrame* frame) {
  if (scratch_ && scratch_->width == frame->width && scratch_->height == frame->height) return scratch_;
  av_frame_free(&scratch_);
  scratch_ = av_frame_alloc();
  if (!scratch_) return nullptr;
  scratch_->format = AV_PIX_FMT_YUV420P;
  scratch_->width = frame->width;
  scratch_->height = frame->height;
  if (av_frame_get_buffer(scratch_, 0) < 0) av_frame_free(&scratch_);
  return scratch_;
}

void Scaler::remember(const AVFrame* src) {
  const std::size_t row = std::size_t{4} * static_cast<std::size_t>(src->width);
  last_.resize(row * static_cast<std::size_t>(src->height));
  for (int y = 0; y < src->height; ++y)
    std::memcpy(last_.data() + row * static_cast<std::size_t>(y),
                src->data[0] + static_cast<std::ptrdiff_t>(y) * src->linesize[0], row);
}

bool Scaler::convert_changed(const AVFrame* src, AVFrame* frame, const std::vector<cv::RowBand>* candidates) {
  const int h = src->height;
  if (!kept_) return false;
  // Rows the producer says are as before need no converting (a glyph's
  // picture is otherwise converted whole to find its few rows).
  std::vector<char> maybe(static_cast<std::size_t>(h), candidates == nullptr ? 1 : 0);
  if (candidates != nullptr)
    for (const auto& band : *candidates)
      for (std::uint32_t y = band.first; y < std::min<std::uint32_t>(band.end, static_cast<std::uint32_t>(h)); ++y)
        maybe[y] = 1;
  // Without a note, the last source's own rows (kept for such pictures
  // only) say which rows are as before, without converting them.
  const std::size_t row = std::size_t{4} * static_cast<std::size_t>(src->width);
  const auto source_row = [&](int y) { return src->data[0] + static_cast<std::ptrdiff_t>(y) * src->linesize[0]; };
  const bool compared = candidates == nullptr && last_.size() == row * static_cast<std::size_t>(h);
  if (compared)
    for (int y = 0; y < h; ++y)
      maybe[static_cast<std::size_t>(y)] =
          std::memcmp(source_row(y), last_.data() + row * static_cast<std::size_t>(y), row) != 0 ? 1 : 0;
  const auto may_differ = [&](int y) { return maybe[static_cast<std::size_t>(y)] != 0; };
  // Runs of those rows, on chroma rows (two luma rows each); runs closer
  // than this are converted as one, a slice costing more than a few rows.
  constexpr int kJoinGap = 16;
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < h;) {
    if (!may_differ(y)) {
      ++y;
      continue;
    }
    const int y0 = y & ~1;
    int y1 = y + 1;
    for (int k = y + 1, same = 0; k < h && same <= kJoinGap; ++k) {
      if (may_differ(k)) {
        y1 = k + 1;
        same = 0;
      } else {
        ++same;
      }
    }
    y1 = std::min(h, (y1 + 1) & ~1);
    runs.emplace_back(y0, y1);
    y = y1;
  }
  const std::size_t across = (static_cast<std::size_t>(src->width) + kBlock - 1) / kBlock;
  unchanged_.assign(across * ((static_cast<std::size_t>(h) + kBlock - 1) / kBlock), 1);
  blocks_across_ = across;
  if (runs.empty()) return true;
  // The kept rows no longer follow the frame until brought up to date below.
  if (!compared) last_ = {};
  AVFrame* fresh = scratch_like(frame);
  if (!fresh) return false;
  // Each run starts on a chroma row and ends on one or at the picture's
  // lone last row, so its chroma rows come out whole.
  for (const auto& [y0, y1] : runs)
    bgra_to_i420(src->data[0], src->linesize[0], src->width, h, y0, y1, planes_of(fresh));
  if (compared)
    for (int y = 0; y < h; ++y)
      if (may_differ(y)) std::memcpy(last_.data() + row * static_cast<std::size_t>(y), source_row(y), row);
  // A run over every row leaves the scratch picture whole: it then becomes
  // the frame's (the buffers trade places) rather than being copied in, a
  // full picture's copy saved each time the whole screen moves.
  const bool trade = runs.size() == 1 && runs.front() == std::pair{0, h} && same_layout(fresh, frame);
  // Each plane's rows of the runs that came out otherwise, and the 16 × 16
  // blocks (8 × 8 of each chroma plane) they differ in, are taken over.
  const auto take = [&](int plane, int y, std::size_t width, std::size_t block_w, std::size_t block_row) {
    const std::uint8_t* got = fresh->data[plane] + static_cast<std::ptrdiff_t>(y) * fresh->linesize[plane];
    std::uint8_t* held = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
    if (!clear_differing_blocks(got, held, width, block_w, unchanged_.data() + block_row * across, across)) return;
    if (!trade) std::memcpy(held, got, width);
  };
  const auto luma_w = static_cast<std::size_t>(src->width);
  const std::size_t chroma_w = (luma_w + 1) / 2;
  for (const auto& [y0, y1] : runs) {
    for (int y = y0; y < y1; ++y) take(0, y, luma_w, kBlock, static_cast<std::size_t>(y) / kBlock);
    for (int c = y0 / 2; c < (y1 + 1) / 2; ++c) {
      take(1, c, chroma_w, kBlock / 2, static_cast<std::size_t>(c) / (kBlock / 2));
      take(2, c, chroma_w, kBlock / 2, static_cast<std::size_t>(c) / (kBlock / 2));
    }
  }
  if (trade) trade_buffers(fresh, frame);
  return true;
}

bool Scaler::to_i420(cv::PixelBufferRef source, AVFrame* frame, bool frame_holds_last) {
  unchanged_.clear();
  AVPixelFormat fmt = av_format(cv::pixel_format(source));
  if (fmt == AV_PIX_FMT_NONE) return false;
  ReadLock lock(source);
  if (!lock.ok) return false;
  const std::uint8_t* data[4];
  int stride[4];
  if (!planes_of(source, data, stride)) return false;
  const I420Key key{static_cast<int>(cv::width(source)), static_cast<int>(cv::height(source)), fmt, frame->width,
                    frame->height};
  // A BGRA picture of the frame's own size goes through our own converter
  // (a fifth of the library's CPU time); scaling and the other
  // formats through the library.
  const bool direct = fmt == AV_PIX_FMT_BGRA && frame->format == AV_PIX_FMT_YUV420P && key.src_width == key.dst_width &&
                      key.src_height == key.dst_height;
  if (!(key == i420_key_)) {
    sws_freeContext(i420_);
    i420_ = nullptr;
    i420_key_ = key;
    kept_ = false;
  }
  if (!direct && i420_ == nullptr) {
    i420_ = sws_alloc_context();
    if (!i420_) return false;
    av_opt_set_int(i420_, "srcw", key.src_width, 0);
    av_opt_set_int(i420_, "srch", key.src_height, 0);
    av_opt_set_int(i420_, "src_format", fmt, 0);
    av_opt_set_int(i420_, "dstw", key.dst_width, 0);
    av_opt_set_int(i420_, "dsth", key.dst_height, 0);
    av_opt_set_int(i420_, "dst_format", AV_PIX_FMT_YUV420P, 0);
    // Chroma read at full width and averaged over each 2 × 2 block: the
    // mean the host's own converter takes, and half the time of the
    // bilinear path, which also placed chroma off its blocks.
    av_opt_set_int(i420_, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP, 0);
    // One band of rows a thread: a 1080p picture took 4 ms on one.
    av_opt_set_int(i420_, "threads", threads_, 0);
    int initialised = 0;
    {
      // The library's worker threads take the name of the thread that opens
      // it, so per-thread CPU accounting finds the encoder by name.
      // Its worker threads carry the encoder's name (see above).
      const platform::runtime::ScopedThreadName naming("vt-encoder");
      initialised = sws_init_context(i420_, nullptr, nullptr);
    }
    if (initialised < 0) {
      sws_freeContext(i420_);
      i420_ = nullptr;
      return false;
    }
    if (fmt == AV_PIX_FMT_BGRA) {
      // The stream says BT.709, limited range (as the encoder's colour
      // description and the host's own converter do); swscale's default is
      // BT.601, which a decoder reading the description shows with red and
      // blue off by several steps.
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(i420_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
  }
  // The source as a reference-counted frame over the buffer's own bytes, so
  // the threaded path reads it in place rather than copying it first.
  AVFrame* src = av_frame_alloc();
  if (!src) return false;
  src->format = fmt;
  src->width = key.src_width;
  src->height = key.src_height;
  for (int i = 0; i < 4 && data[i]; ++i) {
    src->data[i] = const_cast<std::uint8_t*>(data[i]);  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
    src->linesize[i] = stride[i];
  }
  const std::size_t bytes = static_cast<std::size_t>(stride[0]) * static_cast<std::size_t>(key.src_height);
  src->buf[0] = av_buffer_create(
      src->data[0], bytes, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  // What the producer says changed since the picture the frame holds.
  const std::optional<cv::PictureNote> note = cv::picture_note(source);
  std::optional<std::vector<cv::RowBand>> candidates;
  if (note && last_source_ != 0 && note->source == last_source_)
    candidates = cv::rows_changed_since(*note, last_picture_);
  last_source_ = 0;
  bool ok = false;
  if (src->buf[0]) {
    ok = direct && frame_holds_last && convert_changed(src, frame, candidates ? &*candidates : nullptr);
    if (!ok && direct) {
      ok = frame->data[0] != nullptr || av_frame_get_buffer(frame, 0) >= 0;
      if (ok) bgra_to_i420(data[0], stride[0], key.src_width, key.src_height, 0, key.src_height, planes_of(frame));
      kept_ = ok;
      last_ = {};
    } else if (!ok) {
      ok = sws_scale_frame(i420_, frame, src) >= 0;
      kept_ = false;
      last_ = {};
    }
  }
  if (!ok) kept_ = false;
  // A picture with a note needs no copy of itself for the next one to be
  // compared with; one without has its rows kept (the first time whole).
  if (!kept_ || note) {
    last_ = {};
  } else if (last_.empty()) {
    remember(src);
  }
  av_frame_free(&src);
  if (ok && kept_ && note) {
    last_source_ = note->source;
    last_picture_ = note->picture;
  }
  return ok;
}

bool Scaler::transfer(cv::PixelBufferRef source, cv::PixelBufferRef destination) {
  if (cv::pixel_format(source) != cv::kPixelFormat32BGRA || cv::pixel_format(destination) != cv::kPixelFormat32BGRA) {
    return false;
  }
  ReadLock src_lock(source);
  if (!src_lock.ok) return false;
  if (cv::lock_base_address(destination, 0) != 0) return false;
  bool ok = false;
  const std::uint8_t* sdata[4];
  int sstride[4];
  if (planes_of(source, sdata, sstride) && cv::base_address(destination)) {
    std::uint8_t* ddata[4] = {cv::base_address(destination), nullptr, nullptr, nullptr};
    int dstride[4] = {static_cast<int>(cv::bytes_per_row(destination)), 0, 0, 0};
    int sw = static_cast<int>(cv::width(source));
    int sh = static_cast<int>(cv::height(source));
    ctx_ = sws_getCachedContext(ctx_, sw, sh, AV_PIX_FMT_BGRA, static_cast<int>(cv::width(destination)),
                                static_cast<int>(cv::height(destination)), AV_PIX_FMT_BGRA, SWS_LANCZOS, nullptr,
                                nullptr, nullptr);
    ok = ctx_ && sws_scale(ctx_, sdata, sstride, 0, sh, ddata, dstride) > 0;
  }
  cv::unlock_base_address(destination, 0);
  return ok;
}

std::unique_ptr<AvEncoder> AvEncoder::open(const EncoderConfig& config) {
  quiet_library_logs();
  const AVCodec* codec = avcodec_find_encoder_by_name(config.hevc ? "libx265" : "libx264");
  if (!codec) return nullptr;
  std::unique_ptr<AvEncoder> enc(new AvEncoder());
  enc->config_ = config;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  enc->ctx_ = c;
  // 4:2:0 codes whole chroma samples: an odd side is padded by one pixel.
  // Padding to the codec's blocks and the crop back to the picture in the
  // sequence header are the library's own.
  c->width = static_cast<int>(even_up(config.width));
  c->height = static_cast<int>(even_up(config.height));
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // The colour description goes into the stream, so a decoder shows the
  // colours the frames were converted with.
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  int fps = config.fps < 1 ? 1 : config.fps;
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  c->bit_rate = config.bitrate > 0 ? config.bitrate : 2'000'000;
  enc->asked_bps_ = static_cast<std::int32_t>(c->bit_rate);
  enc->asked_max_bps_ = config.max_bitrate;
  enc->asked_buffer_bits_ = config.buffer_bits;
  // libx264 takes a new rate only when it was opened with a VBV.
  c->rc_max_rate = config.max_bitrate;
  c->rc_buffer_size = config.buffer_bits;
  // A ceiling at the average (the host's data-rate limits, or none on a
  // low-latency session) is held by the VBV alone over a constant quality
  // finer than any the rate affords on a busy screen: the buffer then fills
  // at the ceiling and the pictures spend it, as a hardware encoder spends its
  // average on moving content. libx264's own average rate with such a VBV
  // and no look-ahead settled at quantiser 51 on a scrolling terminal and
  // delivered 60 to 80 % of the rate. A ceiling above the average keeps that
  // average rate, which holds the average under the ceiling's bursts.
  enc->capped_quality_ =
      !config.hevc && config.max_bitrate > 0 && config.buffer_bits > 0 && config.max_bitrate <= c->bit_rate;
  if (enc->capped_quality_) av_opt_set_double(c->priv_data, "crf", kCappedQuality, 0);
  c->gop_size = config.max_key_interval < 1 ? 1 : config.max_key_interval;
  c->max_b_frames = 0;
  // Slices of one picture (the zero-latency tune), never frames in flight.
  c->thread_count = kCodecThreads;
  if (config.max_qp) c->qmax = *config.max_qp;
  if (!config.hevc) c->qmax = std::min(config.max_qp.value_or(kX264HighestQp), kX264HighestQp);
  std::string params;
  if (config.hevc) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    params = "log-level=error:repeat-headers=1:bframes=0:info=0:frame-threads=1:rc-lookahead=0:keyint=" +
             std::to_string(c->gop_size);
    if (config.max_qp) params += ":qpmax=" + std::to_string(*config.max_qp);
    av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
  } else {
    // A hardware encoder keeps up with the screen; of libx264's presets only
    // the fastest comes near at 1080p on a busy machine (superfast took
    // twice as long a picture, and every millisecond of it is latency). Its
    // 8×8 transform stays on: the session was asked for High profile, which
    // a stream without it does not signal; CABAC is chosen by the rate.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:annexb=1:8x8dct=1", 0);
  }
  if (config.hevc) {
    // Its worker threads carry the encoder's name (see above).
    const platform::runtime::ScopedThreadName naming("vt-encoder");
    if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
  } else {
    enc->x264_ = open_x264(c, enc->capped_quality_);
    if (!enc->x264_) return nullptr;
  }
  enc->frame_ = av_frame_alloc();
  enc->packet_ = av_packet_alloc();
  if (!enc->frame_ || !enc->packet_) return nullptr;
  enc->frame_->format = AV_PIX_FMT_YUV420P;
  enc->frame_->width = c->width;
  enc->frame_->height = c->height;
  if (av_frame_get_buffer(enc->frame_, 0) < 0) return nullptr;
  return enc;
}

AvEncoder::~AvEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

void AvEncoder::set_bitrate(std::int32_t bps, std::int32_t max_bps, std::int32_t buffer_bits) {
  // libx264 re-reads the context's rate and VBV before each picture; libx265
  // keeps its opening rate, which a stand-in can live with.
  if (bps <= 0) return;
  asked_bps_ = bps;
  asked_max_bps_ = max_bps;
  asked_buffer_bits_ = buffer_bits;
  apply_rate();
}

namespace {
// Picture intervals outside these bounds count as the bound: a pause of the
// screen is not a slow picture rate.
constexpr double kShortestIntervalUs = 1'000;
constexpr double kLongestIntervalUs = 250'000;
// The rescaling stays within these factors, and a new one is handed over
// only when it differs from the last by more than 5 %.
constexpr double kLeastScale = 0.25;
constexpr double kMostScale = 8;
constexpr double kScaleStep = 0.05;
// Pictures that come more slowly than the expected rate are budgeted the
// expected picture's share and this much of the rest of their interval:
// most of the rate is still spent on a screen that is slower on its own,
// but a host that holds each picture until its link has carried the last
// unit has every unit carried sooner than the wait before it, so its
// pictures draw back to the screen's cadence. Budgeted the whole interval,
// each held picture is as large as its wait and holds the next as long:
// every cadence the host is pushed to by a large key stays.
constexpr double kSlowShare = 0.8;

std::int64_t scaled(std::int32_t bps, double scale) {
  const double v = static_cast<double>(bps) * scale;
  return v >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<std::int64_t>(v);
}
}  // namespace

void AvEncoder::apply_rate() {
  // The VBV buffer stays in bits: rescaled, the ceiling over it covers the
  // same real time.
  ctx_->bit_rate = scaled(asked_bps_, applied_scale_);
  ctx_->rc_max_rate = scaled(asked_max_bps_, applied_scale_);
  ctx_->rc_buffer_size = asked_buffer_bits_;
  if (!capped_quality_) return;
  // The VBV is all that holds the rate: it never opens above the average,
  // nor goes (a ceiling or buffer of 0 would leave the quality unbounded).
  const std::int32_t ceiling = asked_max_bps_ > 0 && asked_max_bps_ <= asked_bps_ ? asked_max_bps_ : asked_bps_;
  ctx_->rc_max_rate = scaled(ceiling, applied_scale_);
  if (asked_buffer_bits_ <= 0) ctx_->rc_buffer_size = std::max(asked_bps_ / 4, 1);
}

AvEncoder::HandedRate AvEncoder::handed_rate() const {
  return {ctx_->bit_rate, ctx_->rc_max_rate, ctx_->rc_buffer_size};
}

void AvEncoder::note_time_stamp(std::int64_t pts_us) {
  const std::optional<std::int64_t> last = last_stamp_us_;
  last_stamp_us_ = pts_us;
  if (!last || pts_us <= *last) return;
  const double delta =
      std::clamp(static_cast<double>(pts_us) - static_cast<double>(*last), kShortestIntervalUs, kLongestIntervalUs);
  if (intervals_us_.size() == kIntervalWindow) intervals_us_.erase(intervals_us_.begin());
  intervals_us_.push_back(delta);
  // Their mean, the longest left out once there are three: an uneven
  // screen's pictures still get nearly all the time between them, and one
  // long wait among them (a held picture) none of it.
  double sum = 0;
  double longest = 0;
  for (const double d : intervals_us_) {
    sum += d;
    longest = std::max(longest, d);
  }
  const std::size_t n = intervals_us_.size();
  const double interval = n >= 3 ? (sum - longest) / static_cast<double>(n - 1) : sum / static_cast<double>(n);
  const double fps = std::max(config_.fps, 1);
  const double measured = interval * fps / 1e6;
  const double budgeted = measured > 1 ? 1 + ((measured - 1) * kSlowShare) : measured;
  const double scale = std::clamp(budgeted, kLeastScale, kMostScale);
  if (std::abs((scale / applied_scale_) - 1) <= kScaleStep) return;
  applied_scale_ = scale;
  apply_rate();
}

std::optional<EncodedOutput> AvEncoder::encode(cv::PixelBufferRef image, bool force_key,
                                               std::optional<std::int64_t> pts_us) {
  // libx265 keeps its opening rate.
  if (pts_us && !config_.hevc) note_time_stamp(*pts_us);
  // A copy made writable keeps its bytes: the frame still holds the last
  // picture converted, unless that conversion failed.
  if (av_frame_make_writable(frame_) < 0) return std::nullopt;
  const bool holds_last = frame_holds_last_;
  frame_holds_last_ = false;
  // The picture is converted at its own size; the chroma of an odd side is
  // whole already (half the side, rounded up), its luma is repeated.
  const int coded_w = frame_->width;
  const int coded_h = frame_->height;
  frame_->width = static_cast<int>(config_.width);
  frame_->height = static_cast<int>(config_.height);
  const bool converted = scaler_.to_i420(image, frame_, holds_last);
  frame_->width = coded_w;
  frame_->height = coded_h;
  if (!converted) return std::nullopt;
  repeat_edges(frame_, static_cast<int>(config_.width), static_cast<int>(config_.height));
  frame_holds_last_ = true;
  frame_->pts = next_pts_++;
  if (x264_) return encode_x264(force_key);
  frame_->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(ctx_, frame_) < 0) return std::nullopt;
  int r = avcodec_receive_packet(ctx_, packet_);
  if (r < 0) return std::nullopt;
  EncodedOutput out =
      units_of(packet_->data, static_cast<std::size_t>(packet_->size), (packet_->flags & AV_PKT_FLAG_KEY) != 0);
  av_packet_unref(packet_);
  return out;
}

std::optional<EncodedOutput> AvEncoder::encode_x264(bool force_key) {
  X264& x = *x264_;
  reconfigure_x264(x, ctx_);
  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_I420;
  pic.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    pic.img.plane[i] = frame_->data[i];
    pic.img.i_stride[i] = frame_->linesize[i];
  }
  pic.i_pts = frame_->pts;
  // A key is an IDR, as libavcodec's forced-idr asks.
  pic.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // The blocks the conversion found unchanged, for libx264 to skip without
  // searching them (it still codes one whose reference was coded coarser).
  const auto& unchanged = scaler_.unchanged_blocks();
  const auto across = static_cast<std::size_t>((x.param.i_width + 15) / 16);
  const auto down = static_cast<std::size_t>((x.param.i_height + 15) / 16);
  if (x.last_coded && !force_key && scaler_.blocks_across() == across && unchanged.size() == across * down) {
    auto* info = static_cast<std::uint8_t*>(
        std::malloc(unchanged.size()));  // NOLINT(cppcoreguidelines-no-malloc): libx264 frees it
    if (info) {
      for (std::size_t i = 0; i < unchanged.size(); ++i) info[i] = unchanged[i] != 0 ? X264_MBINFO_CONSTANT : 0;
      pic.prop.mb_info = info;
      pic.prop.mb_info_free = std::free;
    }
  }
  x.last_coded = false;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t coded;
  const int bytes = x264_encoder_encode(x.encoder, &nals, &count, &pic, &coded);
  if (bytes <= 0 || count <= 0) return std::nullopt;
  x.last_coded = true;
  // The units' payloads lie one after the other.
  return units_of(nals[0].p_payload, static_cast<std::size_t>(bytes), coded.b_keyframe != 0);
}

EncodedOutput AvEncoder::units_of(const std::uint8_t* data, std::size_t size, bool key) const {
  EncodedOutput out;
  out.key = key;
  for (auto [p, n] : split_annex_b(data, size)) {
    bool param = false;
    bool skip = false;
    if (config_.hevc) {
      int type = (p[0] >> 1) & 63;
      param = type >= 32 && type <= 34;
      skip = type == 35 || type == 39 || type == 40;  // delimiters and SEI
    } else {
      int type = p[0] & 31;
      param = type == 7 || type == 8;
      skip = type == 9 || type == 6;
    }
    if (param) {
      out.parameter_sets.emplace_back(p, p + n);
    } else if (!skip) {
      std::uint32_t len = static_cast<std::uint32_t>(n);
      std::uint8_t be[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      out.length_prefixed.insert(out.length_prefixed.end(), be, be + 4);
      out.length_prefixed.insert(out.length_prefixed.end(), p, p + n);
    }
  }
  return out;
}

}  // namespace platform::mac::videotoolbox::internal
