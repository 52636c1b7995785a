/*
 * Takes sample offers from data files, edits lines in them where a case needs it, passes them
 * through the SDP parser and create_answer, and compares the outcome with what was expected. The
 * checks look at the settled sections, the remote transport and the printed SDP text, which is
 * often parsed again to show it can be read back. Every test builds its own engine and offer text,
 * so no state passes from one to another. The edits work on exact text, so the cases depend on the
 * wording of the data files.
 */
#include "platform/webrtc/media/answer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace platform::webrtc::media {
namespace {

// Binary mode leaves the line ends as they are in the file, which matters because some edits
// search for text ending in "\r\n". A file that cannot be opened gives an empty string, not an
// error here.
std::string read_offer(const char* name) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works on its own copy and returns it. When the searched text does not occur, the copy comes back
// unchanged with no sign of it. The searched text must not be empty.
std::string replace(std::string text, std::string_view from, std::string_view to, bool all = true) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not matched again. The DTLS role test relies on this when it replaces "a=setup:actpass"
  // with itself; resuming at the same position would never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    if (!all) break;
  }
  return text;
}

// The engine of a native-path negotiation: the defaults, RTX for the H.264
// and AV1 types, nack and pli, transport-cc and its extension.
MediaEngine native_engine() {
  MediaEngine e;
  EXPECT_TRUE(e.register_default_codecs());
  // Pairs of media and RTX payload types in the engine's own numbers, which need not be the
  // offer's. The Chromium test settles AV1 at 45 with its RTX at 46, and neither number is
  // registered here.
  for (auto [media, rtx] : std::vector<std::pair<int, int>>{
           {102, 103}, {127, 121}, {125, 107}, {108, 109}, {123, 119}, {126, 115}, {41, 117}})
    EXPECT_TRUE(e.register_codec({.mime_type = "video/rtx",
                                  .clock_rate = 90000,
                                  .fmtp = "apt=" + std::to_string(media),
                                  .payload_type = static_cast<std::uint8_t>(rtx)},
                                 MediaKind::video));
  // The second string is the feedback parameter: an empty one is plain "nack", the next one "nack
  // pli". Registration is for video only, so audio codecs must come out with no feedback.
  e.register_feedback({"nack", ""}, MediaKind::video);
  e.register_feedback({"nack", "pli"}, MediaKind::video);
  e.register_feedback({"transport-cc", ""}, MediaKind::video);
  // Only the URI is given, with no id; the id in an answer is the one the offer chose.
  EXPECT_TRUE(e.register_header_extension(std::string(kTransportWideCcUri), MediaKind::video));
  return e;
}

// The order of the tracks matters: tests expect index 0 to be audio and 1 to be video, and one
// test cuts the list to its first entry to be left without video.
AnswerOptions options() {
  AnswerOptions o;
  o.ice_ufrag = "hostufrag";
  o.ice_pwd = "hostpasswordhostpassword";
  o.fingerprint = {"sha-256", "AA:BB"};
  // Audio has no RTX SSRC. The video pair 2222 and 3333 is what the answer text must show as
  // "a=ssrc-group:FID 2222 3333".
  o.tracks = {{MediaKind::audio, "audio", "tavric-audio", 1111, std::nullopt},
              {MediaKind::video, "video", "tavric-video", 2222, 3333}};
  return o;
}

// Keeps the order of the codecs, so comparing the result also checks that the offer's order of
// preference survived.
std::vector<std::uint8_t> pts(const NegotiatedSection& s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.codecs.size());
  for (const auto& c : s.codecs) out.push_back(c.payload_type);
  return out;
}

// A parse error and a create_answer error come back through the same result, so a caller sees the
// message but not which step refused the offer.
Result<Answer> answer_to(std::string_view text, const MediaEngine& engine, const AnswerOptions& o = options()) {
  auto offer = sdp::SessionDescription::parse(text);
  if (!offer) return std::unexpected(offer.error());
  return create_answer(*offer, engine, o);
}

TEST(AnswerTest, ChromiumOfferKeepsItsNumbersMidsAndFeedback) {
  MediaEngine engine = native_engine();
  auto a = answer_to(read_offer("chromium_offer.sdp"), engine);
  ASSERT_TRUE(a) << a.error().message;
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(a->sections.size(), 3u);
  const auto& audio = a->sections[0];
  const auto& video = a->sections[1];
  const auto& data = a->sections[2];
  EXPECT_EQ(audio.mid, "0");
  EXPECT_EQ(video.mid, "1");
  EXPECT_EQ(data.mid, "2");
  // Opus, G.722, PCMU, PCMA; not RED, CN or telephone-event.
  EXPECT_EQ(pts(audio), (std::vector<std::uint8_t>{111, 9, 0, 8}));
  EXPECT_EQ(audio.codecs[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_TRUE(audio.codecs[0].feedback.empty());  // transport-cc is not registered for audio here
  // Directions are from our side: we send and the viewer receives.
  EXPECT_EQ(audio.direction, Direction::sendonly);
  EXPECT_EQ(audio.track, 0u);
  // Video in the offer's numbers: VP8 96, VP9 98 and 100 (not 1 or 3), H.264
  // by packetization mode and profile (no f4001f, no Main in mode 0), AV1 profile 0 at 45 (not
  // 47), each RTX whose media is kept and which the engine pairs; no RED,
  // ULPFEC kept, FlexFEC not registered.
  EXPECT_EQ(pts(video),
            (std::vector<std::uint8_t>{96, 98, 100, 102, 103, 104, 107, 108, 109, 114, 115, 116, 117, 45, 46, 120}));
  EXPECT_EQ(video.rtx_for(102), 103);
  EXPECT_EQ(video.rtx_for(45), 46);
  // 96 itself was kept, so the empty result means no RTX, not an unknown codec.
  EXPECT_EQ(video.rtx_for(96), std::nullopt);  // the engine pairs no RTX with VP8
  EXPECT_EQ(video.direction, Direction::sendonly);
  EXPECT_EQ(video.track, 1u);
  for (const auto& c : video.codecs) {
    if (c.payload_type != 102) continue;
    // The order is the offer's: the engine registered nack first and transport-cc last.
    EXPECT_EQ(c.feedback, (std::vector<Feedback>{{"transport-cc", ""}, {"nack", ""}, {"nack", "pli"}}));
  }
  // 3 is the id the offer gave this URI.
  EXPECT_EQ(video.extensions, (std::vector<NegotiatedExtension>{{3, std::string(kTransportWideCcUri)}}));
  EXPECT_TRUE(audio.extensions.empty());
  EXPECT_TRUE(data.accepted);

  EXPECT_EQ(a->remote.our_role, DtlsRole::client);
  EXPECT_FALSE(a->remote.ice_ufrag.empty());
  EXPECT_EQ(a->remote.fingerprint.algorithm, "sha-256");

  // The text: BUNDLE of all three, our transport in each, the lines it settled.
  static constexpr const char* kAv1Lines =
      "a=rtpmap:45 AV1/90000\r\na=rtcp-fb:45 transport-cc\r\na=rtcp-fb:45 nack\r\na=rtcp-fb:45 nack pli\r\n"
      "a=fmtp:45 level-idx=5;profile=0;tier=0\r\n";
  std::string text = a->description.to_string();
  // A substring search shows that a line is present, not in which section or how often. Entries
  // that hold several lines, such as the AV1 block, also check that those lines follow one
  // another.
  for (const char* line :
       {"a=group:BUNDLE 0 1 2\r\n", "a=setup:active\r\n", "a=ice-ufrag:hostufrag\r\n",
        "a=fingerprint:sha-256 AA:BB\r\n", "a=rtcp-mux\r\n", "a=msid:tavric-video video\r\n",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n", kAv1Lines,
        "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n", "a=ssrc-group:FID 2222 3333\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The engine registered no goog-remb, so such lines must not be echoed back.
  EXPECT_EQ(text.find("goog-remb"), std::string::npos);
  EXPECT_EQ(text.find("a=rtcp-fb:111"), std::string::npos);
  // It reads back as the same description.
  auto back = sdp::SessionDescription::parse(text);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing the whole description, not just parsing it, catches a value that is lost or changed
  // when printed.
  EXPECT_EQ(*back, a->description);
}

TEST(AnswerTest, AiortcOfferWithItsOwnNumbersAndTheOlderDataForm) {
  MediaEngine engine = native_engine();
  auto a = answer_to(read_offer("aiortc_offer.sdp"), engine);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->sections.size(), 3u);
  EXPECT_EQ(pts(a->sections[0]), (std::vector<std::uint8_t>{96, 0, 8}));  // its Opus is at 96
  EXPECT_EQ(a->sections[0].codecs[0].mime_type, "audio/opus");
  // VP8 without RTX (the engine pairs none), H.264 42001f and 42e01f with theirs.
  EXPECT_EQ(pts(a->sections[1]), (std::vector<std::uint8_t>{97, 99, 100, 101, 102}));
  // The engine also has transport-cc for video, but only feedback lines present on both sides are
  // kept.
  EXPECT_EQ(a->sections[1].codecs[0].feedback, (std::vector<Feedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_TRUE(a->sections[1].extensions.empty());  // no transport-wide extension offered
  EXPECT_TRUE(a->sections[2].accepted);
  // The bundle's transport is the first section's.
  EXPECT_EQ(a->remote.ice_ufrag, "q7Px");
  std::string text = a->description.to_string();
  // In this older form the SCTP port 5000 stands in the m= line and the a=sctpmap line, where the
  // newer form uses a=sctp-port.
  for (const char* line : {"m=application 9 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel 65535\r\n",
                           "a=group:BUNDLE 0 1 2\r\n", "a=rtcp-fb:99 nack pli\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_TRUE(sdp::SessionDescription::parse(text));
}

TEST(AnswerTest, WithoutTheNativePathOnlyTheDefaultsAreAnswered) {
  MediaEngine engine;
  ASSERT_TRUE(engine.register_default_codecs());
  AnswerOptions o = options();
  o.tracks.resize(1);  // audio only
  auto a = answer_to(read_offer("chromium_offer.sdp"), engine, o);
  ASSERT_TRUE(a) << a.error().message;
  const auto& video = a->sections[1];
  // Compared with the native engine's list, 103, 107, 109, 115, 117 and 46 are gone: these are the
  // RTX types, which the defaults do not include.
  EXPECT_EQ(pts(video), (std::vector<std::uint8_t>{96, 98, 100, 102, 104, 108, 114, 116, 45, 120}));
  for (const auto& c : video.codecs) EXPECT_TRUE(c.feedback.empty());
  EXPECT_TRUE(video.extensions.empty());
  EXPECT_EQ(video.direction, Direction::inactive);  // the viewer only receives and we have no video track
  EXPECT_FALSE(video.track);
}

TEST(AnswerTest, SectionsThatCannotBeTakenAreRejectedAtPortZero) {
  MediaEngine engine = native_engine();
  std::string offer = read_offer("chromium_offer.sdp");
  struct Case {
    const char* name;
    std::string text;
    std::vector<bool> accepted;
    const char* group;
  };
  // Only the High 4:4:4 H.264 left in the video section: nothing matches.
  std::string video_unmatched = replace(offer,
                                        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 35 36 37 38 102 103 104 107 "
                                        "108 109 114 115 116 117 39 40 41 42 43 44 45 46 47 48 118 119 120 49",
                                        "m=video 9 UDP/TLS/RTP/SAVPF 41 42");
  // The offer's mids are 0, 1 and 2 in section order, so the group line expected is the list of
  // accepted sections. With audio refused by the viewer it becomes "1 2", and video is then the
  // first section of the bundle.
  const std::vector<Case> cases = {
      {"video outside the bundle",
       replace(offer, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 2"),
       {true, false, true},
       "a=group:BUNDLE 0 2\r\n"},
      {"no codec in common", video_unmatched, {true, false, true}, "a=group:BUNDLE 0 2\r\n"},
      {"rejected by the viewer",
       replace(offer, "m=audio 9 ", "m=audio 0 "),
       {false, true, true},
       "a=group:BUNDLE 1 2\r\n"},
      {"no bundle: the first section alone",
       replace(offer, "a=group:BUNDLE 0 1 2\r\n", ""),
       {true, false, false},
       "a=group:BUNDLE 0\r\n"},
  };
  for (const auto& c : cases) {
    auto a = answer_to(c.text, engine);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message;
    for (std::size_t i = 0; i < c.accepted.size(); ++i) {
      EXPECT_EQ(a->sections[i].accepted, c.accepted[i]) << c.name << " section " << i;
      // Port 9 is the usual placeholder in an accepted section, as ICE finds the real address;
      // port 0 means rejected.
      EXPECT_EQ(a->description.media[i].port, c.accepted[i] ? 9 : 0) << c.name << " section " << i;
      // A rejected section keeps its place and media type, so that answer and offer still line up
      // by index.
      EXPECT_EQ(a->description.media[i].media, a->sections[i].media);
    }
    std::string text = a->description.to_string();
    // The "\r\n" in the expected text is needed: "a=group:BUNDLE 0" alone would also be found in
    // "a=group:BUNDLE 0 1 2".
    EXPECT_NE(text.find(c.group), std::string::npos) << c.name << "\n" << text;
    EXPECT_TRUE(sdp::SessionDescription::parse(text)) << c.name;
  }
}

TEST(AnswerTest, BadOffersGiveAClearText) {
  MediaEngine engine = native_engine();
  std::string offer = read_offer("chromium_offer.sdp");
  // A filler line is 45 bytes, so the loop stops after 5,826 lines, at 262,170 bytes. That is over
  // the limit of 262,144 before the offer itself is counted.
  std::string lines;
  while (lines.size() < 262144) lines += "a=x-filler:0123456789abcdef0123456789abcdef\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  // Removes the matching lines of every section, not just the first. getline cuts at "\n" and
  // leaves the "\r" in the line, so adding "\n" back restores the original line end.
  auto drop_lines = [](const std::string& text, std::string_view prefix) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with(prefix)) out += line + "\n";
    return out;
  };
  // Where several sections have the same defect, the text names the first, as with the ICE
  // credentials missing from section 0 on. For a repeated mid it names the later section, 1, which
  // clashes with 0. Removing the ufrag alone is enough to count as having no credentials. The 1024
  // case fails against the default floor of 16384.
  const std::vector<Case> cases = {
      {"no ICE credentials", drop_lines(offer, "a=ice-ufrag"), "section 0 (audio) has no ICE credentials"},
      {"unknown proto", replace(offer, "m=video 9 UDP/TLS/RTP/SAVPF", "m=video 9 RTP/AVP"),
       "section 1 (video) offers the unknown protocol 'RTP/AVP'"},
      {"duplicate mid", replace(offer, "a=mid:1", "a=mid:0"), "section 1 (video) repeats the mid '0'"},
      {"262,144 bytes of lines", offer + lines, "is over the 262144 accepted"},
      {"no fingerprint", drop_lines(offer, "a=fingerprint"), "has no a=fingerprint"},
      {"another hash", replace(offer, "a=fingerprint:sha-256", "a=fingerprint:sha-1"), "section 0 (audio): "},
      {"no rtcp-mux", drop_lines(offer, "a=rtcp-mux"), "does not multiplex RTCP"},
      {"holdconn", replace(offer, "a=setup:actpass", "a=setup:holdconn"), "a=setup:holdconn"},
      {"no mid", drop_lines(offer, "a=mid:1"), "section 1 (video) has no a=mid"},
      {"bad rtpmap", replace(offer, "a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8"), "section 1 (video): "},
      {"messages smaller than ours", replace(offer, "a=max-message-size:262144", "a=max-message-size:1024"),
       "section 2 (application) takes data-channel messages of at most 1024 bytes"},
      {"max-message-size not a number", replace(offer, "a=max-message-size:262144", "a=max-message-size:big"),
       "section 2 (application): An a=max-message-size is a number of bytes"},
  };
  for (const auto& c : cases) {
    auto a = answer_to(c.text, engine);
    // Also catches an edit that no longer finds its text, since the unchanged offer would be
    // accepted.
    ASSERT_FALSE(a) << c.name;
    EXPECT_NE(a.error().message.find(c.says), std::string::npos) << c.name << ": " << a.error().message;
  }
}

// The viewer's a=max-message-size is what the host's data channels may
// send it: 65,536 when absent, no limit at 0.
TEST(AnswerTest, TheViewersMaxMessageSizeIsTaken) {
  MediaEngine engine = native_engine();
  const std::string offer = read_offer("chromium_offer.sdp");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> limit;
  };
  // 16384 equals the default floor and passes, as only smaller values are refused. 0 means no
  // limit, so it must not be refused as being below the floor; it is reported as an empty
  // optional.
  const Case cases[] = {
      {"as offered", offer, 262144},
      {"absent", replace(offer, "a=max-message-size:262144\r\n", ""), 65536},
      {"no limit", replace(offer, "a=max-message-size:262144", "a=max-message-size:0"), std::nullopt},
      {"exactly ours", replace(offer, "a=max-message-size:262144", "a=max-message-size:16384"), 16384},
      {"the older form", read_offer("aiortc_offer.sdp"), 65536},
  };
  for (const auto& c : cases) {
    auto a = answer_to(c.text, engine);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message;
    EXPECT_EQ(a->remote.max_message_size, c.limit) << c.name;
  }
  // A lower floor lets a smaller value through, and it is reported as given.
  AnswerOptions o = options();
  // The same 1024 is refused under the default options in the test of bad offers; here it equals
  // the floor.
  o.min_peer_message_size = 1024;
  auto a = answer_to(replace(offer, "a=max-message-size:262144", "a=max-message-size:1024"), engine, o);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->remote.max_message_size, 1024U);
}

TEST(AnswerTest, SetupDecidesOurDtlsRole) {
  MediaEngine engine = native_engine();
  std::string offer = read_offer("chromium_offer.sdp");
  // The active side opens the DTLS handshake as client, so our role is the opposite of a fixed
  // role in the offer. With actpass the choice is ours, and we take active.
  for (auto [setup, ours, role] :
       std::vector<std::tuple<const char*, const char*, DtlsRole>>{{"actpass", "a=setup:active", DtlsRole::client},
                                                                   {"active", "a=setup:passive", DtlsRole::server},
                                                                   {"passive", "a=setup:active", DtlsRole::client}}) {
    auto a = answer_to(replace(offer, "a=setup:actpass", std::string("a=setup:") + setup), engine);
    ASSERT_TRUE(a) << setup;
    EXPECT_EQ(a->remote.our_role, role) << setup;
    EXPECT_NE(a->description.to_string().find(ours), std::string::npos) << setup;
  }
}

TEST(AnswerTest, TheLocalDescriptionCarriesTheGatheredCandidates) {
  MediaEngine engine = native_engine();
  // Rejecting audio makes video the first accepted section, which tells "first accepted" apart
  // from "first".
  auto a = answer_to(replace(read_offer("chromium_offer.sdp"), "m=audio 9 ", "m=audio 0 "), engine);
  ASSERT_TRUE(a);
  // One line comes with "a=" and one without; both must end up as the same kind of attribute, with
  // no doubled prefix.
  std::vector<std::string> c = {"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host",
                                "a=candidate:2 1 udp 1694498815 192.0.2.7 61000 typ srflx raddr 0.0.0.0 rport 0"};
  // Both runs start from the same answer, so the flag may change only the end-of-candidates line.
  for (bool complete : {false, true}) {
    std::string text = with_candidates(a->description, c, complete);
    auto d = sdp::SessionDescription::parse(text);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_TRUE(d->media[0].attributes_named("candidate").empty());  // rejected
    auto got = d->media[1].attributes_named("candidate");
    // Must hold before got[1] is read.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "2 1 udp 1694498815 192.0.2.7 61000 typ srflx raddr 0.0.0.0 rport 0");
    EXPECT_EQ(d->media[1].has_attribute("end-of-candidates"), complete);
    EXPECT_TRUE(d->media[2].attributes_named("candidate").empty());  // bundled on the first
  }
}

}  // namespace
}  // namespace platform::webrtc::media
