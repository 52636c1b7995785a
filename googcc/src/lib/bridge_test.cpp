#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/src/lib/command.h"
#include "googcc/src/lib/controller.h"
#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/probe.h"
#include "googcc/src/lib/response.h"

namespace tavric_googcc {
namespace {

TimeUs At(uint64_t us) { return *TimeUs::create(us); }

command::Configure Config() {
  return {.start_bps = 1'000'000,
          .min_bps = 100'000,
          .max_bps = 4'000'000,
          .transport_overhead = 38,
          .ip_mtu = 1200,
          .owned_ssrcs = {1111}};
}

TEST(BridgeValuesTest, ClockAndIdentityBounds) {
  EXPECT_TRUE(TimeUs::create(kNativeMax).has_value());
  EXPECT_EQ(TimeUs::create(kNativeMax + 1).error(), (ffi::Error{1, "timestamp exceeds native range"}));
  EXPECT_EQ(*identity(kNativeMax), INT64_MAX);
  EXPECT_EQ(identity(kNativeMax + 1).error(), (ffi::Error{1, "identity exceeds native range"}));
}

TEST(BridgeValuesTest, RestampingKeepsTheFieldsByteForByte) {
  const PreparedCommand bare("T 5", At(5));
  const auto restamped_bare = bare.at_processing_time(At(123));
  EXPECT_EQ(restamped_bare->line(), "T 123");
  const PreparedCommand fields("S 5 7 65535", At(5));
  const auto restamped = fields.at_processing_time(At(9'000'000'000));
  EXPECT_EQ(restamped->line(), "S 9000000000 7 65535");
  EXPECT_EQ(restamped->time(), At(9'000'000'000));
  const PreparedCommand long_line("X 5 " + std::string(65'532, 'a'), At(5));
  const auto same_width = long_line.at_processing_time(At(7));
  ASSERT_TRUE(same_width.has_value());
  EXPECT_EQ(same_width->line().size(), 65'536U);
  EXPECT_EQ(long_line.at_processing_time(At(50)).error(), (ffi::Error{1, "encoded command too large"}));
}

TEST(BridgeCommandTest, WriterFormsAndBounds) {
  EXPECT_EQ(prepare(Config(), At(0))->line(), "C 0 1000000 100000 4000000 1 38 1200 1 1111 0");
  command::Configure none = Config();
  none.owned_ssrcs.clear();
  EXPECT_EQ(prepare(none, At(0)).error(), (ffi::Error{1, "invalid configuration"}));
  EXPECT_EQ(prepare(command::ProcessInterval{}, At(7))->line(), "P 7 -1");
  EXPECT_EQ(prepare(command::Completion{.emission = 4}, At(9))->line(), "W 9 4 0 -1 0 9 0 0 0 0");
  EXPECT_EQ(prepare(command::RawRtcp{.arrival = At(3), .bytes = {0x80, 0xC9}}, At(9))->line(), "X 9 3 -1 80c9");
  EXPECT_EQ(prepare(command::RawRtcp{.arrival = At(3), .bytes = std::vector<uint8_t>(32'701)}, At(9)).error(),
            (ffi::Error{1, "RTCP outside bounded input size"}));
  EXPECT_EQ(prepare(command::TargetConstraints{.min_bps = 5, .max_bps = 4}, At(9)).error().message,
            "invalid target constraints");
  EXPECT_EQ(prepare(command::AdmitProbe{.cluster = 1, .byte_cap = 2'147'483'648}, At(9)).error().message,
            "invalid finite probe admission");
  EXPECT_EQ(prepare(command::CancelRepair{.repair = kNativeMax + 1}, At(9)).error().message,
            "identity exceeds native range");
  command::EnqueuedPacket repair{
      .packet_id = 9,
      .frame_id = 3,
      .ip_size = 1000,
      .ssrc = 2222,
      .kind = command::Retransmission{
          .original_id = 4, .original_ssrc = 1111, .original_sequence = 65'535, .expiry = At(77)}};
  EXPECT_EQ(prepare(command::Enqueue{{repair}}, At(9))->line(), "E 9 1 9 3 4 1000 1 2222 0 0 0 1111 65535 77");
  EXPECT_EQ(prepare(command::Enqueue{std::vector<command::EnqueuedPacket>(257)}, At(9)).error().message,
            "enqueue batch outside1..256");
}

TEST(BridgeProbeTest, EnvelopeEdges) {
  const probe::ProbeRequest smallest{.id = 1, .target_bps = 8'000'000, .duration_us = 1, .min_delta_us = 1, .count = 1};
  EXPECT_EQ(
      *smallest.envelope(1, 10'000),
      (probe::ProbeEnvelope{.min_ip_bytes = 1, .max_group_ip_bytes = 1, .max_ip_bytes = 1, .max_train_us = 10'001}));
  probe::ProbeRequest slow = smallest;
  slow.target_bps = 7'999'999;
  EXPECT_EQ(slow.envelope(1, 0).error().message, "unrepresentable probe geometry");
  probe::ProbeRequest many = smallest;
  many.min_delta_us = 1'000'000'000'000;
  many.count = 2'000'000'000;
  EXPECT_EQ(many.envelope(1'200, 0).error().message, "probe envelope overflow");
  probe::ProbeRequest bad = smallest;
  bad.count = 0;
  EXPECT_EQ(bad.envelope(1, 0).error().message, "invalid probe request");
}

TEST(BridgeProbeTest, TemplateIpBytes) {
  const probe::PaddingTemplate t{.template_id = 1,
                                 .original_id = 2,
                                 .media_ssrc = 1111,
                                 .rtx_ssrc = 2222,
                                 .stamped_header_bytes = 20,
                                 .payload_bytes = 100,
                                 .max_padding_bytes = 10};
  EXPECT_EQ(*t.ip_bytes(10, 38, 1200), 168);
  EXPECT_EQ(t.ip_bytes(11, 38, 1200).error().message, "invalid retained padding template");
  EXPECT_EQ(*t.ip_bytes(0, 38, 158), 158) << "exactly the MTU";
  EXPECT_EQ(t.ip_bytes(0, 38, 157).error().message, "padding template exceeds IP MTU");
}

TEST(BridgeResponseTest, ReaderRules) {
  {
    auto controller = Controller::create();
    ASSERT_TRUE(controller.has_value());
    const auto configured = controller->step(At(0), Config());
    ASSERT_TRUE(configured.has_value()) << configured.error().message;
    EXPECT_EQ(configured->event, "C");
    EXPECT_FALSE(configured->probe_requests.empty());
    // The doubled key is kept as the last value written.
    EXPECT_EQ(configured->other.at("probeActive"), false);
    EXPECT_TRUE(configured->other.contains("streamPolicy"));
  }
  const std::string minimal =
      R"({"event":"Z","timeUs":5,"encoderTargetBps":0,"actualPacerBps":0,"queuePackets":0,"queueBytes":0,)"
      R"("pendingEmissions":0,"nextSendTimeUs":null,"emissions":[],"sends":[],"discardedPackets":[],)"
      R"("repairRetired":[],"nackRequests":[],"discardedPacketIds":[],"probeActive":true,"probeActive":false})";
  const auto parsed = Response::parse(minimal + "\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->next_send_time_us.has_value());
  EXPECT_EQ(parsed->other.at("probeActive"), false);
  std::string no_sends = minimal;
  no_sends.erase(no_sends.find(R"("sends":[],)"), 11);
  EXPECT_FALSE(Response::parse(no_sends).has_value());
  std::string repeated = minimal;
  repeated.insert(1, R"("timeUs":5,)");
  EXPECT_FALSE(Response::parse(repeated).has_value());
  std::string negative = minimal;
  negative.replace(negative.find(R"("queueBytes":0)"), 14, R"("queueBytes":-1)");
  EXPECT_FALSE(Response::parse(negative).has_value());
}

// A reply with one record of most kinds, as the controller writes them.
constexpr std::string_view kFull =
    R"({"event":"T","timeUs":5,"encoderTargetBps":0,"actualPacerBps":0,"queuePackets":0,"queueBytes":0,)"
    R"("pendingEmissions":1,"nextSendTimeUs":7,"nextProbeDeadlineUs":null,"retiredOriginal":null,)"
    R"("writeStartAccepted":null,"probeRequests":[{"id":1,"requestedAtUs":5,"targetBps":900000,)"
    R"("durationUs":15000,"minDeltaUs":2000,"count":5}],"probeEvents":[],"paddingEvents":[],)"
    R"("returnedEmissionIds":[3],"emissions":[{"emissionId":1,"packetId":9,"frameId":2,"sizeIpBytes":1200,)"
    R"("type":0,"originalPacketId":-1,"originalSsrc":-1,"originalRtpSequenceNumber":-1,)"
    R"("originalExpiryTimeUs":-1,"templateId":null,"optionalPermitId":null,"emittedAtUs":5,)"
    R"("stampedRtpBytes":1150,"rtpHeaderBytes":12,"rtpPaddingBytes":0,"rtpPayloadBytes":1138,)"
    R"("enqueueProjectedIpBytes":1200,"pacerChargedIpBytes":1200,"pacingInfo":{"probeClusterId":-1,)"
    R"("probeClusterMinProbes":-1,"probeClusterMinBytes":-1,"probeClusterBytesSent":0,"sendBitrateBps":0}}],)"
    R"("sends":[],"discardedPackets":[],"repairRetired":[],"cancelResult":null,)"
    R"("rawRtcpResult":{"status":"accepted","readerObservedAtUs":4,"commandProcessingTimeUs":5,"reason":null,)"
    R"("unregisteredReceivedSequenceNumbers":[]},"nackRequests":[{"mediaSsrc":1111,)"
    R"("lostRtpSequenceNumbers":[65535,0]}],"discardedPacketIds":[],"probeActive":true,)"
    R"("normalizedFeedback":{"packets":[{"receiveTimeUs":null,"lossRatio":1.5}]},"probeActive":false})";

// kFull with its first `from` replaced.
std::string With(std::string_view from, std::string_view to) {
  std::string text(kFull);
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// kFull without its top-level member `key`.
std::string Without(std::string_view key) {
  const std::string member = "\"" + std::string(key) + "\":";
  std::string text(kFull);
  const size_t start = text.find(member);
  size_t end = start + member.size();
  for (int depth = 0; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
  }
  text.erase(start, end + 1 - start);
  return text;
}

std::string Nested(size_t depth) {
  return With(R"("probeActive":true,)", R"("deep":)" + std::string(depth, '[') + std::string(depth, ']') + ",");
}

TEST(BridgeResponseTest, HostileRepliesAreRefusedWithoutHarm) {
  ASSERT_TRUE(Response::parse(kFull).has_value());
  for (size_t length = 0; length < kFull.size(); ++length) {
    EXPECT_FALSE(Response::parse(kFull.substr(0, length)).has_value()) << "cut at " << length;
  }
  for (const char* key :
       {"event", "timeUs", "encoderTargetBps", "actualPacerBps", "queuePackets", "queueBytes", "pendingEmissions",
        "emissions", "sends", "discardedPackets", "repairRetired", "nackRequests", "discardedPacketIds"}) {
    EXPECT_FALSE(Response::parse(Without(key)).has_value()) << "without " << key;
  }
  const struct {
    const char* why;
    std::string text;
  } refused[] = {
      {"not an object", "[]"},
      {"a bare number", "5"},
      {"empty", ""},
      {"trailing bytes", std::string(kFull) + "x"},
      {"two objects", std::string(kFull) + std::string(kFull)},
      {"text for a count", With(R"("timeUs":5)", R"("timeUs":"5")")},
      {"a fraction for a count", With(R"("timeUs":5)", R"("timeUs":5.0)")},
      {"a negative count", With(R"("timeUs":5)", R"("timeUs":-5)")},
      {"a boolean for a count", With(R"("timeUs":5)", R"("timeUs":true)")},
      {"null for a required count", With(R"("timeUs":5)", R"("timeUs":null)")},
      {"a number for the letter", With(R"("event":"T")", R"("event":84)")},
      {"an object for a list", With(R"("discardedPacketIds":[])", R"("discardedPacketIds":{})")},
      {"null for a list", With(R"("discardedPacketIds":[])", R"("discardedPacketIds":null)")},
      {"null for an optional list", With(R"("probeEvents":[])", R"("probeEvents":null)")},
      {"a number for a flag", With(R"("writeStartAccepted":null)", R"("writeStartAccepted":1)")},
      {"an unknown status", With(R"("status":"accepted")", R"("status":"maybe")")},
      {"a list for an optional record", With(R"("cancelResult":null)", R"("cancelResult":[])")},
      {"a fraction in a list", With(R"([3])", R"([3.0])")},
      {"a negative id in a list", With(R"([3])", R"([-3])")},
      {"a record for an id in a list", With(R"([3])", R"([{}])")},
      {"a number for a record in a list", With(R"("probeRequests":[{)", R"("probeRequests":[7,{)")},
      {"a probe count past 32 bits", With(R"("count":5)", R"("count":2147483648)")},
      {"an SSRC past 32 bits", With(R"("mediaSsrc":1111)", R"("mediaSsrc":4294967296)")},
      {"a sequence number past 16 bits", With(R"([65535,0])", R"([65536,0])")},
      {"a negative sequence number", With(R"([65535,0])", R"([-1,0])")},
      {"a negative emission type", With(R"("type":0)", R"("type":-1)")},
      {"text for a template id", With(R"("templateId":null)", R"("templateId":"x")")},
      {"a missing nested member", With(R"("frameId":2,)", "")},
      {"a missing pacing member", With(R"("sendBitrateBps":0)", R"("other":0)")},
      {"past unsigned 64 bits", With(R"("queueBytes":0)", R"("queueBytes":18446744073709551616)")},
      {"past signed 64 bits", With(R"("nextSendTimeUs":7)", R"("nextSendTimeUs":9223372036854775808)")},
      {"below signed 64 bits", With(R"("nextSendTimeUs":7)", R"("nextSendTimeUs":-9223372036854775809)")},
      {"an exponent for a count", With(R"("queueBytes":0)", R"("queueBytes":1e2)")},
      {"beyond double range", With(R"("queueBytes":0)", R"("queueBytes":1e400)")},
      {"a repeated named member", With(R"("queueBytes":0,)", R"("queueBytes":0,"queueBytes":0,)")},
      {"a repeated named list", With(R"("sends":[],)", R"("sends":[],"sends":[],)")},
      {"a good nested member then a bad one", With(R"("packetId":9,)", R"("packetId":9,"packetId":"x",)")},
      {"a repeated pacing record missing a member",
       With(R"("sendBitrateBps":0}}])", R"("sendBitrateBps":0},"pacingInfo":{"probeClusterId":4}}])")},
      {"not UTF-8 inside a string", With(R"("event":"T")", "\"event\":\"\xff\"")},
      {"nested past the bound", Nested(64)},
      {"nested a million deep", Nested(1'000'000)},
  };
  for (const auto& c : refused) EXPECT_FALSE(Response::parse(c.text).has_value()) << c.why;
}

TEST(BridgeResponseTest, EdgeValuesAndRepeatsTakeTheirDefinedValue) {
  const auto full = Response::parse(std::string(kFull) + "\n");
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->emissions.size(), 1U);
  EXPECT_EQ(full->emissions[0].packet_id, 9);
  EXPECT_EQ(full->emissions[0].pacing_info.probe_cluster_id, -1);
  EXPECT_FALSE(full->emissions[0].template_id.has_value());
  ASSERT_EQ(full->nack_requests.size(), 1U);
  EXPECT_EQ(full->nack_requests[0].lost_rtp_sequence_numbers, (std::vector<uint16_t>{65535, 0}));
  ASSERT_TRUE(full->raw_rtcp_result.has_value());
  EXPECT_FALSE(full->raw_rtcp_result->reason.has_value());
  EXPECT_EQ(full->returned_emission_ids, (std::vector<uint64_t>{3}));
  EXPECT_EQ(full->next_send_time_us, 7);
  EXPECT_EQ(full->other.at("probeActive"), false);
  EXPECT_EQ(full->other.at("normalizedFeedback"),
            nlohmann::json::parse(R"({"packets":[{"receiveTimeUs":null,"lossRatio":1.5}]})"));
  EXPECT_EQ(full->other.size(), 2U);

  const auto widest = Response::parse(With(R"("queueBytes":0)", R"("queueBytes":18446744073709551615)"));
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->queue_bytes, UINT64_MAX);
  const auto lowest = Response::parse(With(R"("nextSendTimeUs":7)", R"("nextSendTimeUs":-9223372036854775808)"));
  ASSERT_TRUE(lowest.has_value());
  EXPECT_EQ(lowest->next_send_time_us, INT64_MIN);
  const auto unknown = Response::parse(With(R"("frameId":2,)", R"("frameId":2,"future":{"x":[1,{"y":"z"}]},)"));
  ASSERT_TRUE(unknown.has_value()) << "nested members no record names are skipped";
  EXPECT_EQ(unknown->emissions[0].frame_id, 2);
  // Inside nested records a repeated member counts with its last value.
  const auto bad_then_good = Response::parse(With(R"("packetId":9,)", R"("packetId":"x","packetId":10,)"));
  ASSERT_TRUE(bad_then_good.has_value());
  EXPECT_EQ(bad_then_good->emissions[0].packet_id, 10);
  const auto pacing_again =
      Response::parse(With(R"("sendBitrateBps":0}}])", R"("sendBitrateBps":0},"pacingInfo":{"probeClusterId":4,)"
                                                       R"("probeClusterMinProbes":5,"probeClusterMinBytes":6,)"
                                                       R"("probeClusterBytesSent":7,"sendBitrateBps":8}}])"));
  ASSERT_TRUE(pacing_again.has_value());
  EXPECT_EQ(pacing_again->emissions[0].pacing_info.probe_cluster_id, 4);
  EXPECT_EQ(pacing_again->emissions[0].pacing_info.send_bitrate_bps, 8);
  const auto lists_again = Response::parse(With(R"("lostRtpSequenceNumbers":[65535,0])",
                                                R"("lostRtpSequenceNumbers":[1,"x"],"lostRtpSequenceNumbers":[2])"));
  ASSERT_TRUE(lists_again.has_value());
  EXPECT_EQ(lists_again->nack_requests[0].lost_rtp_sequence_numbers, (std::vector<uint16_t>{2}));
  const auto deepest = Response::parse(Nested(63));
  ASSERT_TRUE(deepest.has_value()) << "the deepest value kept";
  EXPECT_TRUE(deepest->other.contains("deep"));
}

// The members the record names at the top of a reply.
const std::set<std::string, std::less<>>& NamedTop() {
  static const std::set<std::string, std::less<>> named{"event",
                                                        "timeUs",
                                                        "encoderTargetBps",
                                                        "actualPacerBps",
                                                        "queuePackets",
                                                        "queueBytes",
                                                        "pendingEmissions",
                                                        "nextSendTimeUs",
                                                        "nextProbeDeadlineUs",
                                                        "retiredOriginal",
                                                        "writeStartAccepted",
                                                        "probeRequests",
                                                        "probeEvents",
                                                        "paddingEvents",
                                                        "returnedEmissionIds",
                                                        "emissions",
                                                        "sends",
                                                        "discardedPackets",
                                                        "repairRetired",
                                                        "cancelResult",
                                                        "rawRtcpResult",
                                                        "nackRequests",
                                                        "discardedPacketIds"};
  return named;
}

// Every member the record does not name is kept once, with the value a
// whole-document read gives it (the last of repeats), and nothing else is.
void ExpectOthersAsTheDocument(const std::string& text, const Response& reply) {
  const nlohmann::json document = nlohmann::json::parse(text);
  size_t others = 0;
  for (const auto& [key, value] : document.items()) {
    if (NamedTop().contains(key)) {
      EXPECT_FALSE(reply.other.contains(key)) << key;
      continue;
    }
    ++others;
    ASSERT_TRUE(reply.other.contains(key)) << key << " in " << text;
    EXPECT_EQ(reply.other.at(key), value) << key << " in " << text;
  }
  EXPECT_EQ(reply.other.size(), others) << text;
  size_t walked = 0;
  for (const auto& [key, value] : reply.other) {
    ++walked;
    EXPECT_EQ(document.at(std::string(key)), value) << key;
  }
  EXPECT_EQ(walked, others);
}

TEST(BridgeResponseTest, MembersNoRecordNamesReadAsAWholeDocumentReadsThem) {
  std::vector<std::string> replies;
  {
    std::ifstream in(TAVRIC_GOOGCC_TRANSCRIPT);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("< ")) replies.push_back(line.substr(2));
    }
  }
  ASSERT_GT(replies.size(), 10U) << "the recorded session's replies";
  // Where a kept value's text starts and ends is where the reader cuts it.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a number just before the closing brace", With(R"("probeActive":false})", R"("probeActive":false,"n":-12})")},
      {"a float, then space", With(R"("probeActive":true,)", R"("f":-1.5e3 , "g":0.25	,)")},
      {"space around the colon", With(R"("probeActive":true,)", R"("w" :  [ 1 , {"a" : "}]"} ] ,)")},
      {"brackets and quotes in strings", With(R"("probeActive":true,)", R"("s":{"a":"}]\"{[","b":[[]]},)")},
      {"an escaped key", With(R"("probeActive":true,)", R"("line\nbreak":true,"\u0071":"\ud83d\ude00",)")},
      {"a repeat spelled with an escape",
       With(R"("probeActive":false})", R"("probeActive":false,"pro\u0062eActive":7})")},
      {"a repeat written plainly after an escaped one",
       With(R"("probeActive":true,)", R"("\u0078y":1,"xy":[2],"xy":{"z":3},)")},
      {"a string last", With(R"("probeActive":false})", R"("probeActive":false,"t":"end"})")},
      {"null, true and false", With(R"("probeActive":true,)", R"("a":null,"b":true,"c":false,)")},
      {"a big integer and a negative one",
       With(R"("probeActive":true,)",
            R"("u":18446744073709551615,"i":-9223372036854775808,"d":18446744073709551616,)")},
  };
  for (const std::string& text : replies) {
    const auto reply = Response::parse(text);
    ASSERT_TRUE(reply.has_value()) << text;
    ExpectOthersAsTheDocument(text, *reply);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = Response::parse(c.text + "\n");
    ASSERT_TRUE(reply.has_value()) << c.text;
    ExpectOthersAsTheDocument(c.text, *reply);
    EXPECT_EQ(reply->emissions.size(), 1U);
  }
}

TEST(BridgeResponseTest, KeptMembersOutliveTheReplyTheyCameFrom) {
  std::optional<Response> first = Response::parse(kFull);
  ASSERT_TRUE(first.has_value());
  Response copy = *first;
  Response moved = std::move(*first);
  first.reset();
  EXPECT_EQ(copy.other.at("normalizedFeedback"), moved.other.at("normalizedFeedback"));
  EXPECT_EQ(copy.other.at("probeActive"), false);
  EXPECT_TRUE(copy.other == moved.other);
  // Set by hand: an existing member is replaced, a new one found after.
  copy.other["probeActive"] = 3;
  copy.other[std::string("added")] = "x";
  EXPECT_EQ(copy.other.at("probeActive"), 3);
  EXPECT_EQ(copy.other.at("added"), "x");
  EXPECT_EQ(copy.other.size(), 3U);
  EXPECT_EQ(moved.other.at("probeActive"), false) << "copies are independent";
  EXPECT_FALSE(copy.other == moved.other);
  EXPECT_THROW((void)moved.other.at("added"), std::out_of_range);
  EXPECT_EQ(moved.other.find("added"), moved.other.end());
}

TEST(BridgeControllerTest, AContractBreachPoisonsButPreparationErrorsDoNot) {
  auto controller = Controller::create();
  ASSERT_TRUE(controller.has_value());
  ASSERT_TRUE(controller->step(At(0), Config()).has_value());
  EXPECT_EQ(controller->step(At(1), command::Enqueue{}).error(), (ffi::Error{1, "enqueue batch outside1..256"}));
  EXPECT_TRUE(controller->step(At(2), command::ClockTick{}).has_value()) << "still usable";
  // A reply for another time than the command's.
  EXPECT_EQ(controller->execute(PreparedCommand("Z 3", At(4))).error(),
            (ffi::Error{2, "invalid native response contract"}));
  EXPECT_TRUE(controller->poisoned());
  EXPECT_EQ(controller->step(At(5), command::ClockTick{}).error(), (ffi::Error{3, "typed controller poisoned"}));
}

TEST(BridgeControllerTest, ACodeOneRejectionLeavesItUsableAndACodeTwoPoisons) {
  auto controller = Controller::create();
  ASSERT_TRUE(controller.has_value());
  EXPECT_EQ(controller->execute(PreparedCommand("Z\r0", At(0))).error(),
            (ffi::Error{1, "command contains forbidden delimiter"}));
  EXPECT_FALSE(controller->poisoned());
  EXPECT_EQ(controller->execute(PreparedCommand("Z 0", At(0))).error(), (ffi::Error{2, "config required first"}));
  EXPECT_TRUE(controller->poisoned());
}

}  // namespace
}  // namespace tavric_googcc
