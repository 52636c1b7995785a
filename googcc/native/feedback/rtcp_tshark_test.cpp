// Our built feedback read by an independent RTCP dissector: the messages are
// wrapped in a UDP capture with text2pcap and decoded by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/reports/nack.h"

namespace webrtc::rtcp {
namespace {

// Runs command through the shell; its standard output and exit status.
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunCommand(const std::string& command) {
  Ran ran;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, n);
  ran.status = pclose(pipe);
  return ran;
}

bool HaveTool(const char* name) {
  return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0;
}

TEST(RtcpTsharkTest, DissectorReadsOurFeedbackAndNackFields) {
  if (!HaveTool("text2pcap") || !HaveTool("tshark")) GTEST_SKIP() << "text2pcap or tshark missing";

  TransportFeedback feedback;
  feedback.SetSenderSsrc(0x01020304);
  feedback.SetMediaSsrc(0x0A0B0C0D);
  feedback.SetBase(65534, Timestamp::Millis(64 * 77));
  feedback.SetFeedbackSequenceNumber(9);
  // Received, lost, received 20 ms later (two-byte delta), received 1 ms later.
  ASSERT_TRUE(feedback.AddReceivedPacket(65534, Timestamp::Millis(64 * 77 + 2)));
  ASSERT_TRUE(feedback.AddReceivedPacket(0, Timestamp::Millis(64 * 77 + 82)));
  ASSERT_TRUE(feedback.AddReceivedPacket(1, Timestamp::Millis(64 * 77 + 83)));
  Nack nack;
  nack.SetSenderSsrc(0x01020304);
  nack.SetMediaSsrc(0x0A0B0C0D);
  nack.SetPacketIds({65535, 0, 40});

  std::vector<uint8_t> datagram = feedback.Build();
  const std::vector<uint8_t> nack_bytes = nack.Build();
  datagram.insert(datagram.end(), nack_bytes.begin(), nack_bytes.end());

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("googcc_rtcp_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream hex(dir / "dump.txt");
    hex << "0000";
    char byte[4];
    for (const uint8_t b : datagram) {
      std::snprintf(byte, sizeof byte, " %02x", b);
      hex << byte;
    }
    hex << "\n";
  }
  const std::string pcap = (dir / "rtcp.pcap").string();
  ASSERT_EQ(RunCommand("text2pcap -q -u 5004,5005 " + (dir / "dump.txt").string() + " " + pcap).status, 0);
  const std::string fields =
      RunCommand("tshark -r " + pcap +
                 " -d udp.port==5005,rtcp -T fields -E separator=';' -E occurrence=a -E aggregator=','"
                 " -e rtcp.rtpfb.transportcc.baseseq -e rtcp.rtpfb.transportcc.statuscount"
                 " -e rtcp.rtpfb.transportcc.reftime -e rtcp.rtpfb.transportcc.pktcount"
                 " -e rtcp.rtpfb.transportcc.recv_delta -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp"
                 " -e rtcp.rtpfb.transportcc_bad -e _ws.expert.severity 2>/dev/null")
          .out;
  std::filesystem::remove_all(dir);

  // Deltas as raw 250 us ticks (8, 320, 4: 2, 80 and 1 ms); tshark lists
  // the bitmask's lost packet after 65,535 unwrapped as 65,536. No bad-chunk
  // or expert marks.
  EXPECT_EQ(fields, "65534;4;77;9;0x08,0x0140,0x04;65535,65536,40;0x0001,0x0000;;\n") << fields;
}

}  // namespace
}  // namespace webrtc::rtcp
