/*
 * Checks the SDP parser, the writer and the attribute readers against one browser-shaped offer
 * held as text. The offer is read into the structs, compared field by field, and written back to
 * be matched with the text it came from. Oversized and malformed inputs are mostly made from the
 * same offer by appending, removing or replacing one piece, so a refusal can be put down to that
 * piece. The tests share no state beyond the offer text, which is built anew on each call.
 */
#include "platform/webrtc/sdp/session_description.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::webrtc::sdp {
namespace {

// The shape of a browser's offer: one audio, one video with RTX, and data.
std::string offer() {
  // Other tests lean on this exact text: they look up lines by their spelling, and padding
  // appended at the end becomes an attribute of the last section, which works because the text
  // ends in a complete line.
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\n"
         "a=ice-pwd:0123456789abcdefghijklmn\r\n"
         "a=fingerprint:sha-256 AB:CD\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=rtcp-fb:111 transport-cc\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "b=AS:2000\r\n"
         "a=mid:1\r\n"
         "a=extmap:4/recvonly urn:3gpp:video-orientation\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=rtcp-fb:102 nack pli\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:103 rtx/90000\r\n"
         "a=fmtp:103 apt=102\r\n"
         "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

TEST(SdpTest, ReadsAnOfferAndWritesItBackLineForLine) {
  auto d = SessionDescription::parse(offer());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->origin, "- 4611731400430051336 2 IN IP4 127.0.0.1");
  // The v=, o= and s= lines do not show up here, which leaves t= as the one session line.
  EXPECT_EQ(d->lines, (std::vector<Line>{{'t', "0 0"}}));
  EXPECT_EQ(d->attribute("group"), "BUNDLE 0 1 2");
  EXPECT_EQ(d->attribute("extmap-allow-mixed"), "");
  ASSERT_EQ(d->media.size(), 3u);
  const auto& audio = d->media[0];
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(audio.port, 9);
  EXPECT_EQ(audio.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "0"}));
  EXPECT_TRUE(audio.has_attribute("rtcp-mux"));
  EXPECT_EQ(audio.attributes_named("rtpmap").size(), 2u);
  EXPECT_EQ(audio.attribute("ice-pwd"), "0123456789abcdefghijklmn");
  EXPECT_EQ(d->media[1].lines, (std::vector<Line>{{'c', "IN IP4 0.0.0.0"}, {'b', "AS:2000"}}));
  // A section with port 0 keeps its place in media, so an index still matches the order of the m=
  // lines.
  EXPECT_EQ(d->media[2].port, 0);
  EXPECT_EQ(d->media[2].formats, (std::vector<std::string>{"webrtc-datachannel"}));
  // The match is byte for byte. In the offer the c= and b= lines come before the a= lines of their
  // section, so the writer has to put out lines ahead of attributes.
  EXPECT_EQ(d->to_string(), offer());
  // LF line ends read the same.
  std::string lf = offer();
  // Without the CRs the lines end in a bare LF. The comparison below goes through the defaulted
  // operators and so takes in every section, line and attribute.
  std::erase(lf, '\r');
  auto same = SessionDescription::parse(lf);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, *d);
}

TEST(SdpTest, ReadsTheAttributeForms) {
  EXPECT_EQ(parse_rtpmap("111 opus/48000/2").value(), (RtpMap{111, "opus", 48000, 2}));
  // A missing channel count stays empty and is not turned into 1.
  EXPECT_EQ(parse_rtpmap("102 H264/90000").value(), (RtpMap{102, "H264", 90000, std::nullopt}));
  // The space after the second semicolon must not become part of the next key, or the lookup of
  // the profile below would miss.
  auto f = parse_fmtp("102 level-asymmetry-allowed=1;packetization-mode=1; profile-level-id=42001f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload_type, 102);
  EXPECT_EQ(f->parameter("packetization-mode"), "1");
  EXPECT_EQ(f->parameter("Profile-Level-Id"), "42001f");
  EXPECT_FALSE(f->parameter("apt"));
  EXPECT_EQ(parse_rtcp_feedback("102 nack pli").value(), (RtcpFeedback{"102", "nack", "pli"}));
  // The wildcard is why the payload type is held as text here and not as a number.
  EXPECT_EQ(parse_rtcp_feedback("* transport-cc").value(), (RtcpFeedback{"*", "transport-cc", ""}));
  EXPECT_EQ(parse_extmap("4/recvonly urn:3gpp:video-orientation").value(),
            (ExtMap{4, "recvonly", "urn:3gpp:video-orientation", ""}));
  // The first space after the URI ends it; what follows, inner spaces included, is kept as one
  // text.
  EXPECT_EQ(parse_extmap("200 urn:x a b").value(), (ExtMap{200, "", "urn:x", "a b"}));
  // An RTP payload type has seven bits, so 128 is the first value refused. A missing name, a
  // missing or zero clock rate and a zero channel count are refused too.
  for (std::string_view bad : {"", "111", "128 opus/48000", "x opus/48000", "111 opus", "111 /48000", "111 opus/0",
                               "111 opus/48000/0", "111 opus/48000/x"})
    EXPECT_FALSE(parse_rtpmap(bad)) << bad;
  for (std::string_view bad : {"", "abc x=1", "200 x=1"}) EXPECT_FALSE(parse_fmtp(bad)) << bad;
  for (std::string_view bad : {"", "102", "300 nack", "102 nack pli extra"})
    EXPECT_FALSE(parse_rtcp_feedback(bad)) << bad;
  // 15 is refused although 200 is read above: RFC 8285 reserves it in the one-byte form, where 0
  // stands for padding.
  for (std::string_view bad : {"", "3", "0 urn:x", "15 urn:x", "256 urn:x", "x urn:x"})
    EXPECT_FALSE(parse_extmap(bad)) << bad;
}

// The signalling endpoint takes offers up to 262,144 bytes: each of them is
// read, and one byte more is refused by its size, before it is read.
TEST(SdpTest, ReadsDescriptionsUpToTheOfferBodyLimit) {
  // Written out as a number, so a change to kMaxDescriptionSize makes this test fail instead of
  // moving along with it.
  constexpr std::size_t kOfferBodyLimit = 262'144;
  auto padded = [](std::size_t size) {
    std::string s = offer();
    const std::string head = "a=x-pad:";
    // The 8 bytes of head and the 2 of CRLF are taken off the fill, so the result is exactly size
    // bytes. The subtraction is unsigned: size must be at least the offer's length plus 10.
    s += head + std::string(size - s.size() - head.size() - 2, 'p') + "\r\n";
    return s;
  };
  for (std::size_t size : {std::size_t{65'537}, kOfferBodyLimit}) {
    const std::string text = padded(size);
    ASSERT_EQ(text.size(), size);
    auto d = SessionDescription::parse(text);
    ASSERT_TRUE(d) << size << ": " << d.error().message;
    // Finding the padding as the last attribute shows that the text was read to its end.
    EXPECT_EQ(d->media.back().attributes.back().name, "x-pad");
  }
  auto over = SessionDescription::parse(padded(kOfferBodyLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "An SDP description of 262145 bytes is over the 262144 accepted.");
}

TEST(SdpTest, ReadsThePeersMaxMessageSize) {
  struct Case {
    const char* name;
    std::vector<Attribute> attributes;
    // The outer optional says whether the value is accepted, the inner one holds the limit.
    std::optional<std::optional<std::uint64_t>> limit;  // none: refused
  };
  // In the zero row an empty inner optional sits in a filled outer one: accepted, without a limit.
  // A bare nullopt empties the outer one: refused. A flag without a value is refused as well,
  // unlike an absent attribute.
  const Case cases[] = {
      {"given", {{"sctp-port", "5000"}, {"max-message-size", "1024"}}, std::optional<std::uint64_t>{1024}},
      {"absent means 65,536", {{"sctp-port", "5000"}}, std::optional<std::uint64_t>{65536}},
      {"zero means no limit", {{"max-message-size", "0"}}, std::optional<std::uint64_t>{}},
      {"large", {{"max-message-size", "1073741823"}}, std::optional<std::uint64_t>{1073741823}},
      {"not a number", {{"max-message-size", "64k"}}, std::nullopt},
      {"negative", {{"max-message-size", "-1"}}, std::nullopt},
      {"empty", {{"max-message-size", ""}}, std::nullopt},
      {"a flag", {{"max-message-size", std::nullopt}}, std::nullopt},
  };
  for (const auto& c : cases) {
    MediaDescription m{.media = "application", .port = 9, .proto = "UDP/DTLS/SCTP", .attributes = c.attributes};
    auto got = max_message_size(m);
    // This has to hold before the branch below, which reads c.limit whenever got has a value.
    ASSERT_EQ(got.has_value(), c.limit.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.limit) << c.name;
    } else {
      EXPECT_NE(got.error().message.find("max-message-size"), std::string::npos) << c.name;
    }
  }
}

TEST(SdpTest, RefusesMalformedDescriptionsWithAText) {
  auto replace = [](const std::string& from, const std::string& to) {
    std::string s = offer();
    // If from is not in the offer, find returns npos and replace throws std::out_of_range, so a
    // row whose text no longer matches the offer cannot pass unnoticed.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // substr(5) cuts off the five bytes of the v= line. The NUL row passes its length, 10, because a
  // plain literal would end at the NUL and leave just "a=rtcp".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no version", offer().substr(5)},
      {"version 1", replace("v=0", "v=1")},
      {"line without =", replace("a=rtcp-mux", "a rtcp-mux")},
      {"upper-case type", replace("a=rtcp-mux", "A=rtcp-mux")},
      {"unknown type", replace("a=rtcp-mux", "x=rtcp-mux")},
      {"no origin", replace("o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n", "")},
      {"short origin", replace("o=- 4611731400430051336 2 IN IP4 127.0.0.1", "o=- 1 2")},
      {"second origin", replace("s=-\r\n", "s=-\r\no=- 1 2 IN IP4 0.0.0.0\r\n")},
      {"no session name", replace("s=-\r\n", "")},
      {"m= without formats", replace("m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9 UDP/TLS/RTP/SAVPF")},
      {"m= port past 65535", replace("m=audio 9 ", "m=audio 70000 ")},
      {"m= port not a number", replace("m=audio 9 ", "m=audio x ")},
      {"session line in media", replace("a=rtcp-mux\r\n", "t=0 0\r\n")},
      {"NUL in a value", replace("a=rtcp-mux", std::string("a=rtcp\0mux", 10))},
      {"bare CR", replace("a=rtcp-mux", "a=rtcp\rmux")},
      {"over the size limit", offer() + std::string(kMaxDescriptionSize, 'a')},
      {"past 262,144 bytes of lines",
       [] {
         // Each added line is well formed and 5 bytes long, so the text ends between 262,145 and
         // 262,149 bytes and its size is the one thing left to refuse.
         std::string s = offer();
         while (s.size() <= 262144) s += "a=x\r\n";
         return s;
       }()},
  };
  for (const auto& [name, text] : cases) {
    auto d = SessionDescription::parse(text);
    ASSERT_FALSE(d) << name;
    EXPECT_FALSE(d.error().message.empty()) << name;
  }
}

}  // namespace
}  // namespace platform::webrtc::sdp
