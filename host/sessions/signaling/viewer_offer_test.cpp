// The native offer the viewer page makes (posted by headless Chromium to the
// real host, tests/browser/native_offer_test.mjs), read by the host's own
// SDP reader, scanners and native-path decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/sessions/signaling/native_decisions.h"
#include "host/sessions/signaling/sdp_scan.h"
#include "platform/env/env.h"
#include "platform/webrtc/sdp/session_description.h"

namespace tavric_host::signaling {
namespace {

namespace sdp = platform::webrtc::sdp;

std::string page_native_offer() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/viewer_native_offer.sdp", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's video section as the host's reader gives it: H.264 of
// packetization mode 1 first, on 102, with RTX 103 and the feedback the
// native path relies on; FlexFEC-03 and AV1 profile 0 beside it; the
// transport-wide and playout-delay extensions; nothing the host never sends.
TEST(ViewerNativeOffer, TheHostsReaderFindsWhatTheNativePathUses) {
  const std::string offer = page_native_offer();
  ASSERT_FALSE(offer.empty());
  auto parsed = sdp::SessionDescription::parse(offer);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const auto video = std::find_if(parsed->media.begin(), parsed->media.end(),
                                  [](const sdp::MediaDescription& m) { return m.media == "video"; });
  ASSERT_NE(video, parsed->media.end());
  EXPECT_TRUE(video->has_attribute("recvonly"));
  ASSERT_FALSE(video->formats.empty());
  EXPECT_EQ(video->formats.front(), "102");

  std::vector<std::string> encodings;
  std::optional<std::uint8_t> rtx_for_102, flexfec;
  for (auto value : video->attributes_named("rtpmap")) {
    auto map = sdp::parse_rtpmap(value);
    ASSERT_TRUE(map) << value;
    encodings.push_back(map->encoding);
    if (map->payload_type == 102) {
      EXPECT_EQ(map->encoding, "H264");
      EXPECT_EQ(map->clock_rate, 90'000U);
    }
    if (map->encoding == "flexfec-03") flexfec = map->payload_type;
  }
  for (auto value : video->attributes_named("fmtp")) {
    auto fmtp = sdp::parse_fmtp(value);
    ASSERT_TRUE(fmtp) << value;
    if (fmtp->payload_type == 102) EXPECT_EQ(fmtp->parameter("packetization-mode"), "1");
    if (fmtp->parameter("apt") == "102") rtx_for_102 = fmtp->payload_type;
    if (fmtp->parameter("packetization-mode") == "0") ADD_FAILURE() << "H.264 of mode 0 offered: " << value;
  }
  EXPECT_EQ(rtx_for_102, 103);
  EXPECT_TRUE(flexfec.has_value());
  for (const char* never : {"VP8", "VP9", "red", "ulpfec"})
    EXPECT_EQ(std::count(encodings.begin(), encodings.end(), never), 0) << never;

  std::vector<std::string> feedback_102;
  for (auto value : video->attributes_named("rtcp-fb")) {
    auto fb = sdp::parse_rtcp_feedback(value);
    ASSERT_TRUE(fb) << value;
    if (fb->payload_type == "102")
      feedback_102.push_back(fb->parameter.empty() ? fb->type : fb->type + " " + fb->parameter);
  }
  for (const char* want : {"transport-cc", "nack", "nack pli"})
    EXPECT_NE(std::find(feedback_102.begin(), feedback_102.end(), want), feedback_102.end()) << want;

  std::optional<std::uint16_t> twcc_id, playout_id;
  for (auto value : video->attributes_named("extmap")) {
    auto ext = sdp::parse_extmap(value);
    ASSERT_TRUE(ext) << value;
    if (ext->uri == kTransportCcUri) twcc_id = ext->id;
    if (ext->uri == kPlayoutDelayUri) playout_id = ext->id;
  }
  ASSERT_TRUE(twcc_id.has_value());
  ASSERT_TRUE(playout_id.has_value());

  // The scanners the negotiation runs on the offer.
  EXPECT_TRUE(offer_advertises_flexfec(offer));
  EXPECT_EQ(negotiated_playout_delay_ext(offer), playout_id);
  const auto av1 = av1_video_mapping(offer, false);
  ASSERT_TRUE(av1.has_value()) << "one AV1 profile-0 type on the receiving video section";
  EXPECT_TRUE(av1->rtx_pt.has_value());
  EXPECT_TRUE(av1->nack && av1->pli && av1->twcc) << debug_text(*av1);
}

// Automatic GoogCC takes this offer as it stands: H.264, RTX, the
// transport-wide extension and its feedback are all there.
TEST(ViewerNativeOffer, AutomaticGoogCcTakesIt) {
  platform::env::ScopedVar googcc("TAVRIC_NATIVE_GOOGCC", std::optional<std::string>("auto"));
  const auto d = decide_native(page_native_offer(), {.native = true, .track_owner = true, .source_admission = true});
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->automatic_googcc);
  EXPECT_TRUE(d->googcc_activated);
  EXPECT_TRUE(d->reserve_codec);
}

}  // namespace
}  // namespace tavric_host::signaling
