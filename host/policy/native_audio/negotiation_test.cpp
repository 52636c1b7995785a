/*
 * Checks the answer parser against whole SDP answers and the demand arithmetic against figures
 * worked by hand. Most parser cases splice session lines and an audio section into one template
 * whose video section has its own direction, so a direction leaking between sections would show.
 * The demand test takes one settings object through a change that disables audio and then its
 * destruction, while the same Negotiated and fence watch it.
 */
#include "host/policy/native_audio/negotiation.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace tavric_host::native_audio {
namespace {

// An answer as Chromium writes it to an offer of one audio and one video
// section, bundled: `audio` is the audio section's m-line and attributes.
std::string chromium_answer(const std::string& session_extra, const std::string& audio) {
  // session_extra lands before the first m-line, so a direction in it is session-level. A
  // direction in audio falls inside the audio section, which runs until the video m-line.
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n" +
         session_extra +
         "a=group:BUNDLE 0 1\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=msid-semantic: WMS\r\n" +
         audio +
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Qx3B\r\n"
         "a=ice-pwd:3ZbzWz7bS4r0d3m6eGdCvYgX\r\n"
         "a=fingerprint:sha-256 "
         "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
         "a=setup:active\r\n"
         "a=mid:0\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=rtcp-fb:111 transport-cc\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:1\r\n"
         "a=sendrecv\r\n"
         "a=rtpmap:96 H264/90000\r\n"
         "a=rtpmap:97 rtx/90000\r\n";
}

TEST(AnswerSendsAudio, ReadsTheAudioSectionsDirections) {
  struct Case {
    const char* what;
    std::string answer;
    bool sends;
  };
  // The last two cases bypass the template: one pads its lines with spaces and ends them in bare
  // line feeds, the other has no audio section, which is false rather than an error.
  for (const Case& c : {
           Case{"port 9, no direction", chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), true},
           Case{"sendrecv", chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\n"), true},
           Case{"sendonly", chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendonly\r\n"), true},
           Case{"recvonly", chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n"), false},
           Case{"inactive", chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=inactive\r\n"), false},
           Case{"port 0 rejected", chromium_answer("", "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\n"), false},
           Case{"port 0 with a count", chromium_answer("", "m=audio 0/2 UDP/TLS/RTP/SAVPF 111\r\n"), false},
           Case{"port 9 with a count", chromium_answer("", "m=audio 9/1 UDP/TLS/RTP/SAVPF 111\r\n"), true},
           Case{"session-level recvonly", chromium_answer("a=recvonly\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"),
                false},
           Case{"section overrides the session",
                chromium_answer("a=recvonly\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\n"), true},
           Case{"bare line feeds, padded lines", "v=0\n  m=audio 9 RTP/AVP 111  \n a=sendonly \n", true},
           Case{"no audio", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendrecv\r\n", false},
       }) {
    const auto sends = answer_sends_audio(c.answer);
    // The message is evaluated only on failure, so error() is not called while a value is held.
    ASSERT_TRUE(sends.has_value()) << c.what << ": " << sends.error();
    EXPECT_EQ(*sends, c.sends) << c.what;
  }
}

TEST(AnswerSendsAudio, RefusesTwoSendingTracksAndAMediaLineWithoutAPort) {
  // The first audio section has no direction and sends by the sendrecv default; the second, after
  // the video, sends by its own attribute.
  const std::string two = chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n") +
                          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=sendonly\r\n";
  EXPECT_EQ(answer_sends_audio(two).error(), "selected audio answer has multiple sending tracks");
  // At port 0 the second section is inactive, so its default sendrecv does not count and one
  // sending track remains.
  const std::string second_rejected =
      chromium_answer("", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n") + "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\n";
  EXPECT_EQ(answer_sends_audio(second_rejected), true);
  EXPECT_EQ(answer_sends_audio("v=0\r\nm=audio\r\n").error(), "answer media has no port");
  // The blank after video is trimmed, leaving one token; the port is required before the kind of
  // media is looked at.
  EXPECT_EQ(answer_sends_audio("v=0\r\nm=video \r\n").error(), "answer media has no port");
}

// The session's audio control as the negotiation reads it, moved on by hand.
struct ScriptedSettings final : AudioSettingsView {
  AgreedAudio agreed;
  AgreedAudio agreed_audio() const override { return agreed; }
};

TEST(NegotiatedAudio, DemandCountsEachPacketsOverhead) {
  // 100 bytes at 400 bit/s each add 40,000 to 64,000.
  EXPECT_EQ(audio_demand_bps(64, {100, 0, 0}), 104'000u) << "64 kbit/s plus 100 bytes every 20 ms";
  EXPECT_EQ(audio_demand_bps(96, {12, 16, 28}), 118'400u);
  EXPECT_EQ(audio_demand_bps(48, {1, 0, 0}), 48'400u);
  // Adding the second overhead would wrap the 64-bit sum.
  EXPECT_FALSE(audio_demand_bps(64, {std::numeric_limits<std::uint64_t>::max(), 1, 0}));
  // The sum itself fits here, but multiplied by 8,000 it would not.
  EXPECT_FALSE(audio_demand_bps(64, {std::numeric_limits<std::uint64_t>::max() / 4'000, 0, 0}));
  // 4,294,967,000 alone fits 32 bits; the 40,000 of overhead takes it past 4,294,967,295.
  EXPECT_FALSE(audio_demand_bps(4'294'967, {100, 0, 0})) << "does not fit 32 bits";

  auto ctrl = std::make_shared<ScriptedSettings>();
  ctrl->agreed = {.revision = 2, .enabled = true, .kbps = 64};
  // 60 + 20 + 20 is again 100 bytes a packet, hence the 104,000 below.
  const auto negotiated = Negotiated::make(true, {60, 20, 20}, ctrl);
  const auto demand = negotiated->demand();
  ASSERT_TRUE(demand.has_value());
  EXPECT_EQ(demand->bitrate_bps, 104'000u);
  EXPECT_EQ(demand->control_bps, 64'000u);
  EXPECT_EQ(ceiling_demand(*demand).audio_ip_bps, 104'000u);
  auto fence = negotiated->settings_fence(demand->revision);
  ASSERT_TRUE(fence.has_value());
  EXPECT_TRUE(fence->current());
  EXPECT_FALSE(negotiated->settings_fence(demand->revision + 1));
  ctrl->agreed = {.revision = 3, .enabled = false, .kbps = 64};
  EXPECT_FALSE(fence->current()) << "the settings moved on";
  EXPECT_EQ(negotiated->demand()->bitrate_bps, 0u) << "disabled audio asks nothing";
  // The controller pointer is empty here, yet there is a demand, because nothing was negotiated.
  EXPECT_EQ(Negotiated::make(false, {}, {})->demand(), (OrdinaryDemand{1, 0, 64'000}));
  // ctrl is the sole owner: negotiated and the fence hold weak pointers, so this destroys the
  // settings.
  ctrl.reset();
  EXPECT_FALSE(negotiated->demand()) << "the controller is gone";
  EXPECT_FALSE(fence->current());
}

}  // namespace
}  // namespace tavric_host::native_audio
