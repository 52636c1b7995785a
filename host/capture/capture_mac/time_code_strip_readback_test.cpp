// The time-code strip survives the real encoder: burned into a captured
// picture, encoded by the H.264 stand-in (x264) and decoded by FFmpeg, the
// strip's blocks read back to the time that was burned.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "host/capture/capture_mac/pixels.h"
#include "host/capture/time_code_strip/time_code_strip.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"

namespace tavric_host::capture_mac {
namespace {

using encode_vt_mac::VtAu;

// The last decoded picture's luma at the middle of each strip column, on the
// strip's middle row; none when nothing decoded.
std::optional<std::vector<std::uint8_t>> decoded_strip(const std::vector<std::uint8_t>& annex_b, int height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return std::nullopt;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  std::optional<std::vector<std::uint8_t>> out;
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(annex_b.size())) == 0) {
    std::memcpy(pkt->data, annex_b.data(), annex_b.size());
    (void)avcodec_send_packet(ctx, pkt);
    (void)avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, pic) == 0) {
      std::vector<std::uint8_t> columns;
      columns.reserve(64);
      const std::uint8_t* row = pic->data[0] + (static_cast<std::ptrdiff_t>(height - 3) * pic->linesize[0]);
      for (int k = 0; k < 64; ++k) columns.push_back(row[3 + (3 * k)]);
      out = std::move(columns);
      av_frame_unref(pic);
    }
  }
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

TEST(TcStripReadback, TheBurnedTimeReadsBackFromTheDecodedFrame) {
  constexpr std::uint32_t kW = 640;
  constexpr std::uint32_t kH = 360;
  constexpr std::uint64_t kTime = (1ULL << 48) + 0x12'3456'789AULL;  // only the low 48 bits are carried
  const time_code_strip::testing::ScopedEnabled on(true);
  auto picture = encode_vt_mac::testing::synthetic_frame(kW, kH, 3);
  pixels::burn_time_code_strip(picture.get(), kTime);

  std::vector<std::uint8_t> stream;
  auto enc = encode_vt_mac::VtH264Encoder::new_full(
      false, kW, kH, 4'000'000, 30, std::nullopt, 6000, std::nullopt, true,
      [&](VtAu au) { stream.insert(stream.end(), au.data.begin(), au.data.end()); }, nullptr);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->submit(picture.get(), 0, 0, true));
  (*enc)->flush();
  ASSERT_FALSE(stream.empty());

  const auto read = decoded_strip(stream, static_cast<int>(kH));
  ASSERT_TRUE(read) << "no decoded picture";
  const auto expected = time_code_strip::column_bits(kTime);
  std::uint64_t carried = 0;
  for (int k = 0; k < 64; ++k) {
    const std::uint8_t bit = (*read)[k] > 128 ? 1 : 0;
    EXPECT_EQ(bit, expected[k]) << "column " << k << " luma " << int((*read)[k]);
    if (k >= 8 && k < 56) carried = (carried << 1) | bit;
  }
  EXPECT_EQ(carried, kTime & ((1ULL << 48) - 1));
}

}  // namespace
}  // namespace tavric_host::capture_mac
