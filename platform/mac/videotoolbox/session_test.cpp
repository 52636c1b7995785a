#include "platform/mac/videotoolbox/session.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/mac/videotoolbox/internal/av_encoder.h"

namespace platform::mac::videotoolbox {
namespace {
namespace cv = corevideo;

struct Out {
  std::uintptr_t refcon = 0;
  OSStatus status = 0;
  InfoFlags flags = 0;
  std::optional<EncodedSample> sample;
};

struct Sink {
  std::mutex mu;
  std::vector<Out> outs;
  std::thread::id thread;
};

void on_output(void* ctx, std::uintptr_t refcon, OSStatus status, InfoFlags flags, const EncodedSample* sample) {
  auto* sink = static_cast<Sink*>(ctx);
  std::lock_guard lock(sink->mu);
  sink->thread = std::this_thread::get_id();
  sink->outs.push_back({refcon, status, flags, sample ? std::optional<EncodedSample>(*sample) : std::nullopt});
}

cv::PixelBufferHandle frame(std::uint32_t w, std::uint32_t h, int seed) {
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
  cv::lock_base_address(pb->get(), 0);
  auto* base = cv::base_address(pb->get());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w * 4; ++x) {
      base[y * cv::bytes_per_row(pb->get()) + x] = static_cast<std::uint8_t>(x + y * 3 + seed * 7);
    }
  }
  cv::unlock_base_address(pb->get(), 0);
  return *pb;
}

// NAL units of a length-prefixed sample.
std::vector<std::vector<std::uint8_t>> nals(const std::vector<std::uint8_t>& d) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  while (i + 4 <= d.size()) {
    std::size_t n = (std::size_t{d[i]} << 24) | (std::size_t{d[i + 1]} << 16) | (std::size_t{d[i + 2]} << 8) | d[i + 3];
    i += 4;
    if (n == 0 || n > d.size() - i) break;
    out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  EXPECT_EQ(i, d.size());
  return out;
}

EncoderSpecification ll_spec() {
  EncoderSpecification s;
  s.enable_low_latency_rate_control = true;
  return s;
}

// A solid BGRA frame of one colour.
cv::PixelBufferHandle solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
  cv::lock_base_address(pb->get(), 0);
  auto* base = cv::base_address(pb->get());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = base + (std::size_t{y} * cv::bytes_per_row(pb->get())) + (std::size_t{x} * 4);
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
  cv::unlock_base_address(pb->get(), 0);
  return *pb;
}

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::clear_faults(); }
};

class CodecTest : public SessionTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(CodecTest, DeliversLengthPrefixedUnitsWithParameterSetsOnKeyFramesOnItsOwnThread) {
  Sink sink;
  SessionRef s = nullptr;
  ASSERT_EQ(create_compression_session(64, 48, GetParam(), {}, on_output, &sink, &s), kNoErr);
  ASSERT_EQ(set_property(s, Property::AverageBitRate, std::int32_t{500'000}), kNoErr);
  ASSERT_EQ(set_property(s, Property::MaxKeyFrameInterval, std::int32_t{1000}), kNoErr);
  ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
  FrameOptions key;
  key.force_key_frame = true;
  for (int i = 0; i < 6; ++i) {
    auto pb = frame(64, 48, i);
    InfoFlags flags = 0;
    ASSERT_EQ(encode_frame(s, pb.get(), {std::int64_t{i} * 1000, 1'000'000}, {1, 60}, i == 3 ? &key : nullptr,
                           static_cast<std::uintptr_t>(100 + i), &flags),
              kNoErr);
  }
  ASSERT_EQ(complete_frames(s), kNoErr);
  {
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.outs.size(), 6u);
    EXPECT_TRUE(sink.thread != std::this_thread::get_id());
    std::size_t want_sets = GetParam() == Codec::Hevc ? 3 : 2;
    for (std::size_t i = 0; i < 6; ++i) {
      const auto& o = sink.outs[i];
      EXPECT_EQ(o.refcon, 100 + i);
      ASSERT_TRUE(o.sample);
      ASSERT_EQ(o.sample->attachments.size(), 1u);
      bool key_frame = i == 0 || i == 3;
      EXPECT_EQ(o.sample->attachments[0].not_sync, !key_frame) << i;
      ASSERT_TRUE(o.sample->format);
      EXPECT_EQ(o.sample->format->parameter_sets.size(), want_sets);
      EXPECT_EQ(o.sample->presentation_time.value, static_cast<std::int64_t>(i * 1000));
      ASSERT_TRUE(o.sample->data);
      auto units = nals(*o.sample->data);
      ASSERT_FALSE(units.empty());
      for (const auto& u : units) {
        int type = GetParam() == Codec::Hevc ? (u[0] >> 1) & 63 : u[0] & 31;
        // Only slices: parameter sets live in the format description.
        if (GetParam() == Codec::Hevc) {
          EXPECT_LT(type, 32);
        } else {
          EXPECT_TRUE(type == 1 || type == 5) << type;
        }
      }
    }
    const std::uint8_t* sps = nullptr;
    std::size_t size = 0, count = 0;
    std::size_t sps_index = GetParam() == Codec::Hevc ? 1 : 0;
    ASSERT_EQ(parameter_set_at_index(*sink.outs[0].sample->format, sps_index, &sps, &size, &count), kNoErr);
    EXPECT_EQ(count, want_sets);
    if (GetParam() == Codec::Hevc) {
      EXPECT_EQ((sps[0] >> 1) & 63, 33);
    } else {
      EXPECT_EQ(sps[0] & 31, 7);
      EXPECT_EQ(sps[1], 100);  // High profile
    }
    EXPECT_EQ(parameter_set_at_index(*sink.outs[0].sample->format, count, &sps, &size, nullptr), kErrParameterSetIndex);
  }
  release(s);
  EXPECT_EQ(testing::live_sessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::Values(Codec::H264, Codec::Hevc));

// What a browser's decoder shows depends on the colour description in the
// stream and on the matrix the frames were converted with: both BT.709,
// limited range. Under BT.601 pure red would come out as Y 81, Cb 90.
TEST_P(CodecTest, FramesAreConvertedAndDescribedAsBt709LimitedRange) {
  Sink sink;
  SessionRef s = nullptr;
  ASSERT_EQ(create_compression_session(64, 48, GetParam(), {}, on_output, &sink, &s), kNoErr);
  ASSERT_EQ(set_property(s, Property::AverageBitRate, std::int32_t{2'000'000}), kNoErr);
  ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
  auto pb = solid(64, 48, 255, 0, 0);
  InfoFlags flags = 0;
  ASSERT_EQ(encode_frame(s, pb.get(), {0, 1'000'000}, {1, 60}, nullptr, 1, &flags), kNoErr);
  ASSERT_EQ(complete_frames(s), kNoErr);
  std::vector<std::uint8_t> annexb;
  const auto put = [&annexb](const std::uint8_t* p, std::size_t n) {
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), p, p + n);
  };
  {
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.outs.size(), 1u);
    ASSERT_TRUE(sink.outs[0].sample && sink.outs[0].sample->format && sink.outs[0].sample->data);
    const auto& format = *sink.outs[0].sample->format;
    for (std::size_t i = 0; i < format.parameter_sets.size(); ++i) {
      const std::uint8_t* set = nullptr;
      std::size_t size = 0;
      ASSERT_EQ(parameter_set_at_index(format, i, &set, &size, nullptr), kNoErr);
      put(set, size);
    }
    for (const auto& u : nals(*sink.outs[0].sample->data)) put(u.data(), u.size());
  }
  release(s);

  const AVCodec* codec = avcodec_find_decoder(GetParam() == Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  ASSERT_NE(dec, nullptr);
  ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  packet->data = annexb.data();
  packet->size = static_cast<int>(annexb.size());
  ASSERT_EQ(avcodec_send_packet(dec, packet), 0);
  ASSERT_EQ(avcodec_send_packet(dec, nullptr), 0);
  ASSERT_EQ(avcodec_receive_frame(dec, picture), 0);
  EXPECT_EQ(picture->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(picture->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(picture->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(picture->color_range, AVCOL_RANGE_MPEG);
  const int y = picture->data[0][24 * picture->linesize[0] + 32];
  const int cb = picture->data[1][12 * picture->linesize[1] + 16];
  const int cr = picture->data[2][12 * picture->linesize[2] + 16];
  // BT.709 limited range: red is Y 63, Cb 102, Cr 240.
  EXPECT_NEAR(y, 63, 3);
  EXPECT_NEAR(cb, 102, 3);
  EXPECT_NEAR(cr, 240, 3);
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
}

// A grey picture with a white one-pixel line across each of `rows`.
cv::PixelBufferHandle lined(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& rows) {
  auto pb = solid(w, h, 128, 128, 128);
  cv::lock_base_address(pb.get(), 0);
  for (const std::uint32_t y : rows)
    std::memset(cv::base_address(pb.get()) + (std::size_t{y} * cv::bytes_per_row(pb.get())), 255, std::size_t{w} * 4);
  cv::unlock_base_address(pb.get(), 0);
  return pb;
}

// A session's first unit, parameter sets first, as one Annex B buffer.
std::vector<std::uint8_t> first_unit_annex_b(Sink& sink) {
  std::vector<std::uint8_t> annexb;
  const auto put = [&annexb](const std::uint8_t* p, std::size_t n) {
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), p, p + n);
  };
  std::lock_guard lock(sink.mu);
  if (sink.outs.empty() || !sink.outs[0].sample || !sink.outs[0].sample->format || !sink.outs[0].sample->data)
    return annexb;
  const auto& format = *sink.outs[0].sample->format;
  for (std::size_t i = 0; i < format.parameter_sets.size(); ++i) {
    const std::uint8_t* set = nullptr;
    std::size_t size = 0;
    if (parameter_set_at_index(format, i, &set, &size, nullptr) == kNoErr) put(set, size);
  }
  for (const auto& u : nals(*sink.outs[0].sample->data)) put(u.data(), u.size());
  return annexb;
}

struct Decoded {
  int width = 0;
  int height = 0;
  // Mean luma of each row.
  std::vector<int> row_luma;
};

std::optional<Decoded> decode_one(Codec codec_id, std::vector<std::uint8_t>& annexb) {
  const AVCodec* codec = avcodec_find_decoder(codec_id == Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (codec == nullptr) return std::nullopt;
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::optional<Decoded> out;
  packet->data = annexb.data();
  packet->size = static_cast<int>(annexb.size());
  if (avcodec_open2(dec, codec, nullptr) == 0 && avcodec_send_packet(dec, packet) == 0 &&
      avcodec_send_packet(dec, nullptr) == 0 && avcodec_receive_frame(dec, picture) == 0) {
    out = Decoded{picture->width, picture->height, {}};
    for (int y = 0; y < picture->height; ++y) {
      long sum = 0;
      for (int x = 0; x < picture->width; ++x) sum += picture->data[0][(y * picture->linesize[0]) + x];
      out->row_luma.push_back(static_cast<int>(sum / picture->width));
    }
  }
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  return out;
}

// The stream shows the screen at its own size, last row included, however
// it sits against the codec's blocks: a decoder crops what the encoder padded.
// 4:2:0 crops in steps of two pixels, so an odd side shows one more pixel,
// a copy of the last.
TEST_P(CodecTest, TheDecodedPictureHasTheSessionsSizeAndItsLastRows) {
  struct Case {
    std::uint32_t w, h;
    int shown_w, shown_h;
  };
  for (const Case c : {Case{1920, 1080, 1920, 1080}, Case{1366, 768, 1366, 768}, Case{201, 101, 202, 102}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Sink sink;
    SessionRef s = nullptr;
    ASSERT_EQ(create_compression_session(c.w, c.h, GetParam(), {}, on_output, &sink, &s), kNoErr);
    ASSERT_EQ(set_property(s, Property::AverageBitRate, std::int32_t{20'000'000}), kNoErr);
    ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
    const std::uint32_t last = c.h - 1;
    const std::uint32_t above = c.h - 9;
    auto pb = lined(c.w, c.h, {above, last});
    InfoFlags flags = 0;
    ASSERT_EQ(encode_frame(s, pb.get(), {0, 1'000'000}, {1, 60}, nullptr, 1, &flags), kNoErr);
    ASSERT_EQ(complete_frames(s), kNoErr);
    auto annexb = first_unit_annex_b(sink);
    release(s);
    const auto d = decode_one(GetParam(), annexb);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.shown_w);
    ASSERT_EQ(d->height, c.shown_h);
    // White is luma 235 and this grey 126 in limited range.
    EXPECT_GT(d->row_luma[last], 200);
    EXPECT_GT(d->row_luma[above], 200);
    EXPECT_LT(d->row_luma[above - 2], 160);
    EXPECT_LT(d->row_luma[above + 2], 160);
    EXPECT_LT(d->row_luma[last - 2], 160);
    if (c.shown_h > static_cast<int>(c.h)) EXPECT_GT(d->row_luma[c.h], 200);  // the padding repeats the last row
  }
}

TEST_F(SessionTest, ScriptedFailuresLandWhereAsked) {
  testing::Faults f;
  f.low_latency_create_status = kErrCouldNotFindVideoEncoder;
  f.refuse_set[Property::MaxFrameDelayCount] = kErrPropertyNotSupported;
  f.encode_status[1] = kErrVideoEncoderMalfunction;
  f.drop_at_submit.insert(2);
  f.callback_status[3] = -12345;
  f.drop_in_callback.insert(4);
  f.null_sample.insert(5);
  testing::set_faults(f);
  Sink sink;
  SessionRef s = nullptr;
  EXPECT_EQ(create_compression_session(64, 48, Codec::H264, ll_spec(), on_output, &sink, &s),
            kErrCouldNotFindVideoEncoder);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(create_compression_session(64, 48, Codec::H264, {}, on_output, &sink, &s), kNoErr);
  EXPECT_EQ(set_property(s, Property::MaxFrameDelayCount, std::int32_t{1}), kErrPropertyNotSupported);
  // LTR exists only with low-latency rate control.
  EXPECT_EQ(set_property(s, Property::EnableLTR, true), kErrPropertyNotSupported);
  EXPECT_EQ(set_property(s, Property::MaxAllowedFrameQP, std::int32_t{60}), kErrParameter);
  std::vector<OSStatus> statuses;
  std::vector<InfoFlags> submit_flags;
  for (int i = 0; i < 7; ++i) {
    auto pb = frame(64, 48, i);
    InfoFlags flags = 0;
    statuses.push_back(
        encode_frame(s, pb.get(), {i, 1'000'000}, {1, 60}, nullptr, static_cast<std::uintptr_t>(i), &flags));
    submit_flags.push_back(flags);
  }
  complete_frames(s);
  EXPECT_EQ(statuses, (std::vector<OSStatus>{0, kErrVideoEncoderMalfunction, 0, 0, 0, 0, 0}));
  EXPECT_EQ(submit_flags[2] & kInfoFrameDropped, kInfoFrameDropped);
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.outs.size(), 5u);  // frames 0, 3, 4, 5, 6
  EXPECT_EQ(sink.outs[0].refcon, 0u);
  EXPECT_TRUE(sink.outs[0].sample);
  EXPECT_EQ(sink.outs[1].status, -12345);
  EXPECT_FALSE(sink.outs[1].sample);
  EXPECT_EQ(sink.outs[2].flags & kInfoFrameDropped, kInfoFrameDropped);
  EXPECT_FALSE(sink.outs[2].sample);
  EXPECT_EQ(sink.outs[3].status, 0);
  EXPECT_FALSE(sink.outs[3].sample);
  EXPECT_TRUE(sink.outs[4].sample);
  release(s);
}

// Faults limited to one codec leave the other codec's sessions alone.
TEST_F(SessionTest, FaultsForOneCodecSpareTheOther) {
  testing::Faults f;
  f.create_status = kErrCouldNotFindVideoEncoder;
  f.drop_in_callback.insert(0);
  f.only_codec = Codec::Hevc;
  testing::set_faults(f);
  Sink sink;
  SessionRef s = nullptr;
  EXPECT_EQ(create_compression_session(64, 48, Codec::Hevc, {}, on_output, &sink, &s), kErrCouldNotFindVideoEncoder);
  ASSERT_EQ(create_compression_session(64, 48, Codec::H264, {}, on_output, &sink, &s), kNoErr);
  auto pb = frame(64, 48, 0);
  ASSERT_EQ(encode_frame(s, pb.get(), {0, 1'000'000}, {1, 60}, nullptr, 0, nullptr), kNoErr);
  complete_frames(s);
  release(s);
  f.create_status.reset();
  testing::set_faults(f);
  ASSERT_EQ(create_compression_session(64, 48, Codec::Hevc, {}, on_output, &sink, &s), kNoErr);
  ASSERT_EQ(encode_frame(s, pb.get(), {0, 1'000'000}, {1, 60}, nullptr, 1, nullptr), kNoErr);
  complete_frames(s);
  release(s);
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.outs.size(), 2u);
  EXPECT_TRUE(sink.outs[0].sample) << "the H.264 frame is encoded";
  EXPECT_EQ(sink.outs[1].flags & kInfoFrameDropped, kInfoFrameDropped) << "the HEVC frame is dropped";
}

TEST_F(SessionTest, LowLatencyLtrSessionsTagKeyAndRefreshFramesAndRecordAcknowledgements) {
  Sink sink;
  SessionRef s = nullptr;
  ASSERT_EQ(create_compression_session(64, 48, Codec::H264, ll_spec(), on_output, &sink, &s), kNoErr);
  ASSERT_EQ(set_property(s, Property::EnableLTR, true), kNoErr);
  ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
  FrameOptions refresh{.force_ltr_refresh = true, .acknowledged_ltr_tokens = std::vector<std::int64_t>{1}};
  for (int i = 0; i < 3; ++i) {
    auto pb = frame(64, 48, i);
    ASSERT_EQ(encode_frame(s, pb.get(), {i, 1'000'000}, {1, 60}, i == 2 ? &refresh : nullptr, 0, nullptr), kNoErr);
  }
  complete_frames(s);
  {
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.outs.size(), 3u);
    EXPECT_EQ(sink.outs[0].sample->attachments[0].require_ltr_acknowledgement_token, 1);
    EXPECT_FALSE(sink.outs[1].sample->attachments[0].require_ltr_acknowledgement_token);
    EXPECT_EQ(sink.outs[2].sample->attachments[0].require_ltr_acknowledgement_token, 2);
    EXPECT_TRUE(sink.outs[2].sample->attachments[0].not_sync);
  }
  auto frames = testing::submitted_frames(s);
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_TRUE(frames[2].options);
  EXPECT_EQ(frames[2].options->acknowledged_ltr_tokens, std::vector<std::int64_t>{1});
  std::optional<PropertyValue> v;
  EXPECT_EQ(copy_property(s, Property::UsingHardwareAcceleratedVideoEncoder, &v), kNoErr);
  EXPECT_EQ(v, PropertyValue{true});
  invalidate(s);
  auto pb = frame(64, 48, 0);
  EXPECT_EQ(encode_frame(s, pb.get(), {0, 1'000'000}, {1, 60}, nullptr, 0, nullptr), kErrInvalidSession);
  release(s);
}

// A terminal that keeps printing: rows of random glyphs, white on black,
// scrolling up `step` text rows per picture with new rows at the bottom.
class ScrollingText {
 public:
  ScrollingText(std::uint32_t w, std::uint32_t h, std::uint32_t step = 1)
      : w_(w), h_(h), rows_(h / kCellH + 1), step_(step) {
    for (std::uint32_t r = 0; r < rows_; ++r) cells_.push_back(random_row());
  }
  cv::PixelBufferHandle next() {
    for (std::uint32_t r = 0; r < step_; ++r) {
      cells_.erase(cells_.begin());
      cells_.push_back(random_row());
    }
    auto pb = cv::make(w_, h_, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
    cv::lock_base_address(pb->get(), 0);
    auto* base = cv::base_address(pb->get());
    const std::size_t stride = cv::bytes_per_row(pb->get());
    for (std::uint32_t y = 0; y < h_; ++y) {
      const auto& row = cells_[y / kCellH];
      for (std::uint32_t x = 0; x < w_; ++x) {
        const std::uint16_t glyph = row[x / kCellW];
        const bool ink = ((glyph >> ((x % kCellW) % 4 + 4 * ((y % kCellH) / 4))) & 1) != 0;
        std::uint8_t* px = base + (std::size_t{y} * stride) + (std::size_t{x} * 4);
        px[0] = px[1] = px[2] = ink ? 230 : 20;
        px[3] = 255;
      }
    }
    cv::unlock_base_address(pb->get(), 0);
    return *pb;
  }

 private:
  static constexpr std::uint32_t kCellW = 8;
  static constexpr std::uint32_t kCellH = 16;
  std::vector<std::uint16_t> random_row() {
    std::vector<std::uint16_t> row(w_ / kCellW + 1);
    for (auto& g : row) g = static_cast<std::uint16_t>(rng_() & 0xffff);
    return row;
  }
  std::uint32_t w_;
  std::uint32_t h_;
  std::uint32_t rows_;
  std::uint32_t step_;
  std::mt19937 rng_{7};
  std::vector<std::vector<std::uint16_t>> cells_;
};

// The session's average bit rate, and on a default session its data-rate
// limits, bind the encoder on a busy picture: after a drop from a generous
// opening rate, every second of output stays within what the new rate
// allows.
TEST_F(SessionTest, TheOutputHoldsTheAverageAndDataRateLimitsOnABusyScreen) {
  struct Case {
    const char* name;
    bool low_latency;
    std::int32_t open_bps;
    std::int32_t target_bps;
  };
  const Case cases[] = {
      {"low latency, 24 Mbit/s then 750 kbit/s", true, 24'000'000, 750'000},
      {"low latency, 400 kbit/s from the start", true, 400'000, 400'000},
      {"default engine, 24 Mbit/s then 750 kbit/s with limits", false, 24'000'000, 750'000},
  };
  constexpr std::uint32_t kW = 640;
  constexpr std::uint32_t kH = 368;
  constexpr int kFps = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    SessionRef s = nullptr;
    ASSERT_EQ(create_compression_session(kW, kH, Codec::H264, c.low_latency ? ll_spec() : EncoderSpecification{},
                                         on_output, &sink, &s),
              kNoErr);
    ASSERT_EQ(set_property(s, Property::AverageBitRate, c.open_bps), kNoErr);
    ASSERT_EQ(set_property(s, Property::ExpectedFrameRate, std::int32_t{kFps}), kNoErr);
    ASSERT_EQ(set_property(s, Property::MaxKeyFrameInterval, std::int32_t{100'000}), kNoErr);
    const auto limits = [&](std::int32_t bps) {
      return PropertyValue{std::vector<Number>{bps / 8, 1.0, bps / 32, 0.25}};
    };
    if (!c.low_latency) ASSERT_EQ(set_property(s, Property::DataRateLimits, limits(c.open_bps)), kNoErr);
    ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
    ScrollingText screen(kW, kH);
    constexpr int kFrames = 4 * kFps;
    for (int i = 0; i < kFrames; ++i) {
      if (i == kFps / 2 && c.open_bps != c.target_bps) {
        ASSERT_EQ(set_property(s, Property::AverageBitRate, c.target_bps), kNoErr);
        if (!c.low_latency) ASSERT_EQ(set_property(s, Property::DataRateLimits, limits(c.target_bps)), kNoErr);
      }
      auto pb = screen.next();
      ASSERT_EQ(encode_frame(s, pb.get(), {i, kFps}, {1, kFps}, nullptr, 0, nullptr), kNoErr);
    }
    ASSERT_EQ(complete_frames(s), kNoErr);
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.outs.size(), static_cast<std::size_t>(kFrames));
    // Each whole second from the first on, after the drop has settled.
    for (int second = 1; second < kFrames / kFps; ++second) {
      std::uint64_t bytes = 0;
      for (int i = second * kFps; i < (second + 1) * kFps; ++i) {
        ASSERT_TRUE(sink.outs[static_cast<std::size_t>(i)].sample);
        bytes += sink.outs[static_cast<std::size_t>(i)].sample->data->size();
      }
      EXPECT_LE(bytes * 8, static_cast<std::uint64_t>(c.target_bps) * 5 / 4) << "second " << second;
    }
    release(s);
  }
}

// The rate libx264 is handed follows the pictures' usual interval: it spends
// its rate over pictures at the expected rate, so more pictures a second
// than expected get a smaller rate each, and fewer get a larger one (the
// expected picture's share and four fifths of the rest of the interval);
// one long wait among them changes nothing. The VBV buffer stays in bits, a
// later rate change keeps the rescaling, and time stamps that do not
// advance are passed over. libx265 keeps its opening rate.
TEST(AvEncoderRate, TheRateHandedOverIsRescaledToThePicturesIntervals) {
  using internal::AvEncoder;
  using internal::EncoderConfig;
  using Handed = AvEncoder::HandedRate;
  struct Case {
    const char* name;
    bool hevc;
    std::int64_t interval_us;
    Handed handed;
    // The interval before the fourth picture, when not `interval_us`.
    std::int64_t wait_us = 0;
  };
  // Expected: 50 pictures a second; asked: 1 Mbit/s under a 2 Mbit/s ceiling
  // over 500 kbit.
  const Case cases[] = {
      {"at the expected rate", false, 20'000, {1'000'000, 2'000'000, 500'000}},
      {"20 of 50 pictures a second", false, 50'000, {2'200'000, 4'400'000, 500'000}},
      {"at the expected rate, one long wait", false, 20'000, {1'000'000, 2'000'000, 500'000}, 250'000},
      {"20 of 50, one long wait", false, 50'000, {2'200'000, 4'400'000, 500'000}, 250'000},
      {"100 of 50 pictures a second", false, 10'000, {500'000, 1'000'000, 500'000}},
      {"a screen that pauses: eight times the rate at most", false, 2'000'000, {8'000'000, 16'000'000, 500'000}},
      {"a burst of pictures: a quarter of the rate at least", false, 100, {250'000, 500'000, 500'000}},
      {"HEVC, 20 of 50", true, 50'000, {1'000'000, 2'000'000, 500'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = AvEncoder::open(EncoderConfig{.hevc = c.hevc,
                                             .width = 64,
                                             .height = 48,
                                             .bitrate = 1'000'000,
                                             .max_bitrate = 2'000'000,
                                             .buffer_bits = 500'000,
                                             .fps = 50,
                                             .low_latency = true});
    ASSERT_TRUE(enc);
    constexpr std::int64_t kStartUs = 5'000'000'000;
    std::int64_t pts = kStartUs;
    for (int i = 0; i < 6; ++i) {
      if (i > 0) pts += i == 3 && c.wait_us != 0 ? c.wait_us : c.interval_us;
      auto pb = frame(64, 48, i);
      ASSERT_TRUE(enc->encode(pb.get(), i == 0, pts));
    }
    EXPECT_EQ(enc->handed_rate(), c.handed);
    // A stamp that goes back, and one that repeats, leave it as it is.
    auto pb = frame(64, 48, 9);
    ASSERT_TRUE(enc->encode(pb.get(), false, kStartUs));
    ASSERT_TRUE(enc->encode(pb.get(), false, kStartUs));
    EXPECT_EQ(enc->handed_rate(), c.handed);
    // A new rate is rescaled as the old one was.
    enc->set_bitrate(500'000, 1'000'000, 250'000);
    EXPECT_EQ(enc->handed_rate(), (Handed{c.handed.bps / 2, c.handed.max_bps / 2, 250'000}));
  }
}

// Encodes `seconds` of a scrolling terminal (`step` text rows a picture) at
// `bps` with the limits the host sets (the default engine) or none (low
// latency), `sent_fps` pictures a second stamped on a capture clock, and
// gives the bytes of each whole second after the first (the opening key's).
struct ScrollRun {
  bool low_latency;
  std::int32_t bps;
  int expected_fps;
  int sent_fps;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t step;  // text rows scrolled a picture
  int seconds;
};

void encode_scrolling(const ScrollRun& run, std::vector<std::uint64_t>& per_second) {
  Sink sink;
  SessionRef s = nullptr;
  ASSERT_EQ(create_compression_session(run.width, run.height, Codec::H264,
                                       run.low_latency ? ll_spec() : EncoderSpecification{}, on_output, &sink, &s),
            kNoErr);
  const std::unique_ptr<CompressionSession, void (*)(SessionRef)> owned(s, [](SessionRef r) { release(r); });
  ASSERT_EQ(set_property(s, Property::AverageBitRate, run.bps), kNoErr);
  ASSERT_EQ(set_property(s, Property::ExpectedFrameRate, std::int32_t{run.expected_fps}), kNoErr);
  ASSERT_EQ(set_property(s, Property::MaxKeyFrameInterval, std::int32_t{100'000}), kNoErr);
  if (!run.low_latency) {
    const PropertyValue limits{std::vector<Number>{run.bps / 8, 1.0, run.bps / 32, 0.25}};
    ASSERT_EQ(set_property(s, Property::DataRateLimits, limits), kNoErr);
  }
  ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
  ScrollingText screen(run.width, run.height, run.step);
  const int frames = run.seconds * run.sent_fps;
  // Microsecond stamps from an instant far from 0, as a capture clock's.
  constexpr std::int64_t kStartUs = 5'000'000'000;
  for (int i = 0; i < frames; ++i) {
    auto pb = screen.next();
    const std::int64_t pts = kStartUs + (std::int64_t{i} * 1'000'000 / run.sent_fps);
    ASSERT_EQ(encode_frame(s, pb.get(), {pts, 1'000'000}, {1, run.sent_fps}, nullptr, 0, nullptr), kNoErr);
  }
  ASSERT_EQ(complete_frames(s), kNoErr);
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.outs.size(), static_cast<std::size_t>(frames));
  for (int second = 1; second < run.seconds; ++second) {
    std::uint64_t bytes = 0;
    for (int i = second * run.sent_fps; i < (second + 1) * run.sent_fps; ++i) {
      ASSERT_TRUE(sink.outs[static_cast<std::size_t>(i)].sample);
      bytes += sink.outs[static_cast<std::size_t>(i)].sample->data->size();
    }
    per_second.push_back(bytes);
  }
}

// A hardware encoder spends its average rate on a screen that keeps it busy,
// however many pictures a second the screen sends: the output comes near the
// rate and never far above it, also when fewer pictures come than the
// expected rate (their time stamps tell). Counting pictures at the expected
// rate gave a third of the rate when a third came. While libx264 coded at
// its own average rate, a second of the default engine's output under its
// limits ranged from 40 to 80 % of the rate on a loaded machine, and one of
// the low-latency engine's from 41 to 99 %, so the floor here is half the
// rate, on the low-latency engine; the delivered rate's own tolerance is
// TheOutputDeliversTheAverageRateOnAMovingScreen's.
TEST_F(SessionTest, TheOutputSpendsTheAverageRateOverThePicturesTimeStamps) {
  struct Case {
    const char* name;
    bool low_latency;
    std::int32_t bps;
    int expected_fps;
    int sent_fps;
  };
  const Case cases[] = {
      {"low latency, 1.5 Mbit/s, 30 of 30 pictures a second", true, 1'500'000, 30, 30},
      {"low latency, 1.5 Mbit/s, 20 of 60 pictures a second", true, 1'500'000, 60, 20},
      {"low latency, 3 Mbit/s, 20 of 60 pictures a second", true, 3'000'000, 60, 20},
      {"default engine with limits, 3 Mbit/s, 20 of 30 pictures a second", false, 3'000'000, 30, 20},
  };
  // The bench's screen: a terminal whose text scrolls faster than any
  // encoder predicts.
  constexpr int kSeconds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> per_second;
    ASSERT_NO_FATAL_FAILURE(
        encode_scrolling({c.low_latency, c.bps, c.expected_fps, c.sent_fps, 1280, 720, 3, kSeconds}, per_second));
    std::uint64_t total_bytes = 0;
    for (std::size_t i = 0; i < per_second.size(); ++i) {
      total_bytes += per_second[i];
      EXPECT_LE(static_cast<double>(per_second[i] * 8), 1.15 * c.bps) << "second " << i + 1;
    }
    if (c.low_latency) {
      EXPECT_GE(static_cast<double>(total_bytes * 8) / (kSeconds - 1), 0.5 * c.bps);
    }
  }
}

// A session whose data-rate limits sit at its average (as the host sets
// them), or a low-latency one without limits, delivers its average on a
// moving screen within a tenth either way, at 30 and 60 pictures a second,
// and no second goes far over it. libx264's own average rate under that
// ceiling delivered 56 to 79 % of these rates here and 72 to 80 % of the
// ladder's 750 kbit/s rung on a 720p terminal: a ladder that climbs only
// at 90 % of its rung then never climbs.
TEST_F(SessionTest, TheOutputDeliversTheAverageRateOnAMovingScreen) {
  struct Case {
    const char* name;
    bool low_latency;
    std::int32_t bps;
    int fps;
  };
  const Case cases[] = {
      {"default engine with limits, 750 kbit/s at 30", false, 750'000, 30},
      {"default engine with limits, 1.5 Mbit/s at 30", false, 1'500'000, 30},
      {"default engine with limits, 750 kbit/s at 60", false, 750'000, 60},
      {"low latency, 1.5 Mbit/s at 30", true, 1'500'000, 30},
  };
  constexpr int kSeconds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> per_second;
    ASSERT_NO_FATAL_FAILURE(encode_scrolling({c.low_latency, c.bps, c.fps, c.fps, 640, 368, 2, kSeconds}, per_second));
    std::uint64_t total_bytes = 0;
    for (std::size_t i = 0; i < per_second.size(); ++i) {
      total_bytes += per_second[i];
      EXPECT_LE(static_cast<double>(per_second[i] * 8), 1.15 * c.bps) << "second " << i + 1;
    }
    const double delivered = static_cast<double>(total_bytes * 8) / (kSeconds - 1);
    EXPECT_GE(delivered, 0.9 * c.bps);
    EXPECT_LE(delivered, 1.1 * c.bps);
  }
}

// A host paces its pictures by the link (each waits while the bytes sent
// are ahead of the rate: a bucket filled at the rate, at most half a second
// ahead, drained by every unit) from a screen that offers one every 33 ms.
// The opening key holds the picture after it a fifth of a second (no more
// than the quarter second of the tightest window; the default engine's
// second-long one let it take twice that), and another key comes a second
// in; from the second second on the pictures come at the screen's cadence,
// and most of the rate is spent. Budgeting each picture the wait before it
// made it as large as the wait and held the next one as long: the cadence
// stayed where the key had pushed it (11 or 12 pictures a second here).
TEST_F(SessionTest, ALinkPacedHostReturnsToTheScreensCadenceAfterALargeKey) {
  struct Case {
    const char* name;
    bool low_latency;
  };
  const Case cases[] = {{"default engine with limits", false}, {"low latency", true}};
  constexpr std::int32_t kBps = 1'500'000;
  constexpr double kBytesPerS = kBps / 8.0;
  constexpr std::int64_t kScreenIntervalUs = 1'000'000 / 30;
  constexpr std::int64_t kStartUs = 5'000'000'000;
  constexpr std::int64_t kKeyAtUs = kStartUs + 1'000'000;
  constexpr std::int64_t kWatchFromUs = kStartUs + 2'000'000;
  constexpr std::int64_t kEndUs = kStartUs + 4'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    SessionRef s = nullptr;
    ASSERT_EQ(create_compression_session(640, 368, Codec::H264, c.low_latency ? ll_spec() : EncoderSpecification{},
                                         on_output, &sink, &s),
              kNoErr);
    const std::unique_ptr<CompressionSession, void (*)(SessionRef)> owned(s, [](SessionRef r) { release(r); });
    ASSERT_EQ(set_property(s, Property::AverageBitRate, kBps), kNoErr);
    ASSERT_EQ(set_property(s, Property::MaxKeyFrameInterval, std::int32_t{100'000}), kNoErr);
    if (!c.low_latency) {
      const PropertyValue limits{std::vector<Number>{kBps / 8, 1.0, kBps / 32, 0.25}};
      ASSERT_EQ(set_property(s, Property::DataRateLimits, limits), kNoErr);
    }
    ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
    ScrollingText screen(640, 368, 2);
    const FrameOptions key{.force_key_frame = true};
    bool keyed = false;
    std::optional<std::uint64_t> opening_bytes;
    double level = 0;
    std::int64_t level_at = kStartUs;
    int watched_pictures = 0;
    std::uint64_t watched_bytes = 0;
    for (std::int64_t t = kStartUs; t < kEndUs;) {
      const bool force = !keyed && t >= kKeyAtUs;
      keyed = keyed || force;
      auto pb = screen.next();
      ASSERT_EQ(encode_frame(s, pb.get(), {t, 1'000'000}, {1, 60}, force ? &key : nullptr, 0, nullptr), kNoErr);
      ASSERT_EQ(complete_frames(s), kNoErr);
      std::uint64_t bytes = 0;
      {
        std::lock_guard lock(sink.mu);
        ASSERT_TRUE(sink.outs.back().sample && sink.outs.back().sample->data);
        bytes = sink.outs.back().sample->data->size();
      }
      if (!opening_bytes) opening_bytes = bytes;
      if (t >= kWatchFromUs) {
        ++watched_pictures;
        watched_bytes += bytes;
      }
      level = std::min(level + (kBytesPerS * static_cast<double>(t - level_at) / 1e6), kBytesPerS / 2);
      level -= static_cast<double>(bytes);
      level_at = t;
      // The next picture the screen offers, or the first once the debt is paid.
      std::int64_t next = t + kScreenIntervalUs;
      if (level < 0) next = std::max(next, t + static_cast<std::int64_t>(std::ceil(-level / kBytesPerS * 1e6)));
      t = next;
    }
    // The opening key held the next picture more than four of the screen's,
    // and no longer than the quarter second the tightest window allows.
    ASSERT_TRUE(opening_bytes);
    EXPECT_GT(static_cast<double>(*opening_bytes), kBytesPerS * 4 * kScreenIntervalUs / 1e6);
    EXPECT_LE(static_cast<double>(*opening_bytes), kBytesPerS / 4);
    const double seconds = static_cast<double>(kEndUs - kWatchFromUs) / 1e6;
    EXPECT_GE(watched_pictures / seconds, 27.0);
    EXPECT_GE(static_cast<double>(watched_bytes * 8) / seconds, 0.8 * kBps);
    EXPECT_LE(static_cast<double>(watched_bytes * 8) / seconds, 1.15 * kBps);
  }
}

// A session lives as long as its viewer: its record of submissions keeps the
// latest ones, in order and with their numbers, and stays the same size
// however many frames go through; every frame is still encoded.
TEST_F(SessionTest, KeepsOnlyTheLatestSubmissionsHoweverLongItRuns) {
  Sink sink;
  SessionRef s = nullptr;
  ASSERT_EQ(create_compression_session(64, 48, Codec::H264, {}, on_output, &sink, &s), kNoErr);
  // Released before the sink goes, also when an assertion ends the test early.
  const std::unique_ptr<CompressionSession, void (*)(SessionRef)> owned(s, [](SessionRef r) { release(r); });
  ASSERT_EQ(prepare_to_encode_frames(s), kNoErr);
  const FrameOptions key{.force_key_frame = true};
  auto pb = frame(64, 48, 0);
  const std::uint64_t total = (2 * testing::kSubmittedFramesKept) + 3;
  const std::uint64_t key_at = total - 2;
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto t = static_cast<std::int64_t>(i);
    ASSERT_EQ(encode_frame(s, pb.get(), {t, 1'000'000}, {1, 60}, i == key_at ? &key : nullptr, 0, nullptr), kNoErr);
    ASSERT_LE(testing::submitted_frames(s).size(), testing::kSubmittedFramesKept) << "after frame " << i;
  }
  complete_frames(s);
  auto frames = testing::submitted_frames(s);
  ASSERT_EQ(frames.size(), testing::kSubmittedFramesKept);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint64_t number = total - testing::kSubmittedFramesKept + i;
    EXPECT_EQ(frames[i].number, number);
    EXPECT_EQ(frames[i].options.has_value(), number == key_at) << "frame " << number;
  }
  ASSERT_TRUE(frames[frames.size() - 2].options);
  EXPECT_TRUE(frames[frames.size() - 2].options->force_key_frame);
  {
    std::lock_guard lock(sink.mu);
    EXPECT_EQ(sink.outs.size(), total);
  }
}

TEST_F(SessionTest, TransferScalesBgraIntoTheDestinationSize) {
  TransferRef t = nullptr;
  ASSERT_EQ(create_pixel_transfer_session(&t), kNoErr);
  auto src = frame(64, 48, 1);
  auto dst = cv::make(32, 24, cv::kPixelFormat32BGRA);
  ASSERT_TRUE(dst);
  EXPECT_EQ(transfer_image(t, src.get(), dst->get()), kNoErr);
  invalidate(t);
  EXPECT_EQ(transfer_image(t, src.get(), dst->get()), kErrParameter);
  release(t);
}

}  // namespace
}  // namespace platform::mac::videotoolbox
