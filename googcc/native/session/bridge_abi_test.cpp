/*
 * Checks the C interface's result codes, error texts and cleared outputs at its limits: null
 * arguments, command size, forbidden bytes, a foreign thread, poisoning and the reply size.
 * RawStep calls the interface directly, so a refusal's outputs can be inspected, while Bridge
 * supplies the handle and parses replies. Expected codes are plain numbers: 1 refused, 2 failed, 3
 * already poisoned.
 */
#include "googcc/native/session/bridge_abi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/session/bridge_test_support.h"
#include "googcc/native/session/session_flow_test_support.h"

namespace tavric_googcc::testing {
namespace {

int RawStep(TavricGoogccHandle* handle, const std::string& line, const uint8_t** out = nullptr) {
  // The outputs start as a non-null pointer and 99, so the checks below pass only if a failing
  // step really clears them.
  const uint8_t* reply = reinterpret_cast<const uint8_t*>(1);
  size_t length = 99;
  const int code =
      tavric_googcc_step(handle, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &reply, &length);
  if (out != nullptr) *out = reply;
  if (code != 0) {
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(length, 0U);
  }
  return code;
}

TEST(BridgeAbiTest, VersionAndNullHandle) {
  EXPECT_EQ(tavric_googcc_abi_version(), 1);
  EXPECT_STREQ(tavric_googcc_error(nullptr), "null session");
  const uint8_t* out = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavric_googcc_step(nullptr, reinterpret_cast<const uint8_t*>("Z 0"), 3, &out, &length), 1);
  Bridge bridge;
  EXPECT_EQ(tavric_googcc_step(bridge.handle(), reinterpret_cast<const uint8_t*>("Z 0"), 3, &out, nullptr), 1);
  EXPECT_EQ(tavric_googcc_step(bridge.handle(), reinterpret_cast<const uint8_t*>("Z 0"), 3, nullptr, &length), 1);
  tavric_googcc_destroy(nullptr);
}

TEST(BridgeAbiTest, CommandSizeBounds) {
  struct Case {
    size_t length;
    int code;
    const char* error;
  };
  // A 65,536-byte line reaches the parser, which refuses it before C.
  for (const Case c : {Case{0, 1, "command size outside1..65536"}, Case{65'537, 1, "command size outside1..65536"},
                       Case{65'536, 2, "config required first"}}) {
    // Each case needs a fresh handle, because the 65,536-byte one poisons its own.
    Bridge bridge;
    std::string line = "Z 0";
    // A length of 0 empties the line; the other lengths pad it with spaces after the command.
    line.resize(c.length, ' ');
    EXPECT_EQ(RawStep(bridge.handle(), line), c.code) << c.length;
    EXPECT_EQ(bridge.error(), c.error) << c.length;
  }
  Bridge bridge;
  const uint8_t* out = nullptr;
  size_t length = 0;
  // A null command with a plausible length gets the same refusal as a bad size.
  EXPECT_EQ(tavric_googcc_step(bridge.handle(), nullptr, 3, &out, &length), 1);
  EXPECT_EQ(bridge.error(), "command size outside1..65536");
}

TEST(BridgeAbiTest, DelimitersAreRefusedWithoutPoisoningButTabPasses) {
  for (const char delimiter : {'\0', '\n', '\r'}) {
    Bridge bridge;
    std::string line = "C 0 1000000 100000 4000000 0 38 1200 1 1111 0";
    // Overwrites the space after the command letter, so the forbidden byte is the sole reason for
    // the refusal; the tab case below changes the same position and succeeds.
    line[1] = delimiter;
    EXPECT_EQ(RawStep(bridge.handle(), line), 1);
    EXPECT_EQ(bridge.error(), "command contains forbidden delimiter");
    EXPECT_EQ(bridge.Step(kDefaultConfig), 0) << "still usable";
    EXPECT_EQ(bridge.error(), "") << "cleared by a successful step";
  }
  Bridge bridge;
  EXPECT_EQ(bridge.Step("C\t0 1000000 100000 4000000 0 38 1200 1 1111 0"), 0);
  EXPECT_EQ(bridge.reply()["event"], "C");
}

TEST(BridgeAbiTest, AnotherThreadIsRefusedWithoutTouchingTheHandle) {
  Bridge bridge;
  ASSERT_EQ(RawStep(bridge.handle(), ""), 1);  // leaves an error text behind
  // Starts outside the result codes, so a step that did not run cannot pass for a refusal.
  int code = -1;
  std::thread other([&] { code = RawStep(bridge.handle(), kDefaultConfig); });
  // Joining first makes the other thread's write to code visible to the checks.
  other.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(bridge.error(), "command size outside1..65536") << "no text written by the other thread";
  EXPECT_EQ(bridge.Step(kDefaultConfig), 0) << "the session was not configured by the refused step";
}

TEST(BridgeAbiTest, AFailurePoisonsEveryLaterStep) {
  Bridge bridge;
  ASSERT_EQ(bridge.Step(kDefaultConfig), 0);
  // The extra field gets past the byte checks and fails inside the session, hence 2 and not 1.
  EXPECT_EQ(RawStep(bridge.handle(), "Z 10 1"), 2);
  EXPECT_EQ(bridge.error(), "trailing command fields");
  // The empty line would be refused with 1 on a healthy handle; 3 shows that the poison check
  // comes before the size check.
  for (const char* line : {"Z 20", "", "C 0"}) {
    EXPECT_EQ(RawStep(bridge.handle(), line), 3) << line;
    EXPECT_EQ(bridge.error(), "trailing command fields");
  }
}

TEST(BridgeAbiTest, AReplyOver2MiBFailsAndPoisons) {
  // Transport feedback over 6,000 written protection packets (which are not
  // retained), all but two reported lost: the normalized feedback lists
  // every one of them.
  Flow flow("C 0 100000000 100000 100000000 0 38 1200 1 1111 0");
  flow.write_starts = false;
  int written = 0;
  // Counts emissions, not enqueued packets, since one tick may release none or several; written
  // can therefore end above 6,000.
  while (written < 6'000) {
    flow.Enqueue(64, 100, /*type=*/3);
    const nlohmann::json emissions = flow.Tick();
    for (const nlohmann::json& emission : emissions) {
      flow.bridge.Run(flow.CompletionLine(emission));
      ++flow.wire;
      ++written;
    }
    flow.t += 1'000;
  }
  webrtc::rtcp::TransportFeedback feedback;
  feedback.SetBase(0, webrtc::Timestamp::Millis(64));
  ASSERT_TRUE(feedback.AddReceivedPacket(0, webrtc::Timestamp::Millis(64)));
  // Sequence numbers 0 and written - 1 mark the ends of the range, so everything between them
  // counts as not received.
  ASSERT_TRUE(feedback.AddReceivedPacket(static_cast<uint16_t>(written - 1), webrtc::Timestamp::Millis(65)));
  std::string hex;
  for (const uint8_t byte : feedback.Build()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // High half first: the byte 0xAF becomes "af".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  EXPECT_EQ(flow.bridge.Step("X " + flow.Time() + " " + flow.Time() + " -1 " + hex), 2);
  EXPECT_EQ(flow.bridge.error(), "response exceeds2MiB");
  // The oversized reply came from a command that had run, and the handle is still poisoned.
  EXPECT_EQ(flow.bridge.Step("Z " + flow.Time()), 3);
}

}  // namespace
}  // namespace tavric_googcc::testing
