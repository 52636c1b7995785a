/*
 * Decodes H.264, HEVC and AV1 samples with libavcodec and hands each picture to a callback as a
 * BGRA pixel buffer. A format description goes into a session, which opens a decoder from it; each
 * decode call sends one sample and drains the frames that are ready, converting them with
 * libswscale. The callback runs on the calling thread, inside the decode call. Session state has
 * no lock, so calls on one session must not overlap.
 */
#include "platform/mac/videotoolbox/decompression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <utility>

namespace platform::mac::videotoolbox {

namespace cv = platform::mac::corevideo;

namespace {

// Null means no decoder. For AV1, libdav1d is preferred by name, with libavcodec's default AV1
// decoder as the fallback.
const AVCodec* find_decoder(std::uint32_t codec_type) {
  switch (codec_type) {
    case kCodecTypeH264: return avcodec_find_decoder(AV_CODEC_ID_H264);
    case kCodecTypeHevc: return avcodec_find_decoder(AV_CODEC_ID_HEVC);
    case kCodecTypeAv1:
      if (const AVCodec* d = avcodec_find_decoder_by_name("libdav1d")) return d;
      return avcodec_find_decoder(AV_CODEC_ID_AV1);
    default: return nullptr;
  }
}

}  // namespace

// Owns the raw libav objects, hence no copying. decompression_session_create hands out a session
// only after open succeeded, so decode can rely on packet_ and frame_ for as long as ctx_ is set.
class DecompressionSession {
 public:
  DecompressionSession(VideoFormatDescriptionRef format, DecompressionOutput output)
      : format_(std::move(format)), output_(std::move(output)) {}
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;
  ~DecompressionSession() { invalidate(); }

  // An early return leaves what was allocated so far in the members, and the destructor frees it.
  OSStatus open() {
    const AVCodec* codec = find_decoder(format_->codec);
    if (codec == nullptr) return kErrCouldNotFindVideoDecoder;
    ctx_ = avcodec_alloc_context3(codec);
    if (ctx_ == nullptr) return kErrCouldNotFindVideoDecoder;
    ctx_->width = format_->width;
    ctx_->height = format_->height;
    // Frame threading would hold pictures back by some samples. One thread and the low-delay flag
    // let a picture come out in the call that sent its sample.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (!format_->atom.empty()) {
      // The decoder may read past the end, so zeroed padding follows the data, but extradata_size
      // leaves it out: a 40-byte atom gives a size of 40. The context owns this buffer and frees
      // it.
      ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(format_->atom.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (ctx_->extradata == nullptr) return kErrCouldNotFindVideoDecoder;
      std::memcpy(ctx_->extradata, format_->atom.data(), format_->atom.size());
      ctx_->extradata_size = static_cast<int>(format_->atom.size());
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return kErrFormatDescription;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    return packet_ != nullptr && frame_ != nullptr ? 0 : kErrCouldNotFindVideoDecoder;
  }

  OSStatus decode(std::span<const std::uint8_t> sample) {
    if (ctx_ == nullptr) return kErrInvalidSessionDecode;
    if (av_new_packet(packet_, static_cast<int>(sample.size())) < 0) return kErrVideoDecoderBadData;
    std::memcpy(packet_->data, sample.data(), sample.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    // The decoder holds its own reference to what it took, so the packet is released whether or
    // not the send worked.
    av_packet_unref(packet_);
    if (sent < 0) return kErrVideoDecoderBadData;
    for (;;) {
      const int got = avcodec_receive_frame(ctx_, frame_);
      // Nothing more is ready, which counts as success even if this sample gave no picture and the
      // callback never ran.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
      if (got < 0) return kErrVideoDecoderBadData;
      deliver();
      av_frame_unref(frame_);
    }
  }

  // The free calls accept null and each pointer ends up null, so a second call, or the destructor
  // after one, does nothing. The null ctx_ is what makes decode refuse later samples.
  void invalidate() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

 private:
  void deliver() {
    const int w = frame_->width;
    const int h = frame_->height;
    // The scaler is reused while size and format stay the same and rebuilt when they change, so a
    // stream may switch resolution. Source and target sizes are equal; only the pixel format is
    // converted.
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_BGRA,
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
    auto image = sws_ == nullptr ? std::nullopt
                                 : cv::make(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                            cv::kPixelFormat32BGRA, {.surface_backed = true});
    if (!image) {
      output_(kErrVideoDecoderBadData, nullptr);
      return;
    }
    cv::lock_base_address(image->get(), 0);
    std::uint8_t* planes[4] = {cv::base_address(image->get()), nullptr, nullptr, nullptr};
    // The buffer's own row length is used because rows may be padded: 1280 pixels need 5120 bytes,
    // but the stride can be larger.
    const int strides[4] = {static_cast<int>(cv::bytes_per_row(image->get())), 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, h, planes, strides);
    cv::unlock_base_address(image->get(), 0);
    output_(0, image->get());
  }

  VideoFormatDescriptionRef format_;
  DecompressionOutput output_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
};

// Asks only whether libavcodec has a decoder for the type, not whether hardware does the work.
bool is_hardware_decode_supported(std::uint32_t codec_type) { return find_decoder(codec_type) != nullptr; }

OSStatus video_format_description_create(std::uint32_t codec, std::int32_t width, std::int32_t height,
                                         std::string atom_key, std::span<const std::uint8_t> atom,
                                         VideoFormatDescriptionRef* out) {
  // The codec and atom aren't checked here; an unknown codec fails when a session is created.
  if (out == nullptr || width <= 0 || height <= 0) return kErrFormatDescription;
  *out = std::make_shared<const VideoFormatDescription>(
      VideoFormatDescription{.codec = codec,
                             .width = width,
                             .height = height,
                             .atom_key = std::move(atom_key),
                             .atom = std::vector<std::uint8_t>(atom.begin(), atom.end())});
  return 0;
}

OSStatus decompression_session_create(const VideoFormatDescriptionRef& format, DecompressionOutput output,
                                      DecompressionSessionRef* out) {
  if (out == nullptr || !format || !output) return kErrFormatDescription;
  auto session = std::make_shared<DecompressionSession>(format, std::move(output));
  // On failure the half-open session is destroyed here and *out keeps its old value.
  if (const OSStatus st = session->open(); st != 0) return st;
  *out = std::move(session);
  return 0;
}

OSStatus decompression_session_decode_frame(DecompressionSession& session, std::span<const std::uint8_t> sample) {
  return session.decode(sample);
}

void decompression_session_invalidate(DecompressionSession& session) { session.invalidate(); }

}  // namespace platform::mac::videotoolbox
