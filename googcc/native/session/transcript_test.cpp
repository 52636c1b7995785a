// One recorded session, command by command, against its stored transcript:
// any change to what the controller session answers shows up here first.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/session/session_flow_test_support.h"

namespace tavric_googcc::testing {
namespace {

using nlohmann::json;

// Each byte becomes two lowercase digits, high half first, so 0x0A gives "0a"; the leading zero
// keeps every byte at a fixed width.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Runs the scripted session and returns "> command" / "< reply" lines.
std::string Record() {
  std::string transcript;
  Flow flow;
  // The first reply is already in the bridge once Flow is constructed, so this exchange is written
  // without going through run.
  transcript += std::string("> ") + kDefaultConfig + "\n< " + flow.bridge.raw();
  auto run = [&](const std::string& line) {
    // A refused command does not stop the recording: its code and error text become a "! " line,
    // so refusals are compared with the stored transcript just like replies.
    const int code = flow.bridge.Step(line);
    transcript += "> " + line + "\n";
    transcript += code == 0 ? "< " + flow.bridge.raw() : "! " + std::to_string(code) + " " + flow.bridge.error() + "\n";
  };
  run("U 0 100000 4000000 0");
  run("E 1000 3 1 1 -1 1000 0 1111 1 1 0 -1 -1 -1 2 1 -1 500 3 1111 0 0 0 -1 -1 5000000 3 1 -1 200 5 1111 0 0 0 -1 -1 "
      "-1");
  std::vector<uint16_t> written;
  for (int tick = 0; tick < 6; ++tick) {
    // The six ticks fall at 1,000, 6,000 and so on up to 26,000 µs.
    flow.t = 1'000 + tick * 5'000;
    run("T " + flow.Time());
    // Taken as a copy, because each run below steps the bridge again and so changes the reply this
    // list came from.
    const json emissions = flow.bridge.reply()["emissions"];
    for (const json& e : emissions) {
      run(flow.StartLine(e));
      run(flow.CompletionLine(e));
      written.push_back(flow.wire++);
    }
  }
  flow.t = 40'000;
  webrtc::rtcp::TransportFeedback feedback;
  feedback.SetBase(written.front(), webrtc::Timestamp::Millis(64));
  // Every second packet is reported: indices 0, 2 and 4 arrive at 64 ms plus 0, 1,000 and 2,000
  // µs. The odd ones get no arrival time. The base above needs at least one written packet.
  for (size_t i = 0; i < written.size(); i += 2) {
    feedback.AddReceivedPacket(written[i], webrtc::Timestamp::Millis(64) + webrtc::TimeDelta::Micros(500 * i));
  }
  run("X 40000 39000 -1 " + Hex(feedback.Build()));
  run("X 41000 41000 -1 81c90007000000090000045700000000000003e8000000000000000000000000");
  run("X 42000 42000 -1 81c9000700000009000004570000000a0000044c000000000000000000000000");
  run("X 43000 43000 -1 81cd00030000000900000457ffff0001");
  run("K 44000 77");
  run("Y 45000 200000 3000000");
  run("P 46000 -1");
  run("H 47000 1");
  run("B 48000 1");
  run("A 49000 0");
  run("A 50000 1");
  run("D 51000 1");
  run("Z 52000");
  // One microsecond earlier than the command before it, so the transcript also fixes the answer to
  // a time that steps back.
  run("Z 51999");
  return transcript;
}

TEST(SessionTranscriptTest, MatchesTheRecordedTranscript) {
  const std::string actual = Record();
  const std::string path = std::string(TAVRIC_TEST_DATA_DIR) + "/session_transcript.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  if (actual == expected.str()) return;
  const std::string out = ::testing::TempDir() + "session_transcript.actual.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // failure message names it.
  std::ofstream(out) << actual;
  std::istringstream a(actual);
  std::istringstream e(expected.str());
  std::string line_a;
  std::string line_e;
  // The stored lines drive the loop. A recording that ends early fails inside it; if every stored
  // line matches, only the case after the loop remains.
  for (int n = 1; std::getline(e, line_e); ++n) {
    if (!std::getline(a, line_a) || line_a != line_e) {
      FAIL() << "line " << n << " differs (whole transcript in " << out << ")\nexpected: " << line_e
             << "\nactual:   " << line_a;
    }
  }
  FAIL() << "the recording is longer than the transcript (whole transcript in " << out << ")";
}

}  // namespace
}  // namespace tavric_googcc::testing
