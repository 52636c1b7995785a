/*
 * Replays a text script of sends, cluster closings, candidates and feedback against
 * ScreenProbeAdoption and compares its visible state with the expected text after every event.
 * Each "case" line starts a fresh object, so state carries over between events of one case but not
 * between cases. A second test drives the object directly to pin down two bookkeeping rules: how
 * many clusters are remembered, and when an acknowledgement counts as new.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/screen_probe_adoption.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace webrtc {
namespace {

// Script times are whole microseconds; std::stoll throws if the token does not start with a
// number.
Timestamp AdoptAt(const std::string& us) { return Timestamp::Micros(std::stoll(us)); }

// Scripted sends and feedback compared event by event with an independent
// model (testdata/gen_screen_probe_cases.py).
TEST(ScreenProbeAdoptionTest, AgreesWithTheModelOnScriptedFeedback) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/screen_probe_cases.txt");
  ASSERT_TRUE(in.good());
  std::unique_ptr<ScreenProbeAdoption> adoption;
  std::string name;
  int cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("case ")) {
      name = line.substr(5);
      adoption = std::make_unique<ScreenProbeAdoption>();
      ++cases;
      continue;
    }
    // Without a preceding "case" line the pointer is still null and the calls below would
    // dereference it.
    ASSERT_TRUE(adoption) << "event before the first case: " << line;
    const size_t arrow = line.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    std::istringstream fields(line.substr(0, arrow));
    std::string op;
    std::vector<std::string> a;
    fields >> op;
    for (std::string token; fields >> token;) a.push_back(token);
    std::string ready = "-";
    if (op == "reset") {
      adoption->Reset(AdoptAt(a[0]));
    } else if (op == "sent") {
      const int64_t first = std::stoll(a[2]);
      // One "sent" event stands for a run of packets 1 ms apart: "sent 1000 3 40 2" sends sequence
      // numbers 40 at 1000 us and 41 at 2000 us, both in cluster 3.
      for (int64_t i = 0; i < std::stoll(a[3]); ++i) {
        SentPacket packet;
        packet.send_time = AdoptAt(a[0]) + TimeDelta::Millis(i);
        packet.pacing_info.probe_cluster_id = std::stoi(a[1]);
        packet.sequence_number = first + i;
        adoption->Sent(packet);
      }
    } else if (op == "close") {
      adoption->CloseCluster(std::stoi(a[0]), a[1] == "1");
    } else if (op == "candidate") {
      adoption->MakeCandidate(std::stoi(a[0]), DataRate::BitsPerSec(std::stoll(a[1])), AdoptAt(a[2]));
    } else if (op == "consumed") {
      adoption->Consumed();
    } else if (op == "ready") {
      const std::optional<DataRate> got = adoption->Ready(AdoptAt(a[0]));
      if (got) ready = std::to_string(got->bps());
    } else if (op == "feedback") {
      TransportPacketsFeedback report;
      report.feedback_time = AdoptAt(a[0]);
      for (size_t i = 1; i < a.size(); ++i) {
        // Each feedback token reads sequence:cluster:send:receive. An "L" in the last place leaves
        // receive_time at its default, which stands for a lost packet.
        std::istringstream parts(a[i]);
        std::string seq;
        std::string cluster;
        std::string send;
        std::string receive;
        std::getline(parts, seq, ':');
        std::getline(parts, cluster, ':');
        std::getline(parts, send, ':');
        std::getline(parts, receive, ':');
        PacketResult result;
        result.sent_packet.sequence_number = std::stoll(seq);
        result.sent_packet.pacing_info.probe_cluster_id = std::stoi(cluster);
        result.sent_packet.send_time = AdoptAt(send);
        if (receive != "L") result.receive_time = AdoptAt(receive);
        report.packet_feedbacks.push_back(result);
      }
      adoption->Feedback(report);
    } else {
      FAIL() << "unknown event: " << line;
    }
    // The expected text has three fields: the rate in bps or "-", the pending flag and the clean
    // report count. Only a "ready" event can replace the "-", so "- 1 2" means a pending candidate
    // after two clean reports.
    const std::string got =
        ready + " " + (adoption->candidate_pending() ? "1" : "0") + " " + std::to_string(adoption->clean_reports());
    EXPECT_EQ(got, line.substr(arrow + 4)) << name << ": " << line;
  }
  // An empty script would otherwise pass without checking anything.
  EXPECT_GT(cases, 0) << "no cases read";
}

TEST(ScreenProbeAdoptionTest, NewAcknowledgementsAreCountedOnceAndOldClustersEvicted) {
  ScreenProbeAdoption adoption;
  // Nine ids against a capacity of eight: adding cluster 9 has to push out cluster 1.
  for (int32_t id = 1; id <= 9; ++id) {
    SentPacket packet;
    packet.send_time = Timestamp::Millis(id);
    packet.pacing_info.probe_cluster_id = id;
    packet.sequence_number = id;
    adoption.Sent(packet);
  }
  EXPECT_EQ(adoption.clusters().size(), 8u);
  EXPECT_FALSE(adoption.clusters().contains(1));
  SentPacket late;
  late.pacing_info.probe_cluster_id = 1;
  late.send_time = Timestamp::Millis(20);
  adoption.Sent(late);
  EXPECT_FALSE(adoption.clusters().contains(1)) << "an evicted cluster must not come back";

  TransportPacketsFeedback report;
  report.feedback_time = Timestamp::Millis(100);
  PacketResult result;
  result.sent_packet.sequence_number = 5;
  result.sent_packet.pacing_info.probe_cluster_id = 5;
  result.sent_packet.send_time = Timestamp::Millis(5);
  result.receive_time = Timestamp::Millis(50);
  report.packet_feedbacks = {result};
  adoption.Feedback(report);
  EXPECT_EQ(adoption.newly_acknowledged(), (std::set<int64_t>{5}));
  // The same packet result is delivered again 50 ms later. The set must describe the latest report
  // alone, so it has to be empty now and not still hold 5.
  report.feedback_time = Timestamp::Millis(150);
  adoption.Feedback(report);
  EXPECT_TRUE(adoption.newly_acknowledged().empty());
}

}  // namespace
}  // namespace webrtc
