#include <gtest/gtest.h>

#include <string>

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
