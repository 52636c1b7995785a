/*
 * Drives CameraIntake with hand-built 0xC2 and 0xC1 messages against a fake platform, and checks
 * the avcC and hvcC to Annex B conversion on hand-built records. The helpers produce the wire
 * bytes, the intake parses them, and the tests read the outcome from the intake's state, from what
 * the fake recorded and from how often a log line was captured. The intake's once flags are
 * members, so the new fixture of each test starts with them clear and log counts do not depend on
 * test order.
 */
#include "host/desktop/virtual_camera/cam_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/desktop/virtual_camera/annexb.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::cam_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records what the intake asks of it. A failed build is still added to `configured`, which
// therefore counts attempts, and it leaves `decoder` false, so later payloads are not recorded.
class FakePlatform final : public CameraPlatform {
 public:
  DecodeCaps decode_caps() override { return caps; }
  bool configure(const CameraConfig& config) override {
    configured.push_back(config);
    decoder = build_ok;
    return build_ok;
  }
  void decode_frame(std::span<const std::uint8_t> payload) override {
    if (decoder) decoded.emplace_back(payload.begin(), payload.end());
  }
  void teardown_decoder() override { decoder = false; }
  void teardown_producer() override { ++producer_teardowns; }
  std::uint64_t snapshots() override { return 0; }

  DecodeCaps caps{.av1 = true, .hevc = true, .h264 = true};
  bool build_ok = true;
  bool decoder = false;
  std::vector<CameraConfig> configured;
  std::vector<Bytes> decoded;
  int producer_teardowns = 0;
};

// Builds a 0xC2 message: marker, a zero byte, four tag bytes, then width, height and description
// length as 16-bit little-endian values, which puts the description at offset 12. A width of 640
// (0x0280) goes out as 0x80, 0x02. `tag` needs four readable chars; NULs among them are copied as
// they are.
Bytes config(const char* tag, std::uint16_t w, std::uint16_t h, const Bytes& description = {}) {
  Bytes m = {CONFIG_MARKER,
             0,
             static_cast<std::uint8_t>(tag[0]),
             static_cast<std::uint8_t>(tag[1]),
             static_cast<std::uint8_t>(tag[2]),
             static_cast<std::uint8_t>(tag[3])};
  for (const std::uint16_t v : {w, h, static_cast<std::uint16_t>(description.size())}) {
    m.push_back(static_cast<std::uint8_t>(v & 0xFFU));
    m.push_back(static_cast<std::uint8_t>(v >> 8U));
  }
  m.insert(m.end(), description.begin(), description.end());
  return m;
}

// Builds a 0xC1 message with the payload at offset 26. Byte 1 carries the key flag; the rest of
// the header stays zero.
Bytes frame(const Bytes& payload, bool key = false) {
  Bytes m(FRAME_HEADER, 0);
  m[0] = FRAME_MARKER;
  m[1] = key ? 1 : 0;
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// avcC: version 1, profile, compat, level, 4-byte lengths, one SPS, one PPS.
Bytes avcc() { return {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 3, 0x67, 0x42, 0x00, 1, 0, 2, 0x68, 0xCE}; }

// Builds an hvcC record: a 23-byte head, where byte 21 gives 4-byte NAL lengths (3 + 1) and byte
// 22 the array count, then seven bytes for each type: the type, a NAL count of 1, a length of 2
// and two NAL bytes. The first NAL byte is the type shifted left by one, so type 32 gives 0x40.
// Three types make 23 + 21 = 44 bytes.
Bytes hvcc(const std::vector<std::uint8_t>& types) {
  Bytes r(23, 0);
  r[0] = 1;
  r[21] = 3;
  r[22] = static_cast<std::uint8_t>(types.size());
  for (const std::uint8_t t : types) {
    r.insert(r.end(), {t, 0, 1, 0, 2, static_cast<std::uint8_t>(t << 1U), 1});
  }
  return r;
}

class CamCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value()); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  FakePlatform platform_;
  CameraIntake intake_{platform_};
};

TEST_F(CamCoreTest, ConfigurationChecks) {
  struct Case {
    const char* what;
    Bytes message;
    bool accepted;
  };
  // The size rows sit just inside and just past the limits. The fake offers all three decoders, so
  // a tag refused here is refused for itself and not for lack of hardware.
  const std::vector<Case> cases = {
      {"largest size", config("avc1", 3'840, 2'160), true},
      {"too wide", config("avc1", 3'841, 2'160), false},
      {"no width", config("avc1", 0, 720), false},
      {"too tall", config("avc1", 1'280, 2'161), false},
      {"hev1 is never advertised", config("hev1", 1'280, 720), false},
      {"unknown codec", config("vp09", 1'280, 720), false},
      {"av1C version 1", config("av01", 640, 480, {0x81, 0, 0, 0}), true},
      {"av1C without its marker", config("av01", 640, 480, {0x01, 0, 0, 0}), false},
      {"av1C too short", config("av01", 640, 480, {0x81, 0, 0}), false},
      {"avcC", config("avc1", 640, 480, avcc()), true},
      {"hvcC", config("hvc1", 640, 480, hvcc({32, 33, 34})), true},
      {"hvcC without PPS", config("hvc1", 640, 480, hvcc({32, 33})), false},
      {"tag with trailing NULs", config("av\0\0", 640, 480), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh intake: an accepted configuration stays in place through a later
    // refusal, so `configured` would still read true.
    FakePlatform p;
    CameraIntake intake(p);
    intake.on_camera_config(c.message);
    EXPECT_EQ(intake.state().configured, c.accepted);
    EXPECT_EQ(p.configured.size(), c.accepted ? 1U : 0U);
  }
}

TEST_F(CamCoreTest, TheAdvertisedSetFollowsTheHostsDecoders) {
  platform_.caps = {.av1 = false, .hevc = true, .h264 = true};
  EXPECT_EQ(intake_.log_decode_caps().advertised(), (std::vector<std::string>{"hvc1", "avc1"}));
  intake_.log_decode_caps();
  EXPECT_EQ(log_->count("camera passthrough: host HW-decode caps"), 1U);
  // The message is well formed; it is refused because the host has no av01 decoder.
  intake_.on_camera_config(config("av01", 640, 480));
  EXPECT_FALSE(intake_.state().configured);
}

TEST_F(CamCoreTest, SizeWarningsShareOneOnceFlag) {
  // Eleven bytes is one short of the header. The third message declares 16 description bytes but
  // carries 17; its refusal shares the once flag already used up by the first, so its own log line
  // does not appear. Dimensions have a separate flag and still log.
  intake_.on_camera_config(Bytes(11, CONFIG_MARKER));
  intake_.on_camera_config(Bytes(11, CONFIG_MARKER));
  auto missized = config("avc1", 640, 480, avcc());
  missized.push_back(0);
  intake_.on_camera_config(missized);
  EXPECT_EQ(log_->count("camera passthrough: truncated config header"), 1U);
  EXPECT_EQ(log_->count("camera passthrough: malformed config length"), 0U);
  intake_.on_camera_config(config("avc1", 0, 480));
  intake_.on_camera_config(config("avc1", 0, 480));
  EXPECT_EQ(log_->count("camera passthrough: invalid config dimensions"), 1U);
}

TEST(AnnexBTest, RecordErrors) {
  struct Case {
    const char* what;
    Bytes record;
    bool hevc;
    std::string error;
  };
  // In the avcC rows the low five bits of 0xE1 give one SPS; a two-byte length, the NAL and a PPS
  // count follow. The exact error text shows which check stopped the parse. The truncated PPS row
  // declares one PPS but ends after the first byte of its length.
  const std::vector<Case> cases = {
      {"SPS without a PPS count", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42}, false, "avcC missing PPS count"},
      {"SPS length 0", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 0, 1}, false, "invalid avcC SPS length 0"},
      {"SPS longer than the record", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67}, false, "invalid avcC SPS length 9"},
      {"no PPS", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 0}, false, "avcC missing SPS/PPS"},
      {"version 0", {0, 0x42, 0, 0x1E, 0xFF, 0xE1, 0}, false, "invalid avcC decoder configuration"},
      {"PPS truncated", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 1, 0}, false, "truncated avcC PPS"},
      {"hvcC VPS and SPS only", hvcc({32, 33}), true, "hvcC missing VPS/SPS/PPS"},
      {"hvcC no arrays", hvcc({}), true, "hvcC missing VPS/SPS/PPS"},
      {"hvcC cut inside an array",
       [] {
         // Declares two arrays but supplies one whole array and the type byte of the second, so
         // the record ends before the second array's NAL count.
         Bytes r = hvcc({32});
         r[22] = 2;
         r.push_back(33);
         return r;
       }(),
       true, "truncated hvcC NAL array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.hevc ? annexb::hvcc_to_annexb(c.record) : annexb::avcc_to_annexb(c.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  const auto ok = annexb::avcc_to_annexb(avcc());
  ASSERT_TRUE(ok);
  // Each length prefix gives way to a four-byte start code: 4 + 3 bytes for the SPS and 4 + 2 for
  // the PPS make 13. The length size is the low two bits of 0xFF plus one.
  EXPECT_EQ(ok->nals, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE}));
  EXPECT_EQ(ok->nal_length_size, 4U);
  Bytes with_sei = hvcc({32, 39, 33, 34});
  const auto h = annexb::hvcc_to_annexb(with_sei);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->nals.size(), 3U * 6U);  // the SEI array is checked, not kept
}

TEST_F(CamCoreTest, TheSameConfigurationTwiceBuildsOnce) {
  intake_.on_camera_config(config("avc1", 640, 480, avcc()));
  intake_.on_camera_config(config("avc1", 640, 480, avcc()));
  EXPECT_EQ(platform_.configured.size(), 1U);
  EXPECT_EQ(log_->count("camera passthrough: config received (2c) — decoder built (2d)"), 1U);
  // The description is the same; the new size alone makes the configurations unequal and forces a
  // build.
  intake_.on_camera_config(config("avc1", 1'280, 720, avcc()));
  EXPECT_EQ(platform_.configured.size(), 2U);
}

TEST_F(CamCoreTest, FramesAreCountedOnlyWhileEnabledAndConfigured) {
  intake_.on_camera_config(config("avc1", 640, 480));
  intake_.on_camera_frame(frame({1, 2, 3}));
  EXPECT_EQ(intake_.state().frames, 0U);  // not enabled
  intake_.enable();
  // Shares the platform, whose decoder is already built, so the zero count comes from this intake
  // having no configuration of its own.
  CameraIntake fresh(platform_);
  fresh.enable();
  fresh.on_camera_frame(frame({1, 2, 3}));
  EXPECT_EQ(fresh.state().frames, 0U);  // no configuration yet
  intake_.on_camera_frame(Bytes(FRAME_HEADER - 1, FRAME_MARKER));
  intake_.on_camera_frame(frame({}));  // 26 bytes: a frame with nothing to decode
  intake_.on_camera_frame(frame({9, 9}, true));
  EXPECT_EQ(intake_.state().frames, 2U);
  EXPECT_EQ(intake_.state().keyframes, 1U);
  // The empty payload reaches the platform too, as the first entry; skipping it is left to the
  // platform.
  ASSERT_EQ(platform_.decoded.size(), 2U);
  EXPECT_EQ(platform_.decoded[1], (Bytes{9, 9}));
  EXPECT_EQ(log_->count("camera passthrough: frame received + decoded (2d)"), 1U);
}

TEST_F(CamCoreTest, AFailedDecoderBuildDropsFramesInsteadOfFeedingTheOldDecoder) {
  intake_.enable();
  intake_.on_camera_config(config("avc1", 640, 480));
  intake_.on_camera_frame(frame({1}));
  platform_.build_ok = false;
  intake_.on_camera_config(config("avc1", 1'920, 1'080));
  intake_.on_camera_frame(frame({2}));
  // The count started over with the new configuration: the frame sent before it is no longer
  // included, or this would be 2.
  EXPECT_EQ(intake_.state().frames, 1U);  // counted
  EXPECT_EQ(intake_.state().w, 1'920);
  EXPECT_EQ(platform_.decoded.size(), 1U);  // but not fed to the 640 x 480 decoder
  platform_.build_ok = true;
  // The added description makes this differ from the configuration that failed, so it cannot pass
  // for a repeat and a build is tried.
  intake_.on_camera_config(config("avc1", 1'920, 1'080, avcc()));
  intake_.on_camera_frame(frame({3}));
  EXPECT_EQ(platform_.decoded.size(), 2U);
}

TEST_F(CamCoreTest, EndResetsAndStopsIntake) {
  intake_.enable();
  intake_.on_camera_config(config("avc1", 640, 480));
  intake_.end_camera();
  EXPECT_FALSE(intake_.enabled());
  EXPECT_FALSE(intake_.state().configured);
  EXPECT_FALSE(platform_.decoder);
  EXPECT_EQ(platform_.producer_teardowns, 1);
  // Configurations are taken while the intake is disabled; the enabled flag gates frames.
  intake_.on_camera_config(config("avc1", 640, 480));
  EXPECT_EQ(platform_.configured.size(), 2U);  // the same configuration builds again after an end
}

TEST_F(CamCoreTest, CameraRowsNeedTheCameraRight) {
  intake_.enable();
  // True says the message was a camera row, even though it was dropped for want of the right.
  EXPECT_TRUE(route_camera_message(config("avc1", 640, 480), false, intake_));
  EXPECT_FALSE(intake_.state().configured);
  EXPECT_TRUE(route_camera_message(config("avc1", 640, 480), true, intake_));
  EXPECT_TRUE(route_camera_message(frame({1}), true, intake_));
  EXPECT_EQ(intake_.state().frames, 1U);
  // 241 is 0xF1, neither camera marker, so the message is left for other handling.
  EXPECT_FALSE(route_camera_message(Bytes{241, 0}, true, intake_));
}

}  // namespace
}  // namespace tavric_host::cam_core
