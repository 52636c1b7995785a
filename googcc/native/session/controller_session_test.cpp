/*
 * Drives a session through its text commands and checks the JSON replies, the exact error texts
 * and the result code, which is 0 for success and 2 for a refusal. Bridge runs single lines on one
 * handle, while Flow adds a running time, packet identities and wire numbers so that packets can
 * be enqueued, released and written in order. Refusals are mostly tried on a new handle, so one
 * failed command cannot colour the next case. Two packet tests bypass the text and call the
 * session's pacer-facing methods directly. The RTCP tests build their datagrams byte by byte and
 * pass them in as hex.
 */
#include "googcc/native/session/controller_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/session/session_flow_test_support.h"

namespace tavric_googcc::testing {
namespace {

using nlohmann::json;

// Two lowercase digits per byte, high half first, so 0xCD becomes "cd". The X command takes its
// datagram in this form.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Runs lines on a fresh configured handle; the last one must fail with text.
void ExpectFailure(const std::vector<std::string>& lines, const std::string& error,
                   const std::string& config = kDefaultConfig) {
  // A new handle for every call, so neither the clock nor an earlier refusal carries over from one
  // expectation to the next.
  Bridge bridge;
  // An empty config leaves the handle unconfigured, which is the only way to reach the errors that
  // come before configuration.
  if (!config.empty()) bridge.Ok(config);
  // Everything before the last line is set-up and has to succeed. The list needs at least one
  // line, since back() is called on it afterwards.
  for (size_t i = 0; i + 1 < lines.size(); ++i) bridge.Ok(lines[i]);
  EXPECT_EQ(bridge.Step(lines.back()), 2) << lines.back();
  EXPECT_EQ(bridge.error(), error) << lines.back();
}

// The first two cases fix the order of the checks: "Z" without a time fails on its header even
// though no configuration exists, while "Z 0" has a good header and gets as far as the demand for
// one.
TEST(SessionCommandTest, HeaderOrderAndFieldChecks) {
  ExpectFailure({"Z 0"}, "config required first", "");
  ExpectFailure({"Z"}, "malformed command header", "");
  ExpectFailure({kDefaultConfig}, "duplicate config");
  ExpectFailure({"Z 10", "Z 9"}, "out-of-order sender event");
  ExpectFailure({"Z 10 1"}, "trailing command fields");
  ExpectFailure({"V 10"}, "malformed command fields");
  ExpectFailure({"V 10 x"}, "malformed command fields");
  ExpectFailure({"N 10"}, "unknown command");
  ExpectFailure({"F 10"}, "synthetic feedback prohibited in live adapter");
  ExpectFailure({"R 10"}, "synthetic RTT prohibited in live adapter");
  ExpectFailure({"L 10"}, "synthetic loss prohibited in live adapter");
  ExpectFailure({"Y 10 5 4"}, "invalid target constraints");
  ExpectFailure({"B 10 2"}, "invalid probe-without-media setting");
  ExpectFailure({"H 10 -1"}, "invalid recovery padding state");
  ExpectFailure({"K 10 -1"}, "invalid repair cancellation identity");
  ExpectFailure({"D 10 5"}, "unknown or retired original identity");
  // The line announces 100,001 packets but carries none, and the error is still about size. So the
  // count is judged before any packet field is read.
  ExpectFailure({"E 10 100001"}, "enqueue too large");
  ExpectFailure({"E 10 1 1 1 -1 1000 2 1111 0 0 0 -1 -1 -1"}, "invalid enqueue contract/type");

  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  bridge.Ok("Z 10");
  // Time may stand still but not run backwards; the "Z 10", "Z 9" pair above is the refused
  // direction.
  EXPECT_EQ(bridge.Ok("Z 10")["timeUs"], 10) << "equal times are accepted";
  EXPECT_EQ(bridge.Ok("E 10 0")["queuePackets"], 0);
}

// After the time and the start, minimum and maximum rates come the stream policy, the overhead,
// the MTU, the number of owned SSRCs, the SSRCs themselves and the playout setting. The table
// steps over an edge at a time: an MTU of 99 fails, 100 and 65,535 pass, 65,536 fails. No owned
// SSRC at all is accepted, a repeated one is not, and a start rate of 100,000 below a minimum of
// 1,000,000 is refused.
TEST(SessionCommandTest, ConfigurationBounds) {
  struct Case {
    const char* line;
    const char* error;  // empty: accepted
  };
  for (const Case c : {Case{"C 0 1000000 100000 4000000 0 38 99 1 1111 0", "invalid sender configuration"},
                       Case{"C 0 1000000 100000 4000000 0 38 100 1 1111 0", ""},
                       Case{"C 0 1000000 100000 4000000 0 38 65535 1 1111 0", ""},
                       Case{"C 0 1000000 100000 4000000 0 38 65536 1 1111 0", "invalid sender configuration"},
                       Case{"C 0 1000000 100000 4000000 0 -1 1200 1 1111 0", "invalid sender configuration"},
                       Case{"C 0 1000000 100000 4000000 2 38 1200 1 1111 0", "invalid sender configuration"},
                       Case{"C 0 1000000 100000 4000000 0 38 1200 0 0", ""},
                       Case{"C 0 1000000 100000 4000000 0 38 1200 9 0", "invalid owned SSRC registration"},
                       Case{"C 0 1000000 100000 4000000 0 38 1200 2 7 7 0", "invalid owned SSRC"},
                       Case{"C 0 1000000 100000 4000000 0 38 1200 1 4294967296 0", "invalid owned SSRC"},
                       Case{"C 0 1000000 100000 4000000 0 38 1200 1 7 2", "invalid playout configuration"},
                       Case{"C 0 100000 1000000 4000000 0 38 1200 1 7 0", "invalid config"},
                       Case{"C -1 1000000 100000 4000000 0 38 1200 1 7 0", "invalid config"},
                       Case{"C 0 1000000 100000 4000000 1 38 1200 1 7 1", ""}}) {
    // Configuration is accepted once per handle, so every row needs its own.
    Bridge bridge;
    const int code = bridge.Step(c.line);
    if (c.error[0] == '\0') {
      EXPECT_EQ(code, 0) << c.line << " " << bridge.error();
    } else {
      EXPECT_EQ(code, 2) << c.line;
      EXPECT_EQ(bridge.error(), c.error) << c.line;
    }
  }
}

TEST(SessionCommandTest, AClockTickRightAfterConfigurationReportsNothingDone) {
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  const json& reply = bridge.Ok("Z 5");
  // "Nothing happened" has three shapes in a reply, and a reader must handle each: lists are
  // present but empty, single results are present as null, and lossState is left out altogether.
  for (const char* list : {"emissions", "sends", "discardedPackets", "discardedPacketIds", "probeEvents",
                           "paddingEvents", "returnedEmissionIds", "repairRetired", "nackRequests", "probeRequests"}) {
    EXPECT_TRUE(reply[list].empty()) << list;
  }
  for (const char* absent : {"retiredOriginal", "writeStartAccepted", "cancelResult", "rawRtcpResult",
                             "normalizedFeedback", "nextProbeDeadlineUs"}) {
    EXPECT_TRUE(reply[absent].is_null()) << absent;
  }
  EXPECT_EQ(bridge.raw().back(), '\n');
  EXPECT_EQ(reply["streamPolicy"], "direct-empty");
  EXPECT_FALSE(reply.contains("lossState"));
}

TEST(SessionCommandTest, ProbeActiveIsWrittenTwiceAndReadersTakeTheLast) {
  // With a packet queued the pacer is probing (the first key) while no finite
  // probe transaction exists (the second): a reader keeping the last sees false.
  Flow flow;
  flow.Enqueue(1);
  const std::string& raw = flow.bridge.raw();
  // Searches the raw text because parsing folds the two equal keys into one, which would hide both
  // the repetition and the order being tested.
  const size_t first = raw.find("\"probeActive\":true");
  const size_t second = raw.find("\"probeActive\":false");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(flow.bridge.reply()["probeActive"], false);
}

TEST(SessionCommandTest, ControllerEventsAreReportedOncePerChange) {
  Bridge bridge;
  EXPECT_TRUE(bridge.Ok(kDefaultConfig).contains("controllerEvents")) << "the loss-based estimate at start";
  // The tick moves the clock without producing a controller event, so the estimate already
  // reported at configuration must not appear again.
  EXPECT_FALSE(bridge.Ok("Z 1").contains("controllerEvents"));
}

TEST(SessionCommandTest, RawRtcpHexBounds) {
  // An empty receiver report (header and sender SSRC), in either case.
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  EXPECT_EQ(bridge.Ok("X 10 5 -1 80C900010000ABCD")["rawRtcpResult"]["status"], "accepted");
  // The failing lines each break one thing. This one has 15 digits, which is not a whole number of
  // bytes; the next has a "g". Then come an arrival of 11 in a command at time 10, and a compact
  // time of 4,294,967,296, one more than 32 bits hold. A length field of 2 promises 12 bytes where
  // 8 exist, and a first byte of 81 announces a report block that is not there.
  ExpectFailure({"X 10 5 -1 81c900010000abc"}, "invalid RTCP timestamp/hex size");
  ExpectFailure({"X 10 5 -1 81c900010000abcg"}, "invalid RTCP hex");
  ExpectFailure({"X 10 11 -1 81c900010000abcd"}, "invalid RTCP timestamp/hex size");
  ExpectFailure({"X 10 5 4294967296 81c900010000abcd"}, "invalid RTCP timestamp/hex size");
  ExpectFailure({"X 10 5 -1 81c900020000abcd"}, "malformed RTCP");
  ExpectFailure({"X 10 5 -1 81c900010000abcd"}, "malformed receiver report blocks");
}

// Cancelling a repair the session does not hold is a normal answer with a status, not an error, so
// a host that cancels too late keeps a working handle. A negative identity is still refused.
TEST(SessionCommandTest, CancellingAnUnknownRepairSucceeds) {
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  const json& reply = bridge.Ok("K 5 77");
  EXPECT_EQ(reply["cancelResult"]["packetId"], 77);
  EXPECT_EQ(reply["cancelResult"]["status"], "unknown");
}

TEST(SessionPacketTest, PacketSizeBoundsAndIdentityOrder) {
  // IP size overhead + 20 leaves no room for the 20-byte header and a byte.
  ExpectFailure({"E 10 1 1 1 -1 58 0 1111 0 0 0 -1 -1 -1"}, "packet size outside configured IP MTU");
  ExpectFailure({"E 10 1 1 1 -1 1201 0 1111 0 0 0 -1 -1 -1"}, "packet size outside configured IP MTU");
  // Both packets carry identity 5. Equal is not an increase, so the second is refused even within
  // one command.
  ExpectFailure({"E 10 2 5 1 -1 59 0 1111 0 0 0 -1 -1 -1 5 1 -1 59 0 1111 0 0 0 -1 -1 -1"},
                "application packet identity must increase");
  ExpectFailure({"E 10 1 5 1 -1 1000 5 9 0 0 0 -1 -1 -1"}, "unowned audio SSRC");
  // After 38 bytes of overhead and the 20-byte header, an IP size of 1,000 leaves 942 bytes, far
  // above the 255 that fit in one packet's padding.
  ExpectFailure({"E 10 1 5 1 -1 1000 4 1111 0 0 0 -1 -1 -1"}, "padding too large");
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  // One byte above the smallest refused size: 59 - 38 - 20 leaves a single payload byte, which is
  // enough.
  EXPECT_EQ(bridge.Ok("E 10 1 1 1 -1 59 0 1111 0 0 0 -1 -1 -1")["queuePackets"], 1);
}

TEST(SessionPacketTest, PlainPaddingIsCutIn275BytePackets) {
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  auto packets = bridge.session().GeneratePadding(webrtc::DataSize::Bytes(600),
                                                  webrtc::PacingController::PaddingPurpose::kPadding);
  // 255 bytes of the request per packet: three for 600 bytes.
  ASSERT_EQ(packets.size(), 3U);
  int64_t previous_id = 0;
  for (const auto& packet : packets) {
    // The cast is unchecked. It holds because the session attaches a PacketMeta to the packets it
    // creates.
    auto* meta = static_cast<PacketMeta*>(packet->additional_data().get());
    // 38 bytes of overhead, 20 of header and 255 of padding make 313.
    EXPECT_EQ(meta->ip_size, 313);
    EXPECT_EQ(packet->padding_size(), 255U);
    EXPECT_LT(meta->packet_id, previous_id) << "synthetic identities count down";
    previous_id = meta->packet_id;
    // These packets never went through the pacer. Without the flag their destruction at the end of
    // the test would be taken for a drop.
    meta->consumed = true;
  }
}

TEST(SessionPacketTest, PendingWritesStopAt64) {
  // The start and maximum rates of 100 Mbps keep pacing from being the limit, and 100 packets are
  // more than the 64 slots, so the count stops because of the limit and not because the queue ran
  // dry.
  Flow flow("C 0 100000000 100000 100000000 0 38 1200 1 1111 0");
  flow.Enqueue(100, 100, /*type=*/3);
  int64_t pending = 0;
  // Nothing is completed between the ticks, so no slot is freed. The value kept is the one from
  // the last of 20 ticks, taken 1 ms apart.
  for (int i = 0; i < 20; ++i, flow.t += 1'000) pending = flow.bridge.Ok("T " + flow.Time())["pendingEmissions"];
  EXPECT_EQ(pending, 64);
  EXPECT_FALSE(flow.bridge.session().CanSendPacket());
  // A release past the limit is refused outright.
  auto queued = flow.bridge.session().pacer()->RemovePacketsIf([](const webrtc::RtpPacketToSend&) { return true; });
  ASSERT_FALSE(queued.empty());
  try {
    flow.bridge.session().SendPacket(std::move(queued.front()), webrtc::PacedPacketInfo());
    ADD_FAILURE() << "65th emission accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "pending physical write limit (64)");
  }
}

// A configured flow that releases one video packet at a time.
struct Writer {
  // Sends one video packet through and returns its emission (not yet written).
  json ReleaseOne() {
    flow.Enqueue(1);
    // Enqueue has already moved next_id on, so the packet just queued has the number before it.
    const int64_t id = flow.next_id - 1;
    // Waits up to 100 steps of 1 ms. The return inside the loop skips the increment, so flow.t is
    // still the time of the release when the caller writes the packet.
    for (int i = 0; i < 100; ++i, flow.t += 1'000) {
      for (const json& e : flow.Tick()) {
        if (e["packetId"] == id) return e;
        // Anything else (the controller's probe padding) is reported unwritten,
        // so it takes no wire sequence and fixes no overhead.
        flow.bridge.Ok("W " + flow.Time() + " " + std::to_string(e["emissionId"].get<int64_t>()) + " 0 -1 0 " +
                       flow.Time() + " 0 0 0 0");
      }
    }
    // There is no emission to return at this point, so throwing stops the test here instead of
    // letting it go on with an empty one.
    throw std::runtime_error("not released");
  }
  Flow flow;
};

// Every TEST_F gets its own flow this way. Tests that need several runs create further Writer
// objects themselves.
class WriteTest : public ::testing::Test, public Writer {};

TEST_F(WriteTest, WriteStartsWrapAndMustBeContiguous) {
  // Starts at the last 16-bit number so that the second write has to wrap. The test sets flow.wire
  // before each line it builds, because the two writes are started first and completed afterwards,
  // each with its own number.
  flow.wire = 65'535;
  const json first = ReleaseOne();
  flow.t += 10;
  const json second = ReleaseOne();
  flow.bridge.Ok(flow.StartLine(first));
  flow.wire = 0;
  EXPECT_EQ(flow.bridge.Ok(flow.StartLine(second))["writeStartAccepted"], true);
  flow.wire = 65'535;
  flow.bridge.Ok(flow.CompletionLine(first));
  flow.wire = 0;
  const json& sent = flow.bridge.Ok(flow.CompletionLine(second))["sends"][0];
  EXPECT_EQ(sent["sequenceNumber"], 0);
  // The wire number is back at 0, but the controller's view continues from 65,535 to 65,536, so a
  // wrap does not look like a jump backwards.
  EXPECT_EQ(sent["sentPacket"]["sequenceNumber"], 65'536) << "unwrapped";
  const json third = ReleaseOne();
  // The sequence after 0 is 1. Using 5 would leave a gap, which the session refuses when the write
  // starts, before anything is completed.
  flow.wire = 5;
  EXPECT_EQ(flow.bridge.Step(flow.StartLine(third)), 2);
  EXPECT_EQ(flow.bridge.error(), "writer allocation sequence is not contiguous");
}

TEST_F(WriteTest, WriteStartModeMustPrecedeTheFirstSuccess) {
  // With this off the first write is completed without a write-start line. That success settles
  // the mode, and a start line sent afterwards comes too late.
  flow.write_starts = false;
  const json first = ReleaseOne();
  flow.Write(first);
  const json second = ReleaseOne();
  EXPECT_EQ(flow.bridge.Step(flow.StartLine(second)), 2);
  EXPECT_EQ(flow.bridge.error(), "write-start mode must precede first physical success");
}

TEST_F(WriteTest, NetworkCostAboveStampedBytesIs1To256) {
  struct Case {
    int64_t overhead;
    bool accepted;
  };
  for (const Case c : {Case{256, true}, Case{257, false}, Case{0, false}}) {
    // A successful write fixes the overhead for its handle, so each value needs a session that has
    // not learned one yet.
    Writer fresh;
    const json e = fresh.ReleaseOne();
    fresh.flow.bridge.Ok(fresh.flow.StartLine(e));
    const int code = fresh.flow.bridge.Step(fresh.flow.CompletionLine(e, c.overhead));
    EXPECT_EQ(code, c.accepted ? 0 : 2) << c.overhead << " " << fresh.flow.bridge.error();
    if (c.accepted) {
      // The configuration said 38; the reply now gives the measured 256, which shows that the
      // write replaced the configured number.
      EXPECT_EQ(fresh.flow.bridge.reply()["transportOverheadBytes"], c.overhead) << "learned from the write";
      EXPECT_EQ(fresh.flow.bridge.reply()["overheadLearnedThisEvent"], true);
    } else {
      EXPECT_EQ(fresh.flow.bridge.error(), "invalid measured stamped RTP/network cost");
    }
  }
}

TEST_F(WriteTest, AnUnwrittenPacketIsADiscardNotASend) {
  const json e = ReleaseOne();
  flow.bridge.Ok(flow.StartLine(e));
  // The 0 after the emission identity reports that the packet was not written, and -1 stands where
  // the wire sequence would be.
  const json& reply = flow.bridge.Ok("W " + flow.Time() + " " + std::to_string(e["emissionId"].get<int64_t>()) +
                                     " 0 -1 0 " + flow.Time() + " 0 0 0 0");
  EXPECT_TRUE(reply["sends"].empty());
  ASSERT_EQ(reply["discardedPackets"].size(), 1U);
  EXPECT_EQ(reply["discardedPackets"][0]["packetId"], e["packetId"]);
  EXPECT_EQ(reply["retainedOriginals"], 0);
  // Reporting the failure removed the emission, so a completion that now claims success finds
  // nothing to complete. A host gets one outcome per emission, even after a write start.
  EXPECT_EQ(flow.bridge.Step(flow.CompletionLine(e)), 2);
  EXPECT_EQ(flow.bridge.error(), "unknown or duplicate emission completion");
}

TEST_F(WriteTest, CompletionChecks) {
  const json e = ReleaseOne();
  flow.bridge.Ok(flow.StartLine(e));
  const std::string id = std::to_string(e["emissionId"].get<int64_t>());
  const std::string now = flow.Time();
  // One microsecond after the command's own time, so the packet would have been sent in the
  // future.
  const std::string later = std::to_string(flow.t + 1);
  const std::string other_wire = std::to_string(flow.wire + 1);
  struct Case {
    std::string line;
    const char* error;
  };
  // The rows were built from the first writer's identity and time but run on new ones. That works
  // because the clock is simulated and the same steps give the same emission; the assertion on
  // emissionId below guards it.
  for (const Case& c : std::vector<Case>{
           {Cat({"W ", now, " ", id, " 1 0 1000"}), "incomplete physical completion"},
           {Cat({"W ", now, " ", id, " 1 0 1000 ", now, " 962 65536 0 1111"}), "invalid actual RTP identity"},
           {Cat({"W ", now, " ", id, " 1 0 1000 ", later, " 962 1 0 1111"}),
            "physical send timestamp outside observed interval"},
           {Cat({"W ", now, " 999 1 0 1000 ", now, " 962 1 0 1111"}), "unknown or duplicate emission completion"},
           {Cat({"W ", now, " ", id, " 2 0 1000 ", now, " 962 1 0 1111"}), "invalid completion result"},
           {Cat({"W ", now, " ", id, " 1 ", other_wire, " 1000 ", now, " 962 1 0 1111"}),
            "physical completion differs from write-start"}}) {
    Writer fresh;
    const json again = fresh.ReleaseOne();
    fresh.flow.bridge.Ok(fresh.flow.StartLine(again));
    ASSERT_EQ(again["emissionId"], e["emissionId"]);
    EXPECT_EQ(fresh.flow.bridge.Step(c.line), 2) << c.line;
    EXPECT_EQ(fresh.flow.bridge.error(), c.error) << c.line;
  }
}

// Covers both ways of being too late. In the block below a release that is still pending is enough
// to be refused, although nothing has been written; after it comes a write that succeeded.
TEST_F(WriteTest, ProbeOwnershipSwitchesOnlyBeforeTheFirstPhysicalSuccess) {
  {
    Writer fresh;
    fresh.ReleaseOne();
    EXPECT_EQ(fresh.flow.bridge.Step("J " + fresh.flow.Time()), 2) << "emissions pending";
    EXPECT_EQ(fresh.flow.bridge.error(), "probe ownership must switch before physical release");
  }
  flow.Write(ReleaseOne());
  EXPECT_EQ(flow.bridge.Step("J " + flow.Time()), 2);
  EXPECT_EQ(flow.bridge.error(), "probe ownership must switch before physical release");
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  EXPECT_EQ(bridge.Ok("J 1")["allowProbeWithoutMedia"], true);
  // The first J on this handle worked, and the same command is now refused: the switch cannot be
  // made twice or taken back.
  EXPECT_EQ(bridge.Step("J 2"), 2) << "one-way";
}

TEST_F(WriteTest, FeedbackNamingAStartedButUnfinishedWriteIsDeferredUntilItCompletes) {
  const json e = ReleaseOne();
  flow.bridge.Ok(flow.StartLine(e));
  const uint16_t wire = flow.wire;
  // A report that names just the started packet as received. Feedback can overtake the writer's
  // own confirmation, so the session has to cope with a sequence it cannot match yet.
  webrtc::rtcp::TransportFeedback feedback;
  feedback.SetBase(wire, webrtc::Timestamp::Millis(64));
  ASSERT_TRUE(feedback.AddReceivedPacket(wire, webrtc::Timestamp::Millis(64)));
  const std::string hex = Hex(feedback.Build());
  const json& deferred = flow.bridge.Ok("X " + flow.Time() + " " + flow.Time() + " -1 " + hex);
  EXPECT_EQ(deferred["rawRtcpResult"]["status"], "deferred");
  EXPECT_EQ(deferred["rawRtcpResult"]["reason"], "unregistered-received-wire-identity");
  EXPECT_EQ(deferred["rawRtcpResult"]["unregisteredReceivedSequenceNumbers"], json::array({wire}));
  EXPECT_TRUE(deferred["normalizedFeedback"].is_null());
  EXPECT_EQ(deferred["rawTwccBlocks"], 0) << "a deferred datagram leaves no trace";
  flow.bridge.Ok(flow.CompletionLine(e));
  // Offers exactly the same hex again, later. The completion above has registered the sequence,
  // and nothing else about the datagram has changed.
  flow.t += 20'000;
  const json& accepted = flow.bridge.Ok("X " + flow.Time() + " " + flow.Time() + " -1 " + hex);
  EXPECT_EQ(accepted["rawRtcpResult"]["status"], "accepted");
  EXPECT_TRUE(accepted["rawRtcpResult"]["reason"].is_null());
  ASSERT_FALSE(accepted["normalizedFeedback"].is_null());
  const json& packets = accepted["normalizedFeedback"]["packets"];
  ASSERT_FALSE(packets.empty());
  // The report names the wire sequence, yet the reply gives the low 16 bits of the packet
  // identity. That proves the feedback was matched to the right packet and not just passed
  // through.
  EXPECT_EQ(packets.back()["rtpSequenceNumber"], e["packetId"].get<int64_t>() & 0xFFFF);
  // One call after two offers, so the deferred attempt did not reach the controller.
  EXPECT_EQ(accepted["controllerFeedbackCalls"], 1);
}

// A receiver report from SSRC 9 with one block about source 1111.
std::string ReceiverReport(uint32_t highest, int32_t lost, uint32_t last_sr = 0, uint32_t dlsr = 0) {
  // 0x81 is version 2 with one block, 201 the receiver report type, and a length of 7 means eight
  // 32-bit words, 32 bytes in all: these 12, then 4 for the loss and 16 for the words below.
  // 0x0457 is 1111, the SSRC the default configuration owns.
  std::vector<uint8_t> bytes = {0x81, 201, 0, 7, 0, 0, 0, 9, 0, 0, 0x04, 0x57};
  bytes.push_back(0);  // fraction lost
  // The loss count takes 24 bits, most significant byte first; the shifts drop the top byte of the
  // int32_t.
  bytes.push_back(static_cast<uint8_t>(lost >> 16));
  bytes.push_back(static_cast<uint8_t>(lost >> 8));
  bytes.push_back(static_cast<uint8_t>(lost));
  // The words follow the order of the report block: highest sequence, jitter (left at 0), last
  // sender report and the delay since it, each in network byte order.
  for (const uint32_t word : {highest, uint32_t{0}, last_sr, dlsr}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return Hex(bytes);
}

TEST(SessionRtcpTest, LossReportsNeedTwoBlocksOfAnSsrc) {
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  const json& first = bridge.Ok("X 100 100 -1 " + ReceiverReport(1'000, 0));
  EXPECT_TRUE(first["rrLossUpdate"].is_null());
  EXPECT_EQ(first["rrReportCalls"], 1);
  EXPECT_EQ(first["rrAcceptedReportBlocks"][0]["sourceSsrc"], 1111);
  const json& second = bridge.Ok("X 200 200 -1 " + ReceiverReport(1'100, 10));
  ASSERT_FALSE(second["rrLossUpdate"].is_null());
  // The highest sequence rises from 1,000 to 1,100, so 100 packets were expected; 10 of them are
  // lost and 90 received.
  EXPECT_EQ(second["rrLossUpdate"]["lostDeltaSigned"], 10);
  EXPECT_EQ(second["rrLossUpdate"]["receivedDelta"], 90);
  EXPECT_EQ(second["rrLossUpdate"]["startTimeUs"], 0) << "from the configuration time";
  EXPECT_EQ(second["rrLossUpdate"]["endTimeUs"], 200);
  EXPECT_EQ(second["rrLossCalls"], 1);
  EXPECT_EQ(second["rrLossProvided"], true);
}

TEST(SessionRtcpTest, RoundTripsRoundToWholeMillisecondsAndZeroIsNotReported) {
  // Compact NTP intervals of 32 and 33 units are 488 and 503 µs.
  struct Case {
    uint32_t interval;
    std::optional<int64_t> rtt_us;
  };
  for (const Case c : {Case{32, std::nullopt}, Case{33, 1'000}, Case{65'536, 1'000'000}}) {
    Bridge bridge;
    bridge.Ok(kDefaultConfig);
    const uint32_t last_sr = 0x10000;
    const uint32_t dlsr = 0x100;
    // Adds up the three parts so that the session's subtraction gives the interval back. For 33
    // that is 65,536 + 256 + 33 = 65,825.
    const json& reply = bridge.Ok("X 100 100 " + std::to_string(last_sr + dlsr + c.interval) + " " +
                                  ReceiverReport(1'000, 0, last_sr, dlsr));
    // Checked for every case, the zero one included: the witness shows the raw interval even when
    // the rounded value is not passed on as a round trip.
    EXPECT_EQ(reply["rrRttWitness"]["compactIntervalU32"], c.interval);
    if (c.rtt_us) {
      EXPECT_EQ(reply["rrRttUpdateUs"], *c.rtt_us) << c.interval;
      EXPECT_EQ(reply["rrRttCalls"], 1);
    } else {
      EXPECT_TRUE(reply["rrRttUpdateUs"].is_null()) << c.interval;
      EXPECT_EQ(reply["rrRttCalls"], 0);
    }
  }
}

TEST(SessionRtcpTest, NackRequestsAreListed) {
  Bridge bridge;
  bridge.Ok(kDefaultConfig);
  // Generic NACK from SSRC 9 about 1111: 65,535 and the next one (bitmask bit 0).
  const json& reply = bridge.Ok("X 100 100 -1 81cd00030000000900000457ffff0001");
  ASSERT_EQ(reply["nackRequests"].size(), 1U);
  EXPECT_EQ(reply["nackRequests"][0]["mediaSsrc"], 1111);
  // The lost numbers are 16 bits wide, so the one after 65,535 is 0 and not 65,536. Both come from
  // one NACK entry and stay in one request, in sending order.
  EXPECT_EQ(reply["nackRequests"][0]["lostRtpSequenceNumbers"], json::array({65'535, 0}));
}

}  // namespace
}  // namespace tavric_googcc::testing
