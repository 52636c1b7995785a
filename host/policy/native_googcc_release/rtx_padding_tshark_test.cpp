// RTX padding as written to the wire, read by an independent RTP dissector:
// the recorded writes are wrapped in a UDP capture with text2pcap and
// decoded by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_release/rtx_padding.h"
#include "host/policy/native_googcc_release/testing/harness.h"

namespace tavric_host::native_googcc_release {
namespace {

using platform::runtime::Task;

// Runs a shell command and returns its standard output. When popen fails, status keeps the
// caller's value, so callers set it to -1 first to keep that failure apart from success. Otherwise
// it holds the wait status of pclose, which is 0 only when the command exited with 0.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

// The shell's own lookup decides through its exit code, and its output is discarded. A shell that
// could not be started leaves -1, so the tool counts as absent.
bool have(const char* tool) {
  int status = -1;
  run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
  return status == 0;
}

TEST(RtxPaddingOnTheWire, ReadsAsRtpWithItsPaddingAndTheTransportSequence) {
  if (!have("text2pcap") || !have("tshark")) GTEST_SKIP() << "text2pcap or tshark missing";
  // RTP stores the padding length in one byte, the last of the packet, so 1 and 255 are the ends
  // of its range.
  const std::vector<std::int64_t> sizes = {1, 2, 100, 254, 255};
  testing::Chain chain;
  testing::run([&]() -> Task<void> {
    auto stats = std::make_shared<SessionStatistics>(std::make_shared<adaptive::NativeTxStats>(),
                                                     std::make_shared<native_padding_policy::Slot>(), 1);
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto timestamp = std::make_shared<std::atomic<std::uint32_t>>(123'456);
    // 0xB is the SSRC expected back as 0x0000000b.
    PaddingSource source = rtx_padding(stats, RtxBinding{chain.rtx, 0xB, 97}, generation, 1, timestamp);
    for (const std::int64_t size : sizes) {
      tavric_googcc::Emission e;
      e.type = 2;
      e.packet_id = -1;
      e.rtp_padding_bytes = size;
      Result<WirePacket> wire = (*source)(e);
      CO_ASSERT_TRUE(wire.has_value());
      auto written = co_await wire->downstream->write(wire->packet);
      CO_ASSERT_TRUE(written.has_value(), written.error().message);
    }
  });
  // One write per size, in order, is what lets row i of the decoded output be compared with
  // sizes[i] further down.
  ASSERT_EQ(chain.physical->count(), sizes.size());

  // The process id keeps the directories of test runs going on at the same time apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("release_rtx_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes the stream, and so flushes the dump, before text2pcap opens it.
    std::ofstream hex(dir / "dump.txt");
    for (const auto& w : chain.physical->written) {
      auto bytes = w.packet.marshal();
      ASSERT_TRUE(bytes.has_value());
      // An offset of zero starts a new packet for text2pcap, so each written packet takes one
      // line.
      hex << "0000";
      // Room for a space, two hex digits and the terminating null.
      char byte[4];
      for (const std::uint8_t b : *bytes) {
        std::snprintf(byte, sizeof byte, " %02x", b);
        hex << byte;
      }
      hex << "\n";
    }
  }
  const std::string pcap = (dir / "rtx.pcap").string();
  int status = -1;
  // The dummy UDP headers carry destination port 5006, the port that tshark is told below to
  // decode as RTP.
  run_command("text2pcap -q -u 5004,5006 " + (dir / "dump.txt").string() + " " + pcap, &status);
  ASSERT_EQ(status, 0);
  const std::string fields =
      run_command("tshark -r " + pcap +
                      " -d udp.port==5006,rtp -T fields -E separator=';' -e rtp.ssrc -e rtp.seq -e rtp.padding"
                      " -e rtp.padding.count -e rtp.ext.rfc5285.id -e _ws.malformed 2>/dev/null",
                  &status);
  ASSERT_EQ(status, 0) << fields;
  std::istringstream lines(fields);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), sizes.size()) << fields;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Process id 1 gives the first sequence number 1 * 40,503 + 1 = 40,504, and each packet adds
    // one, up to 40,508. The closing semicolon is followed by an empty malformed column, so a
    // packet that tshark finds malformed fails the match.
    const std::string want = "0x0000000b;" + std::to_string(40'504 + i) + ";1;" + std::to_string(sizes[i]) + ";" +
                             std::to_string(testing::kTwccId) + ";";
    EXPECT_EQ(got[i], want) << fields;
  }
  // A failed ASSERT returns earlier, which leaves the dump and the capture on disk.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
