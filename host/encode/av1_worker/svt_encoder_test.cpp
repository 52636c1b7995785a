// The SVT-AV1 encoder: what it makes is AV1 a decoder shows, a forced key is
// a key, and bad frames are refused.
#include "host/encode/av1_worker/svt_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::av1_worker {
namespace {

namespace frame = media_core::frame;

// A full-screen picture's first output can take longer than the encoder's
// own two seconds where the build is instrumented and the machine loaded.
constexpr std::chrono::milliseconds kSlowMachineWait{30'000};

// A BGRA picture with a moving bar, so every frame differs.
frame::Frame scripted_frame(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t{w} * 4 * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      const bool bar = (x + n * 8) % w < 24;
      p[0] = bar ? 230 : static_cast<std::uint8_t>(x);
      p[1] = bar ? 40 : static_cast<std::uint8_t>(y);
      p[2] = bar ? 20 : 128;
      p[3] = 255;
    }
  }
  frame::Frame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.pixels = frame::SharedBytes(std::move(px));
  f.capture_wallclock_us = 1'000'000 + n;
  return f;
}

// Decodes packets with dav1d (through libavcodec); returns the pictures'
// sizes, or none when the decoder refused a packet.
struct Decoded {
  int pictures = 0;
  int width = 0;
  int height = 0;
  bool refused = false;
  // Mean luma of each row of the last picture.
  std::vector<int> row_luma;
};
Decoded decode_all(const std::vector<SvtPacket>& packets) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder_by_name("libdav1d");
  if (codec == nullptr) codec = avcodec_find_decoder(AV_CODEC_ID_AV1);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) < 0) d.refused = true;
  const auto receive = [&] {
    while (avcodec_receive_frame(ctx, pic) >= 0) {
      ++d.pictures;
      d.width = pic->width;
      d.height = pic->height;
      d.row_luma.clear();
      for (int y = 0; y < pic->height; ++y) {
        long sum = 0;
        for (int x = 0; x < pic->width; ++x) sum += pic->data[0][(y * pic->linesize[0]) + x];
        d.row_luma.push_back(static_cast<int>(sum / pic->width));
      }
      av_frame_unref(pic);
    }
  };
  for (const auto& p : packets) {
    if (d.refused) break;
    if (av_new_packet(pkt, static_cast<int>(p.data.size())) < 0) break;
    std::memcpy(pkt->data, p.data.data(), p.data.size());
    if (avcodec_send_packet(ctx, pkt) < 0) d.refused = true;
    av_packet_unref(pkt);
    receive();
  }
  (void)avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

TEST(SvtEncoder, ScriptedFramesDecodeAndAForcedKeyIsAKey) {
  auto enc = SvtEncoder::create({.width = 320, .height = 240, .bitrate_bps = 800'000, .fps = 30});
  ASSERT_TRUE(enc) << enc.error();
  std::vector<SvtPacket> packets;
  constexpr std::uint32_t kFrames = 12;
  constexpr std::uint32_t kForced = 7;
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    auto out = (*enc)->submit(scripted_frame(320, 240, n), {.fid = 100 + n, .src_gen = 3, .force_key = n == kForced});
    ASSERT_TRUE(out) << out.error();
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  // The newest picture is held until pushed out by a repeat.
  ASSERT_TRUE((*enc)->holds_new_picture());
  auto rest = (*enc)->push_out({.fid = 500, .src_gen = 3});
  ASSERT_TRUE(rest) << rest.error();
  for (auto& p : *rest) packets.push_back(std::move(p));
  EXPECT_FALSE((*enc)->holds_new_picture());
  ASSERT_EQ(packets.size(), kFrames);
  EXPECT_EQ(packets.back().fid, 100 + kFrames - 1);
  // The first picture is a key; after it keys come only when asked.
  EXPECT_TRUE(packets.front().key);
  for (const auto& p : packets) {
    SCOPED_TRACE(p.fid);
    EXPECT_EQ(p.src_gen, 3u);
    EXPECT_EQ(p.key, p.fid == 100 || p.fid == 100 + kForced);
    EXPECT_EQ(p.capture_us, 1'000'000 + (p.fid - 100));
  }
  const auto decoded = decode_all(packets);
  EXPECT_FALSE(decoded.refused);
  EXPECT_EQ(decoded.pictures, static_cast<int>(packets.size()));
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);
  // A decoder can start at the forced key.
  std::vector<SvtPacket> from_key;
  for (auto& p : packets)
    if (p.fid >= 100 + kForced) from_key.push_back(std::move(p));
  ASSERT_FALSE(from_key.empty());
  const auto later = decode_all(from_key);
  EXPECT_FALSE(later.refused);
  EXPECT_EQ(later.pictures, static_cast<int>(from_key.size()));
}

// A screen's size is the stream's frame size, whatever it is against the
// encoder's blocks, and its last rows come through.
TEST(SvtEncoder, TheDecodedPictureHasTheScreensSizeAndItsLastRows) {
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, {1366, 768}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto enc = SvtEncoder::create(
        {.width = w, .height = h, .bitrate_bps = 8'000'000, .fps = 30, .output_wait = kSlowMachineWait});
    ASSERT_TRUE(enc) << enc.error();
    // Grey, with white one-pixel lines across the last row and eight above it.
    std::vector<std::uint8_t> px(std::size_t{w} * 4 * h, 128);
    for (const std::uint32_t y : {h - 1, h - 9})
      std::memset(px.data() + (std::size_t{y} * w * 4), 255, std::size_t{w} * 4);
    frame::Frame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.pixels = frame::SharedBytes(std::move(px));
    f.capture_wallclock_us = 1'000'000;
    auto out = (*enc)->submit(f, {.fid = 0});
    ASSERT_TRUE(out) << out.error();
    auto rest = (*enc)->push_out({.fid = 1});
    ASSERT_TRUE(rest) << rest.error();
    std::vector<SvtPacket> packets = std::move(*out);
    for (auto& p : *rest) packets.push_back(std::move(p));
    const auto d = decode_all(packets);
    ASSERT_GT(d.pictures, 0);
    EXPECT_EQ(d.width, static_cast<int>(w));
    ASSERT_EQ(d.height, static_cast<int>(h));
    EXPECT_GT(d.row_luma[h - 1], 200);
    EXPECT_GT(d.row_luma[h - 9], 200);
    EXPECT_LT(d.row_luma[h - 11], 160);
    EXPECT_LT(d.row_luma[h - 7], 160);
    EXPECT_LT(d.row_luma[h - 3], 160);
  }
}

// A flat grey frame of the given luma-ish level.
frame::Frame flat_frame(std::uint32_t w, std::uint32_t h, std::uint8_t level, std::uint64_t at_us) {
  frame::Frame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.pixels = frame::SharedBytes(std::vector<std::uint8_t>(std::size_t{w} * 4 * h, level));
  f.capture_wallclock_us = at_us;
  return f;
}

// A black picture, then a white frame that says only its top-left corner
// changed: converted by its damage, the rest of the picture stays black;
// converted whole (not allowed, a replaced frame's damage unknown, a key
// asked for, no rectangles), all of it is white.
TEST(SvtEncoder, AFrameWithKnownDamageIsConvertedOnlyWhereItChanged) {
  struct Case {
    const char* name;
    Conversion conversion;
    bool key;
    bool rects;
    bool stays_black;
  };
  const std::vector<frame::DamageRect> replaced{{0, 32, 16, 16}};
  const Case cases[] = {
      {"by damage", {.replaced = replaced, .partial_allowed = true}, false, true, true},
      {"not allowed", {.replaced = replaced, .partial_allowed = false}, false, true, false},
      {"unknown damage", {.replaced = replaced, .damage_unknown = true, .partial_allowed = true}, false, true, false},
      {"key", {.replaced = replaced, .partial_allowed = true}, true, true, false},
      {"no rectangles", {.partial_allowed = true}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = SvtEncoder::create({.width = 320, .height = 240, .bitrate_bps = 2'000'000, .fps = 30});
    ASSERT_TRUE(enc) << enc.error();
    std::vector<SvtPacket> packets;
    auto first = (*enc)->submit(flat_frame(320, 240, 0, 1'000'000), {.fid = 1}, c.conversion);
    ASSERT_TRUE(first) << first.error();
    frame::Frame white = flat_frame(320, 240, 255, 1'033'000);
    if (c.rects) white.damage_rects = {{0, 0, 32, 32}};
    auto second = (*enc)->submit(white, {.fid = 2, .force_key = c.key}, c.conversion);
    ASSERT_TRUE(second) << second.error();
    auto rest = (*enc)->push_out({.fid = 3});
    ASSERT_TRUE(rest) << rest.error();
    for (auto* out : {&*first, &*second, &*rest})
      for (auto& p : *out) packets.push_back(std::move(p));
    const auto d = decode_all(packets);
    ASSERT_GE(d.pictures, 2);
    ASSERT_EQ(d.row_luma.size(), 240U);
    // The replaced frame's rectangle (rows 32..47) is converted too.
    if (c.stays_black) {
      EXPECT_LT(d.row_luma[200], 40);
      EXPECT_GT(d.row_luma[8], d.row_luma[200] + 10);
      EXPECT_GT(d.row_luma[40], d.row_luma[200] + 5);
    } else {
      EXPECT_GT(d.row_luma[200], 200);
    }
  }
}

TEST(SvtEncoder, AFrameOfAnotherSizeIsScaledToTheCodedSize) {
  auto enc = SvtEncoder::create({.width = 161, .height = 121, .bitrate_bps = 500'000, .fps = 10});
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ((*enc)->config().width, 160u);
  EXPECT_EQ((*enc)->config().height, 120u);
  std::vector<SvtPacket> packets;
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto out = (*enc)->submit(scripted_frame(320, 240, n), {.fid = n});
    ASSERT_TRUE(out) << out.error();
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  auto rest = (*enc)->push_out({.fid = 9});
  ASSERT_TRUE(rest) << rest.error();
  for (auto& p : *rest) packets.push_back(std::move(p));
  EXPECT_EQ(packets.size(), 3u);
  const auto decoded = decode_all(packets);
  EXPECT_GT(decoded.pictures, 0);
  EXPECT_EQ(decoded.width, 160);
  EXPECT_EQ(decoded.height, 120);
}

// What the mark was last given; it whitens the bottom six rows.
struct MarkCall {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::uint64_t capture_us = 0;
  int calls = 0;
};
MarkCall mark_call;
void white_bottom(std::span<std::uint8_t> luma, std::size_t stride, std::uint32_t w, std::uint32_t h,
                  std::uint64_t capture_us) {
  mark_call = {w, h, stride, capture_us, mark_call.calls + 1};
  for (std::uint32_t y = h - 6; y < h; ++y) std::memset(luma.data() + (y * stride), 255, w);
}

// The mark is drawn into the scaled picture at the coded size, and only
// when the frame had to be scaled.
TEST(SvtEncoder, AMarkGoesIntoTheDownscaledPictureOnly) {
  for (const std::uint32_t source_w : {320U, 160U}) {
    SCOPED_TRACE(source_w);
    mark_call = {};
    auto enc = SvtEncoder::create({.width = 160, .height = 120, .bitrate_bps = 800'000, .fps = 10});
    ASSERT_TRUE(enc) << enc.error();
    auto out = (*enc)->submit(scripted_frame(source_w, source_w * 3 / 4, 0), {.fid = 0, .mark = &white_bottom});
    ASSERT_TRUE(out) << out.error();
    auto rest = (*enc)->push_out({.fid = 1});
    ASSERT_TRUE(rest) << rest.error();
    std::vector<SvtPacket> packets = std::move(*out);
    for (auto& p : *rest) packets.push_back(std::move(p));
    const auto d = decode_all(packets);
    ASSERT_EQ(d.height, 120);
    if (source_w == 160) {
      EXPECT_EQ(mark_call.calls, 0);
      EXPECT_LT(d.row_luma[119], 200);
      continue;
    }
    EXPECT_EQ(mark_call.calls, 1);
    EXPECT_EQ(mark_call.width, 160U);
    EXPECT_EQ(mark_call.height, 120U);
    EXPECT_EQ(mark_call.stride, 160U);
    EXPECT_EQ(mark_call.capture_us, 1'000'000U);
    EXPECT_GT(d.row_luma[119], 200);
    EXPECT_GT(d.row_luma[114], 200);
  }
}

TEST(SvtEncoder, BadFramesAndSizesAreRefusedAndTheEncoderGoesOn) {
  EXPECT_FALSE(SvtEncoder::create({.width = 32, .height = 240}));
  auto enc = SvtEncoder::create({.width = 128, .height = 128, .bitrate_bps = 300'000, .fps = 30});
  ASSERT_TRUE(enc) << enc.error();
  auto short_pixels = scripted_frame(128, 128, 0);
  short_pixels.height = 129;
  auto short_stride = scripted_frame(128, 128, 0);
  short_stride.stride = 100;
  frame::Frame empty;
  for (const auto* f : {&short_pixels, &short_stride, &empty}) {
    const auto out = (*enc)->submit(*f, {.fid = 1});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("SVT-AV1 submit: ")) << out.error();
  }
  const auto good = (*enc)->submit(scripted_frame(128, 128, 1), {.fid = 2, .force_key = true});
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->empty());
  const auto out = (*enc)->push_out({.fid = 3});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE(out->front().key);
  EXPECT_EQ(out->front().fid, 2u);
  // Nothing new is held: a second push sends nothing.
  const auto again = (*enc)->push_out({.fid = 4});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// 1921 × 1081 is coded as 1920 × 1080, with 960 × 540 chroma planes.
TEST(SvtEncoder, AnOddScreenIsCodedAtTheEvenSizeBelowIt) {
  auto enc = SvtEncoder::create(
      {.width = 1921, .height = 1081, .bitrate_bps = 3'000'000, .fps = 30, .output_wait = kSlowMachineWait});
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ((*enc)->config().width, 1920u);
  EXPECT_EQ((*enc)->config().height, 1080u);
  auto out = (*enc)->submit(scripted_frame(1921, 1081, 0), {.fid = 0});
  ASSERT_TRUE(out) << out.error();
  auto rest = (*enc)->push_out({.fid = 1});
  ASSERT_TRUE(rest) << rest.error();
  for (auto& p : *rest) out->push_back(std::move(p));
  const auto d = decode_all(*out);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
}

// TAVRIC_AV1_SVT_PARAMS comes after the built-in parameters: each accepted
// pair is logged, one the library refuses fails the creation under its key,
// and a "keyint" there gives periodic keys instead of none.
TEST(SvtEncoder, ExtraParametersApplyAfterTheBuiltInOnes) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  {
    platform::env::ScopedVar bad("TAVRIC_AV1_SVT_PARAMS", "no-such-key=1");
    const auto refused = SvtEncoder::create({.width = 128, .height = 128, .bitrate_bps = 300'000, .fps = 30});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("SVT-AV1 no-such-key: error 0x")) << refused.error();
  }
  platform::env::ScopedVar periodic("TAVRIC_AV1_SVT_PARAMS", " keyint = 10 , lp=1");
  auto enc = SvtEncoder::create({.width = 128, .height = 128, .bitrate_bps = 300'000, .fps = 30});
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(log->count("SVT-AV1 parameter from TAVRIC_AV1_SVT_PARAMS"), 2u);
  std::vector<SvtPacket> packets;
  for (std::uint32_t n = 0; n < 24; ++n) {
    auto out = (*enc)->submit(scripted_frame(128, 128, n), {.fid = n});
    ASSERT_TRUE(out) << out.error();
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  platform::log::testing::reset_global();
  std::vector<std::uint32_t> keys;
  for (const auto& p : packets) {
    if (p.key) keys.push_back(p.fid);
  }
  ASSERT_GE(keys.size(), 2u) << "no periodic key";
  EXPECT_EQ(keys[0], 0u);
}

// The top rung's quantiser floor (TAVRIC_SVT_TOP_MIN_QP) holds on an
// encoder made for the top rung, and only there.
TEST(SvtEncoder, TheTopRungsQuantiserFloorHoldsOnlyOnTheTopRung) {
  platform::env::ScopedVar floor("TAVRIC_SVT_TOP_MIN_QP", "50");
  const auto lowest_qp = [](bool top_rung) {
    auto enc = SvtEncoder::create(
        {.width = 128, .height = 128, .bitrate_bps = 4'000'000, .fps = 30, .preset = 12, .top_rung = top_rung});
    EXPECT_TRUE(enc) << enc.error();
    std::uint32_t lowest = 255;
    if (!enc) return lowest;
    for (std::uint32_t n = 0; n < 8; ++n) {
      auto out = (*enc)->submit(scripted_frame(128, 128, n), {.fid = n});
      EXPECT_TRUE(out) << out.error();
      if (!out) break;
      for (const auto& p : *out) lowest = std::min(lowest, p.qp);
    }
    for (const auto& p : (*enc)->finish()) lowest = std::min(lowest, p.qp);
    return lowest;
  };
  EXPECT_GE(lowest_qp(true), 50u);
  EXPECT_LT(lowest_qp(false), 50u) << "a lower rung keeps the high-rate floor of 8";
}

// The chain's recovery owner, with a key request open on `source`: a
// viewer's loss repaired by a full key.
struct OwnerRig {
  recovery_publication::testing::ScriptedOwner scripted;
  std::shared_ptr<chain_facts::RecoveryOwner> owner = std::make_shared<chain_facts::ChainRecovery>(scripted.owner);

  void request_key(std::uint64_t source) const {
    scripted.owner.register_viewer(7, 1);
    recovery_publication::RecoveryRequest loss;
    loss.receiver_damage = true;
    loss.rate_admitted = true;
    ASSERT_EQ(scripted.request(source, recovery_publication::KeyframeReason::ClientRequest, loss, false).kind,
              recovery_publication::Decision::Kind::Full);
  }
};

// Every packet until the encoder is done with what it holds.
std::vector<SvtPacket> submit_all(SvtEncoder& enc, std::uint32_t first_fid, std::uint32_t count,
                                  std::uint64_t src_gen) {
  std::vector<SvtPacket> packets;
  for (std::uint32_t n = 0; n < count; ++n) {
    auto out = enc.submit(scripted_frame(128, 128, first_fid + n), {.fid = first_fid + n, .src_gen = src_gen});
    EXPECT_TRUE(out) << out.error();
    if (out)
      for (auto& p : *out) packets.push_back(std::move(p));
  }
  return packets;
}

const SvtPacket* packet_of(const std::vector<SvtPacket>& packets, std::uint32_t fid) {
  for (const auto& p : packets)
    if (p.fid == fid) return &p;
  return nullptr;
}

// An episode waiting for a capture of the owner's source takes the next
// picture, which is coded as a key and carries the episode's submission out
// with its packet; an episode of another source leaves the picture alone.
TEST(SvtEncoderRecovery, AnOpenEpisodeOfTheOwnersSourceMakesTheNextPictureItsKey) {
  struct Case {
    const char* what;
    std::uint64_t episode_source;
    bool taken;
  };
  for (const Case& c : {Case{"the owner's source", 3, true}, Case{"another source", 4, false}}) {
    SCOPED_TRACE(c.what);
    OwnerRig rig;
    auto enc = SvtEncoder::create({.width = 128, .height = 128, .bitrate_bps = 400'000, .fps = 30});
    ASSERT_TRUE(enc) << enc.error();
    (*enc)->set_recovery_owner(rig.owner, 3);
    auto packets = submit_all(**enc, 10, 3, 3);
    rig.request_key(c.episode_source);
    ASSERT_TRUE(rig.scripted.owner.needs_capture());
    for (auto& p : submit_all(**enc, 13, 2, 3)) packets.push_back(std::move(p));
    for (auto& p : (*enc)->finish()) packets.push_back(std::move(p));

    const SvtPacket* recovery = packet_of(packets, 13);
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(recovery->key, c.taken);
    EXPECT_EQ(recovery->recovery.has_value() && recovery->recovery->registered(), c.taken);
    EXPECT_EQ(rig.scripted.owner.needs_capture(), !c.taken);
    const SvtPacket* after = packet_of(packets, 14);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(after->key);
    EXPECT_FALSE(after->recovery.has_value() && after->recovery->registered());
    if (!c.taken) continue;
    EXPECT_EQ(recovery->recovery->fid(), 13u);
    EXPECT_EQ(recovery->recovery->encoder(), (*enc)->recovery_encoder());
    const auto view = rig.scripted.owner.view().current;
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->phase, recovery_publication::Phase::Submitted);
    EXPECT_EQ(view->recovery_fid, 13u);
    // The packets decode from the recovery key on.
    std::vector<SvtPacket> from_key;
    for (auto& p : packets)
      if (p.fid >= 13) from_key.push_back(std::move(p));
    const auto decoded = decode_all(from_key);
    EXPECT_FALSE(decoded.refused);
    EXPECT_EQ(decoded.pictures, 2);
  }
}

// A key the caller asks for while the episode's recovery is already on its
// way joins the episode: its packet carries the episode's submission, and
// the episode follows the newer frame.
TEST(SvtEncoderRecovery, ACallersOwnKeyJoinsTheOpenEpisode) {
  OwnerRig rig;
  auto enc = SvtEncoder::create({.width = 128, .height = 128, .bitrate_bps = 400'000, .fps = 30});
  ASSERT_TRUE(enc) << enc.error();
  (*enc)->set_recovery_owner(rig.owner, 3);
  auto packets = submit_all(**enc, 10, 2, 3);
  rig.request_key(3);
  for (auto& p : submit_all(**enc, 12, 1, 3)) packets.push_back(std::move(p));  // takes the episode
  auto out = (*enc)->submit(scripted_frame(128, 128, 13), {.fid = 13, .src_gen = 3, .force_key = true});
  ASSERT_TRUE(out) << out.error();
  for (auto& p : *out) packets.push_back(std::move(p));
  for (auto& p : (*enc)->finish()) packets.push_back(std::move(p));
  const SvtPacket* joined = packet_of(packets, 13);
  ASSERT_NE(joined, nullptr);
  EXPECT_TRUE(joined->key);
  ASSERT_TRUE(joined->recovery.has_value());
  EXPECT_TRUE(joined->recovery->registered());
  EXPECT_EQ(rig.scripted.owner.view().current->recovery_fid, 13u);
}

// A frame the encoder refuses takes no capture from the owner; a picture
// the encoder never hands out (the encoder let go with it still held) gives
// its submission up, which the claim's receipt records.
TEST(SvtEncoderRecovery, APictureThatDoesNotComeOutGivesItsSubmissionUp) {
  OwnerRig rig;
  const auto receipt = rig.scripted.owner.claim_native_with_source(3, rig.scripted.clock->wall_us, 2'000'000, nullptr);
  ASSERT_TRUE(receipt.has_value());
  {
    auto enc = SvtEncoder::create({.width = 128, .height = 128, .bitrate_bps = 400'000, .fps = 30});
    ASSERT_TRUE(enc) << enc.error();
    (*enc)->set_recovery_owner(rig.owner, 3);
    auto short_frame = scripted_frame(128, 128, 0);
    short_frame.pixels = frame::SharedBytes(std::vector<std::uint8_t>(100));
    EXPECT_FALSE((*enc)->submit(short_frame, {.fid = 9, .src_gen = 3}));
    EXPECT_TRUE(rig.scripted.owner.needs_capture());
    EXPECT_EQ(receipt->snapshot().registered_attempts, 0u);

    auto out = (*enc)->submit(scripted_frame(128, 128, 1), {.fid = 10, .src_gen = 3});
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(rig.scripted.owner.needs_capture());
    EXPECT_EQ(receipt->snapshot().registered_attempts, 1u);
    EXPECT_EQ(receipt->snapshot().failed_attempts, 0u);
  }
  const auto state = receipt->snapshot();
  EXPECT_EQ(state.failed_attempts, 1u);
  EXPECT_EQ(state.output, recovery_publication::NativeOutput::Pending);
  ASSERT_TRUE(state.source_diagnostic.last_failure.has_value());
  EXPECT_EQ(state.source_diagnostic.last_failure->source_fid, 10u);
}

}  // namespace
}  // namespace tavric_host::av1_worker
