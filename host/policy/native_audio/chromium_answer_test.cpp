// `answer_sends_audio` on the answers the host's media engine writes to
// offers headless Chromium made (testdata/, captured with
// tests/browser/capture_audio_offers.mjs): the answer a negotiation checks is
// the host's own, and whether its audio section sends is the host's audio.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/policy/native_audio/negotiation.h"
#include "platform/webrtc/media/answer.h"

namespace tavric_host::native_audio {
namespace {

namespace media = platform::webrtc::media;

std::string read_offer(const std::string& name) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

media::LocalTrack audio_track(std::uint32_t ssrc) { return {media::MediaKind::audio, "audio", "tavric-audio", ssrc}; }

// The `n`th audio section of `answer` (from its m-line to the next), empty
// when there is none.
std::string audio_section(const std::string& answer, int n) {
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = answer.find("m=audio ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return {};
  }
  const std::size_t end = answer.find("\r\nm=", at);
  return answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The host's answer as the negotiation writes it: the default engine (or
// `engine`), the host's audio tracks and its video track.
std::string host_answer(const std::string& offer_file, std::vector<media::LocalTrack> audio,
                        const media::MediaEngine* engine = nullptr) {
  media::MediaEngine defaults;
  EXPECT_TRUE(defaults.register_default_codecs());
  const auto offer = platform::webrtc::sdp::SessionDescription::parse(read_offer(offer_file));
  EXPECT_TRUE(offer.has_value()) << offer_file;
  if (!offer) return {};
  media::AnswerOptions options;
  options.ice_ufrag = "hostufrag";
  options.ice_pwd = "hostpasswordhostpassword";
  options.fingerprint = {"sha-256", "AA:BB"};
  options.tracks = std::move(audio);
  options.tracks.push_back({media::MediaKind::video, "video", "tavric-video", 2222, 3333});
  const auto answer = media::create_answer(*offer, engine ? *engine : defaults, options);
  EXPECT_TRUE(answer.has_value()) << offer_file << ": " << (answer ? "" : answer.error().message);
  return answer ? answer->description.to_string() : std::string();
}

TEST(ChromiumOfferAnswers, TellWhetherTheHostSendsAudio) {
  struct Case {
    const char* offer;
    std::uint32_t host_tracks;
    // The direction each audio section of the answer carries, to show the
    // case is the one meant.
    std::vector<const char*> directions;
    bool sends;
  };
  for (const Case& c : {
           Case{"chromium_offer_audio_recvonly.sdp", 1, {"a=sendonly"}, true},
           Case{"chromium_offer_audio_sendrecv.sdp", 1, {"a=sendrecv"}, true},
           // The viewer only sends: the host's track has nowhere to go.
           Case{"chromium_offer_audio_sendonly.sdp", 1, {"a=recvonly"}, false},
           // A host without an audio track answers the viewer's wish to hear as inactive.
           Case{"chromium_offer_audio_recvonly.sdp", 0, {"a=inactive"}, false},
           Case{"chromium_offer_no_audio.sdp", 1, {}, false},
           // One track for two audio sections: only the first sends.
           Case{"chromium_offer_two_audio.sdp", 1, {"a=sendonly", "a=inactive"}, true},
       }) {
    std::vector<media::LocalTrack> tracks;
    tracks.reserve(c.host_tracks);
    for (std::uint32_t i = 0; i < c.host_tracks; ++i) tracks.push_back(audio_track(1111 + i));
    const std::string answer = host_answer(c.offer, tracks);
    ASSERT_FALSE(answer.empty()) << c.offer;
    for (std::size_t i = 0; i <= c.directions.size(); ++i) {
      const std::string section = audio_section(answer, static_cast<int>(i));
      if (i == c.directions.size()) {
        EXPECT_EQ(section, "") << c.offer << ": an audio section more than expected";
      } else {
        EXPECT_NE(section.find(std::string(c.directions[i]) + "\r\n"), std::string::npos)
            << c.offer << " audio section " << i << ":\n"
            << section;
      }
    }
    const auto sends = answer_sends_audio(answer);
    ASSERT_TRUE(sends.has_value()) << c.offer << ": " << sends.error();
    EXPECT_EQ(*sends, c.sends) << c.offer << " with " << c.host_tracks << " track(s)";
  }
}

TEST(ChromiumOfferAnswers, TwoSendingSectionsFail) {
  const std::string answer = host_answer("chromium_offer_two_audio.sdp", {audio_track(1111), audio_track(1112)});
  EXPECT_EQ(answer_sends_audio(answer).error(), "selected audio answer has multiple sending tracks");
}

TEST(ChromiumOfferAnswers, AnAudioSectionRejectedAtPortZeroNeverSends) {
  // An engine with no audio codec rejects Chromium's audio section, whatever
  // direction it was answered with.
  media::MediaEngine video_only;
  ASSERT_TRUE(
      video_only.register_codec({.mime_type = "video/H264",
                                 .clock_rate = 90000,
                                 .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                 .payload_type = 102},
                                media::MediaKind::video));
  const std::string answer = host_answer("chromium_offer_audio_sendrecv.sdp", {audio_track(1111)}, &video_only);
  ASSERT_NE(answer.find("m=audio 0 "), std::string::npos) << answer;
  EXPECT_EQ(answer_sends_audio(answer), false);
}

}  // namespace
}  // namespace tavric_host::native_audio
