#include "platform/webrtc/media/media_engine.h"

#include <gtest/gtest.h>

namespace platform::webrtc::media {
namespace {

bool has(const CodecParameters* c, const Feedback& f) {
  return c != nullptr && std::find(c->feedback.begin(), c->feedback.end(), f) != c->feedback.end();
}

TEST(MediaEngineTest, DefaultCodecsCarryTheNumbersTheNegotiationRelieson) {
  MediaEngine e;
  ASSERT_TRUE(e.register_default_codecs());
  const CodecParameters* opus = e.find(MediaKind::audio, 111);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->mime_type, "audio/opus");
  EXPECT_EQ(opus->clock_rate, 48000u);
  EXPECT_EQ(opus->channels, 2);
  EXPECT_EQ(opus->fmtp, "minptime=10;useinbandfec=1");
  for (std::uint8_t pt : {0, 8, 9}) EXPECT_NE(e.find(MediaKind::audio, pt), nullptr) << int(pt);
  struct Video {
    std::uint8_t pt;
    const char* mime;
    const char* fmtp_piece;
  };
  for (const Video& v :
       {Video{102, "video/H264", "packetization-mode=1;profile-level-id=42001f"},
        Video{127, "video/H264", "packetization-mode=0;profile-level-id=42001f"},
        Video{125, "video/H264", "packetization-mode=1;profile-level-id=42e01f"},
        Video{108, "video/H264", "packetization-mode=0;profile-level-id=42e01f"},
        Video{123, "video/H264", "packetization-mode=1"}, Video{41, "video/AV1", "profile=0"},
        Video{126, "video/H265", "profile-id=1"}, Video{96, "video/VP8", ""}, Video{98, "video/VP9", "profile-id=0"}}) {
    const CodecParameters* c = e.find(MediaKind::video, v.pt);
    ASSERT_NE(c, nullptr) << int(v.pt);
    EXPECT_EQ(c->mime_type, v.mime);
    EXPECT_EQ(c->clock_rate, 90000u);
    EXPECT_NE(c->fmtp.find(v.fmtp_piece), std::string::npos) << c->fmtp;
  }
  // No default sits on a number the native path registers later.
  for (std::uint8_t pt : {103, 121, 107, 109, 119, 115, 117, 118, 116, 120})
    EXPECT_EQ(e.find(MediaKind::video, pt), nullptr) << int(pt);
  auto again = e.register_default_codecs();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The default codecs are registered already.");
}

TEST(MediaEngineTest, RegistrationsRefusedWithAText) {
  MediaEngine e;
  ASSERT_TRUE(e.register_default_codecs());
  struct Case {
    CodecParameters codec;
    MediaKind kind;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{.mime_type = "video/rtx", .clock_rate = 90000, .fmtp = "apt=96", .payload_type = 102},
       MediaKind::video,
       "The payload type 102 is already registered for video/H264."},
      {{.mime_type = "audio/L16", .clock_rate = 8000, .payload_type = 96},
       MediaKind::audio,
       "The payload type 96 is already registered for video/VP8."},
      {{.mime_type = "H264", .clock_rate = 90000, .payload_type = 60}, MediaKind::video, "is not kind/name"},
      {{.mime_type = "audio/opus", .clock_rate = 48000, .payload_type = 60},
       MediaKind::video,
       "cannot be registered as video"},
      {{.mime_type = "video/AV1", .clock_rate = 0, .payload_type = 60}, MediaKind::video, "has no clock rate"},
      {{.mime_type = "video/AV1", .clock_rate = 90000, .payload_type = 200}, MediaKind::video, "over 127"},
  };
  for (const auto& c : cases) {
    auto r = e.register_codec(c.codec, c.kind);
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
  }
  ASSERT_TRUE(e.register_header_extension(std::string(kTransportWideCcUri), MediaKind::video));
  EXPECT_TRUE(e.register_header_extension(std::string(kTransportWideCcUri), MediaKind::audio));
  auto twice = e.register_header_extension(std::string(kTransportWideCcUri), MediaKind::video);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("already registered for video"), std::string::npos);
  EXPECT_FALSE(e.register_header_extension("", MediaKind::video));
}

// The native path's order: RTX and fixed AV1, then nack and pli to what is
// there, then the H.265 registration, then transport-cc to all of it.
TEST(MediaEngineTest, FeedbackGoesOnlyToCodecsRegisteredSoFar) {
  MediaEngine e;
  ASSERT_TRUE(e.register_default_codecs());
  ASSERT_TRUE(e.register_codec({.mime_type = "video/rtx", .clock_rate = 90000, .fmtp = "apt=102", .payload_type = 103},
                               MediaKind::video));
  ASSERT_TRUE(e.register_codec(
      {.mime_type = "video/AV1", .clock_rate = 90000, .fmtp = "level-idx=5;profile=0;tier=0", .payload_type = 120},
      MediaKind::video));
  e.register_feedback({"nack", ""}, MediaKind::video);
  e.register_feedback({"nack", "pli"}, MediaKind::video);
  e.register_feedback({"nack", ""}, MediaKind::video);  // once is enough
  ASSERT_TRUE(e.register_codec({.mime_type = "video/H265",
                                .clock_rate = 90000,
                                .fmtp = "level-id=180;profile-id=1;tier-flag=0;tx-mode=SRST",
                                .payload_type = 126},
                               MediaKind::video));
  e.register_feedback({"transport-cc", ""}, MediaKind::video);

  const CodecParameters* av1 = e.find(MediaKind::video, 120);
  EXPECT_TRUE(has(av1, {"nack", ""}) && has(av1, {"nack", "pli"}) && has(av1, {"transport-cc", ""}));
  EXPECT_EQ(av1->feedback.size(), 3u);
  const CodecParameters* h265 = e.find(MediaKind::video, 126);
  ASSERT_NE(h265, nullptr);
  EXPECT_EQ(h265->fmtp, "level-id=180;profile-id=1;tier-flag=0;tx-mode=SRST");  // replaced, not doubled
  EXPECT_EQ(h265->feedback, (std::vector<Feedback>{{"transport-cc", ""}}));
  EXPECT_EQ(std::count_if(e.codecs(MediaKind::video).begin(), e.codecs(MediaKind::video).end(),
                          [](const auto& c) { return c.payload_type == 126; }),
            1);
  EXPECT_TRUE(has(e.find(MediaKind::video, 103), {"nack", "pli"}));
  EXPECT_TRUE(e.find(MediaKind::audio, 111)->feedback.empty());  // video feedback only
}

TEST(MediaEngineTest, OfferedCodecsMatchOnWhatDecodersCareAbout) {
  struct Case {
    CodecParameters offered, ours;
    MediaKind kind;
    bool match;
  };
  auto h264 = [](const char* fmtp) {
    return CodecParameters{.mime_type = "video/H264", .clock_rate = 90000, .fmtp = fmtp};
  };
  auto v = [](const char* mime, const char* fmtp) {
    return CodecParameters{.mime_type = mime, .clock_rate = 90000, .fmtp = fmtp};
  };
  const CodecParameters opus{.mime_type = "audio/opus", .clock_rate = 48000, .channels = 2};
  const std::vector<Case> cases = {
      {h264("packetization-mode=1;profile-level-id=42001f"), h264("packetization-mode=1;profile-level-id=42001f"),
       MediaKind::video, true},
      // The level may differ, the profile and constraints may not.
      {h264("packetization-mode=1;profile-level-id=42001F"), h264("packetization-mode=1;profile-level-id=420034"),
       MediaKind::video, true},
      {h264("packetization-mode=1;profile-level-id=42e01f"), h264("packetization-mode=1;profile-level-id=42001f"),
       MediaKind::video, false},
      {h264("packetization-mode=1;profile-level-id=f4001f"), h264("packetization-mode=1;profile-level-id=64001f"),
       MediaKind::video, false},
      {h264("packetization-mode=0;profile-level-id=42001f"), h264("packetization-mode=1;profile-level-id=42001f"),
       MediaKind::video, false},
      {h264("profile-level-id=42001f"), h264("packetization-mode=0;profile-level-id=42001f"), MediaKind::video, true},
      {v("video/h264", "packetization-mode=1;profile-level-id=42001f"),
       h264("packetization-mode=1;profile-level-id=42001f"), MediaKind::video, true},
      {v("video/VP9", "profile-id=2"), v("video/VP9", "profile-id=0"), MediaKind::video, false},
      {v("video/VP9", ""), v("video/VP9", "profile-id=0"), MediaKind::video, true},
      {v("video/AV1", "level-idx=5;profile=1;tier=0"), v("video/AV1", "level-idx=5;profile=0;tier=0"), MediaKind::video,
       false},
      {v("video/AV1", "level-idx=5;profile=0;tier=0"), v("video/AV1", "profile=0"), MediaKind::video, true},
      {{.mime_type = "audio/opus", .clock_rate = 48000, .channels = 2}, opus, MediaKind::audio, true},
      {{.mime_type = "audio/opus", .clock_rate = 48000}, opus, MediaKind::audio, false},
      {{.mime_type = "audio/PCMU", .clock_rate = 8000},
       {.mime_type = "audio/PCMU", .clock_rate = 8000},
       MediaKind::audio,
       true},
      {{.mime_type = "audio/opus", .clock_rate = 16000, .channels = 2}, opus, MediaKind::audio, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(codecs_match(cases[i].offered, cases[i].ours, cases[i].kind), cases[i].match) << "case " << i;
}

}  // namespace
}  // namespace platform::webrtc::media
