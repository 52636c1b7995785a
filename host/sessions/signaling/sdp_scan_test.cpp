/*
 * Checks the SDP scanners on small hand-made descriptions, mostly through tables whose case name
 * is printed on failure. The AV1 tests begin with a complete section and vary its port, direction
 * or payload lines, comparing the whole mapping so that an unexpected flag fails as well. The
 * remaining tests cover the playout-delay id, the number reader and mDNS candidates, with the
 * stress on which inputs are skipped and which end a scan.
 */
#include "host/sessions/signaling/sdp_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavric_host::signaling {
namespace {

// Ends every line, the last included, with CR LF, so the scanners also meet the empty piece after
// the final feed.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// One AV1 video section (PT 45 profile 0, RTX 46) with full feedback.
std::vector<std::string> av1_section(const std::string& port = "9", const std::string& dir = "a=sendrecv") {
  return {"m=video " + port + " UDP/TLS/RTP/SAVPF 45 46",
          dir,
          "a=rtpmap:45 AV1/90000",
          "a=fmtp:45 level-idx=5;profile=0;tier=0",
          "a=rtcp-fb:45 nack",
          "a=rtcp-fb:45 nack pli",
          "a=rtcp-fb:45 transport-cc",
          "a=rtpmap:46 rtx/90000",
          "a=fmtp:46 apt=45"};
}

// Puts session-level lines ahead of the body, which the section scan has to pass over before the
// first m= line.
std::string with_session(std::vector<std::string> body) {
  std::vector<std::string> all = {"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0"};
  all.insert(all.end(), body.begin(), body.end());
  return join(all);
}

// What `av1_section` should map to when its section is accepted; any lost flag or RTX type breaks
// the equality.
const Av1SdpMapping kFull{.pt = 45, .rtx_pt = 46, .nack = true, .pli = true, .twcc = true};

TEST(Av1VideoMapping, SectionChoice) {
  auto both = av1_section();
  // The second section differs only in port 0. It must be ignored, or the two would count as
  // ambiguous and the result would be empty.
  auto dead = av1_section("0");
  both.insert(both.end(), dead.begin(), dead.end());
  EXPECT_EQ(av1_video_mapping(with_session(both), true), kFull);

  // Two identical live sections still give no answer: the scan compares no contents and stops at
  // the second candidate.
  auto live = av1_section();
  auto live2 = av1_section();
  live.insert(live.end(), live2.begin(), live2.end());
  EXPECT_EQ(av1_video_mapping(with_session(live), true), std::nullopt);

  // The same text is read from both sides. A sendonly section works as our own answer but not as
  // the viewer's offer, and recvonly is the mirror image.
  const auto sendonly = with_session(av1_section("9", "a=sendonly"));
  EXPECT_EQ(av1_video_mapping(sendonly, false), std::nullopt);
  EXPECT_EQ(av1_video_mapping(sendonly, true), kFull);
  const auto recvonly = with_session(av1_section("9", "a=recvonly"));
  EXPECT_EQ(av1_video_mapping(recvonly, true), std::nullopt);
  EXPECT_EQ(av1_video_mapping(recvonly, false), kFull);
  // Inactive rules the section out for both values of `sending`.
  const auto inactive = with_session(av1_section("9", "a=inactive"));
  EXPECT_EQ(av1_video_mapping(inactive, true), std::nullopt);
  EXPECT_EQ(av1_video_mapping(inactive, false), std::nullopt);
  // Lines before the first m= are never looked at, and an audio section is no candidate.
  EXPECT_EQ(av1_video_mapping(join({"a=rtpmap:45 AV1/90000", "m=audio 9 UDP/TLS/RTP/SAVPF 111"}), true), std::nullopt);
}

// Each case uses one video section and `sending` true, with no direction line, so the sendrecv
// default lets the section through and only the payload rules decide.
TEST(Av1VideoMapping, PayloadTypeRules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<Av1SdpMapping> want;
  };
  // A mapping written as `{.pt = 45}` also asserts that no RTX type and no feedback flag was
  // found. In the case with profiles 1 and 0, type 45 is passed over and 47 is chosen, so AV1
  // types of another profile do not make the result ambiguous. With two RTX types for 45, the
  // rtpmap order gives 50 before 46. In the wildcard case "nack pli" sets `pli` and leaves `nack`
  // false. The "+45" case works because the number is parsed first and the fmtp prefix is then
  // built from the plain value.
  const std::vector<Case> cases = {
      {"lower-case encoding counts",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45", "a=rtpmap:45 av1/90000", "a=fmtp:45 profile=0"},
       Av1SdpMapping{.pt = 45}},
      {"a channel count is another encoding",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45", "a=rtpmap:45 AV1/90000/1", "a=fmtp:45 profile=0"},
       std::nullopt},
      {"not in the format list",
       {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0"},
       std::nullopt},
      {"profile must be declared", {"m=video 9 UDP/TLS/RTP/SAVPF 45", "a=rtpmap:45 AV1/90000"}, std::nullopt},
      {"pieces are trimmed",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45", "a=rtpmap:45 AV1/90000", "a=fmtp:45 level-idx=5; profile=0 ;tier=0"},
       Av1SdpMapping{.pt = 45}},
      {"two profile-0 types",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45 47", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0", "a=rtpmap:47 AV1/90000",
        "a=fmtp:47 profile=0"},
       std::nullopt},
      {"profile 1 beside profile 0",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45 47", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=1", "a=rtpmap:47 AV1/90000",
        "a=fmtp:47 profile=0"},
       Av1SdpMapping{.pt = 47}},
      {"one type mapped twice counts twice",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45", "a=rtpmap:45 AV1/90000", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0"},
       std::nullopt},
      {"too few m-line fields",
       {"m=video 9 UDP/TLS/RTP/SAVPF", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0"},
       std::nullopt},
      {"first of two RTX wins",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45 50 46", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0", "a=rtpmap:50 rtx/90000",
        "a=fmtp:50 apt=45", "a=rtpmap:46 rtx/90000", "a=fmtp:46 apt=45"},
       Av1SdpMapping{.pt = 45, .rtx_pt = 50}},
      {"RTX naming another type",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45 46", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0", "a=rtpmap:46 rtx/90000",
        "a=fmtp:46 apt=96"},
       Av1SdpMapping{.pt = 45}},
      {"wildcard transport-cc, pli alone",
       {"m=video 9 UDP/TLS/RTP/SAVPF 45", "a=rtpmap:45 AV1/90000", "a=fmtp:45 profile=0", "a=rtcp-fb:* transport-cc",
        "a=rtcp-fb:45 nack pli"},
       Av1SdpMapping{.pt = 45, .pli = true, .twcc = true}},
      {"plus sign and LF-only lines",
       {"m=video 9 UDP/TLS/RTP/SAVPF +45", "a=rtpmap:+45 AV1/90000", "a=fmtp:45 profile=0"},
       Av1SdpMapping{.pt = 45}},
  };
  // The case name goes into the failure message, since the loop gives every case the same source
  // line.
  for (const auto& c : cases) EXPECT_EQ(av1_video_mapping(with_session(c.lines), true), c.want) << c.name;
  // Line feeds alone split lines as well.
  EXPECT_EQ(av1_video_mapping("m=video 9 P 45\na=rtpmap:45 AV1/90000\na=fmtp:45 profile=0\n", true),
            Av1SdpMapping{.pt = 45});
}

TEST(Av1VideoMapping, DebugText) {
  // Compares the exact text, with one flag false so that swapped fields would show.
  EXPECT_EQ(debug_text(Av1SdpMapping{.pt = 45, .rtx_pt = 46, .nack = true, .pli = false, .twcc = true}),
            "Av1SdpMapping { pt: 45, rtx_pt: Some(46), nack: true, pli: false, twcc: true }");
  // An absent RTX type prints as "None", and the defaults print as false.
  EXPECT_EQ(debug_text(Av1SdpMapping{.pt = 7}),
            "Av1SdpMapping { pt: 7, rtx_pt: None, nack: false, pli: false, twcc: false }");
}

// These descriptions have no session lines, so in most cases the m= line comes first and the
// section flag is set at once.
TEST(PlayoutDelayExt, Scan) {
  const std::string uri(kPlayoutDelayUri);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::uint8_t> want;
  };
  // The cases separate two outcomes. Entries with id 0 or 15, another URI, or a recvonly or
  // inactive direction are skipped, so a later entry can still win: 15 followed by 3 gives 3. An
  // id that is not a number, or a line with a single field, ends the scan, so the valid id 3 after
  // it is not returned. The flag follows the latest m= line: audio clears it, and a second video
  // section sets it again.
  const std::vector<Case> cases = {
      {"plain", {"m=video 9 P 96", "a=extmap:5 " + uri}, 5},
      {"recvonly skipped, later taken",
       {"m=video 9 P 96", "a=extmap:4/recvonly " + uri, "a=extmap:6/sendrecv " + uri},
       6},
      {"inactive skipped", {"m=video 9 P 96", "a=extmap:4/inactive " + uri}, std::nullopt},
      {"id 15 skipped", {"m=video 9 P 96", "a=extmap:15 " + uri, "a=extmap:3 " + uri}, 3},
      {"id 0 skipped", {"m=video 9 P 96", "a=extmap:0 " + uri}, std::nullopt},
      {"non-numeric id ends the scan", {"m=video 9 P 96", "a=extmap:x " + uri, "a=extmap:3 " + uri}, std::nullopt},
      {"audio only", {"m=audio 9 P 111", "a=extmap:5 " + uri}, std::nullopt},
      {"audio after video clears", {"m=video 9 P 96", "m=audio 9 P 111", "a=extmap:5 " + uri}, std::nullopt},
      {"single field ends the scan", {"m=video 9 P 96", "a=extmap:5", "a=extmap:3 " + uri}, std::nullopt},
      {"other URI skipped",
       {"m=video 9 P 96", "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid", "a=extmap:3 " + uri},
       3},
      {"second video section", {"m=video 9 P 96", "m=video 9 P 97", "a=extmap:9 " + uri}, 9},
      {"before any section", {"a=extmap:5 " + uri, "m=video 9 P 96"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiated_playout_delay_ext(join(c.lines)), c.want) << c.name;
}

// Covers both ends of the range, one leading plus sign and leading zeros. A lone "+" is refused
// because nothing remains once the sign is removed, and "++1" because only one sign is removed.
TEST(SdpNumbers, ReadU8) {
  EXPECT_EQ(read_u8("0"), 0);
  EXPECT_EQ(read_u8("+255"), 255);
  EXPECT_EQ(read_u8("0007"), 7);
  for (const char* bad : {"", "+", "256", "-1", "1a", "++1", "1000"}) EXPECT_EQ(read_u8(bad), std::nullopt) << bad;
}

// A host candidate behind an mDNS name is told from every other candidate
// by its address and type alone.
TEST(SdpCandidates, MdnsHostCandidate) {
  struct Case {
    const char* candidate;
    bool mdns;
  };
  // The accepted cases cover a plain candidate, one with the "a=" prefix and one in upper case.
  // Among the refused, the srflx lines carry a ".local" name either as the related address or as
  // the address itself, and the type alone rules them out. "x.local 9" stops after six fields,
  // short of the eight needed, and ".local" has no name before the suffix.
  const Case cases[] = {
      {"candidate:3760792900 1 udp 2113937151 bb7b9bf2-8ce3-42c3-ae05-7d6b49a91784.local 46195 typ host generation 0 "
       "network-cost 999",
       true},
      {"a=candidate:1 1 udp 2113937151 e17a8132-1a08-4f6a-a00f-37b2a5191b3e.local 37811 typ host", true},
      {"candidate:1 1 UDP 2113937151 ABC.LOCAL 9 typ host", true},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50999 typ host", false},
      {"candidate:1 1 udp 2122260223 bad.example 50999 typ host", false},
      // The name is not in the address field, or the candidate is no host one.
      {"candidate:1 1 udp 1686052607 203.0.113.9 50999 typ srflx raddr x.local rport 9", false},
      {"candidate:1 1 udp 1686052607 x.local 50999 typ srflx raddr 0.0.0.0 rport 0", false},
      {"candidate:1 1 udp 2113937151 .local 9 typ host", false},
      {"candidate:1 1 udp 2113937151 x.local 9", false},
      {"x.local", false},
      {"", false},
  };
  // The candidate text itself labels a failure, as these cases have no name field.
  for (const Case& c : cases) EXPECT_EQ(mdns_host_candidate(c.candidate), c.mdns) << c.candidate;
}

}  // namespace
}  // namespace tavric_host::signaling
