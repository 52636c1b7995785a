/*
 * Runs `data_only` over a table of small offers covering line endings, section order and the exact
 * media prefix.
 */
#include "host/carriers/webdata_rtc/data_only.h"

#include <gtest/gtest.h>

#include <string>

namespace tavric_host::webdata_rtc {
namespace {

TEST(DataOnlyTest, OneApplicationSectionAndNothingElse) {
  struct Case {
    const char* name;
    std::string sdp;
    bool want;
  };
  // Has no "m=" line, so it serves both as a harmless start and as the case without media.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // The blank decides the closest pair: "m=application" has 13 characters and fails the minimum of
  // 14, while the same with a blank has exactly 14 and passes. In "m=applications" an "s" stands
  // where the blank must be.
  const Case cases[] = {
      {"application only", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n", true},
      {"bare line feeds", "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n", true},
      {"carriage return on the media line", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r", true},
      {"audio after it",
       head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", false},
      {"audio before it",
       head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", false},
      {"video only", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
      {"no media section", head, false},
      {"application with no blank", head + "m=application\r\n", false},
      {"application and a blank is enough", head + "m=application \r\n", true},
      {"a word that only begins so", head + "m=applications 9 UDP/DTLS/SCTP x\r\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(data_only(c.sdp), c.want) << c.name;
}

}  // namespace
}  // namespace tavric_host::webdata_rtc
