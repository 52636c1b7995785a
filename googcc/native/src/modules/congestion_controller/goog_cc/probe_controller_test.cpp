/*
 * Checks the probe controller in three ways: by replaying a text file of events, by inspecting
 * logs and parsed settings, and by stepping through loss recovery. The replay turns each line into
 * one controller call and compares the resulting state, threshold and clusters with the text after
 * the arrow. State carries over from line to line until a new case builds a fresh controller, so
 * event order matters. The other two tests use literal rates and times, and switch on non-default
 * behaviour through field trial strings.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// Times in the data file are whole microseconds; text that is not a number makes std::stoll throw
// and fails the test.
Timestamp ProbeAt(const std::string& us) { return Timestamp::Micros(std::stoll(us)); }
// Rates are in bits per second. The word "inf" is handled first because std::stoll cannot parse
// it.
DataRate ProbeRate(const std::string& text) {
  return text == "inf" ? DataRate::PlusInfinity() : DataRate::BitsPerSec(std::stoll(text));
}

// Builds the state, the further-probe threshold, then target:duration:delta:id per cluster, in bps
// and microseconds. State 1, a threshold of 1260000 and one 900 kbps cluster of 100 ms give "1
// 1260000 900000:100000:20000:1". The format has to match the data file character for character.
std::string Describe(const ProbeController& controller, const std::vector<ProbeClusterConfig>& clusters) {
  std::ostringstream out;
  out << static_cast<int>(controller.state()) << ' ';
  const DataRate further = controller.min_bitrate_to_probe_further();
  out << (further.IsPlusInfinity() ? std::string("inf") : std::to_string(further.bps()));
  for (const ProbeClusterConfig& cluster : clusters) {
    out << ' ' << cluster.target_data_rate.bps() << ':' << cluster.target_duration.us() << ':'
        << cluster.min_probe_delta.us() << ':' << cluster.id;
    // The packet count is checked here because it is not part of the text. EXPECT lets the string
    // still be completed and compared.
    EXPECT_EQ(cluster.target_probe_count, 5);
  }
  return out.str();
}

// Scripted events compared one by one with an independent model of the
// controller (testdata/gen_probe_controller_cases.py).
TEST(ProbeControllerTest, AgreesWithTheModelOnScriptedEvents) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/probe_controller_cases.txt");
  ASSERT_TRUE(in.good());
  std::unique_ptr<ProbeController> controller;
  std::string name;
  int cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("case ")) {
      name = line.substr(5);
      // A fresh controller per case resets all state and restarts cluster ids at 1. Null trials
      // keep the defaults in force.
      controller = std::make_unique<ProbeController>(nullptr, nullptr);
      ++cases;
      continue;
    }
    // Stops the test before the null controller would be dereferenced below.
    ASSERT_TRUE(controller) << "event before the first case: " << line;
    // Splits the event from its expected text. In "process 1100000 => 2 inf" the arrow is found at
    // 15, and the expectation starts at 19, after its four characters.
    const size_t arrow = line.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    std::istringstream fields(line.substr(0, arrow));
    std::string op;
    std::vector<std::string> a;
    fields >> op;
    for (std::string token; fields >> token;) a.push_back(token);
    // Declared anew for each event, so setters that return nothing are compared with an empty
    // cluster list, and the line then shows just state and threshold.
    std::vector<ProbeClusterConfig> clusters;
    if (op == "avail") {
      clusters = controller->OnNetworkAvailability({.at_time = ProbeAt(a[0]), .network_available = a[1] == "1"});
    } else if (op == "bitrates") {
      // The file puts the time first, while the controller takes it last, hence the shifted
      // indexes.
      clusters = controller->SetBitrates(ProbeRate(a[1]), ProbeRate(a[2]), ProbeRate(a[3]), ProbeAt(a[0]));
    } else if (op == "estimate") {
      // The cause is stored as its integer value, so reordering BandwidthLimitedCause would change
      // what the data file means.
      clusters = controller->SetEstimatedBitrate(ProbeRate(a[1]), static_cast<BandwidthLimitedCause>(std::stoi(a[2])),
                                                 ProbeAt(a[0]));
    } else if (op == "alloc") {
      clusters = controller->OnMaxTotalAllocatedBitrate(ProbeRate(a[1]), ProbeAt(a[0]));
    } else if (op == "alr_start") {
      controller->SetAlrStartTime(a[0] == "none" ? std::nullopt : std::optional<Timestamp>(ProbeAt(a[0])));
    } else if (op == "alr_end") {
      controller->SetAlrEndedTime(ProbeAt(a[0]));
    } else if (op == "periodic") {
      controller->EnablePeriodicAlrProbing(a[0] == "1");
    } else if (op == "repeated") {
      controller->EnableRepeatedInitialProbing(a[0] == "1");
    } else if (op == "request") {
      clusters = controller->RequestProbe(ProbeAt(a[0]));
    } else if (op == "process") {
      clusters = controller->Process(ProbeAt(a[0]));
    } else if (op == "reset") {
      controller->Reset(ProbeAt(a[0]));
    } else {
      // FAIL ends the test, so a misspelled event cannot pass as one that produced no probes.
      FAIL() << "unknown event: " << line;
    }
    // A mismatch does not stop the replay, though later mismatches in the same case may stem from
    // the first.
    EXPECT_EQ(Describe(*controller, clusters), line.substr(arrow + 4)) << name << ": " << line;
  }
  // Without this, a file with no cases would pass, having compared nothing.
  EXPECT_GT(cases, 0) << "no cases read";
}

TEST(ProbeControllerTest, LimitedCauseLogsAndScreenTrialConfigures) {
  // Created before the controller so that the messages logged by the calls below are captured.
  ScopedLogCapture logs;
  ProbeController controller(nullptr, nullptr);
  // The limiting cause has to be in place before SetBitrates, which would otherwise be free to
  // start probing once the network is available.
  controller.SetEstimatedBitrate(DataRate::KilobitsPerSec(300), BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased,
                                 Timestamp::Zero());
  controller.OnNetworkAvailability({.at_time = Timestamp::Zero(), .network_available = true});
  EXPECT_TRUE(controller
                  .SetBitrates(DataRate::KilobitsPerSec(30), DataRate::KilobitsPerSec(300),
                               DataRate::KilobitsPerSec(5000), Timestamp::Millis(1))
                  .empty());
  // The trailing 3 is the number of the cause set above, and a count of exactly one also catches
  // repeated logging.
  EXPECT_EQ(logs.Count("Not sending probe in bandwidth limited state. 3"), 1);

  // Moves the trials out of the result of Create into a local that is declared before the
  // controller and so outlives it.
  const auto trials = std::move(
      *FieldTrials::Create("WebRTC-Bwe-ProbingConfiguration/initial_probe_duration:15ms,initial_min_probe_delta:2ms,"
                           "probe_outside_alr_below_fraction_of_max:0.8/"));
  ProbeController screen(trials.get(), nullptr);
  EXPECT_EQ(screen.config().initial_probe_duration, TimeDelta::Millis(15));
  EXPECT_EQ(screen.config().initial_min_probe_delta, TimeDelta::Millis(2));
  EXPECT_EQ(screen.config().probe_outside_alr_below_fraction_of_max, 0.8);
  // This option is missing from the trial string, so it shows that parsing some settings leaves
  // the others at their defaults.
  EXPECT_EQ(screen.config().second_exponential_probe_scale, 6.0);
}

// A recovery probe follows a sharp loss-limited drop once the target is
// delay-limited again, at most once per arming, never in ALR.
TEST(ProbeControllerTest, LossRecoveryProbesOncePerArming) {
  const auto trials = std::move(*FieldTrials::Create("WebRTC-Bwe-ScreenLossRecoveryIntent/Enabled/"));
  ProbeController controller(trials.get(), nullptr);
  controller.OnNetworkAvailability({.at_time = Timestamp::Zero(), .network_available = true});
  controller.SetBitrates(DataRate::KilobitsPerSec(30), DataRate::KilobitsPerSec(1000), DataRate::KilobitsPerSec(10000),
                         Timestamp::Zero());
  // Start-up probing has to be finished first, so that a cluster returned later can be put down to
  // loss recovery.
  controller.Process(Timestamp::Millis(1100));  // the start probes time out
  ASSERT_EQ(controller.state(), ProbeController::State::kProbingComplete);
  // Feeds both entry points the same rate, cause and time, estimate first, but returns just the
  // recovery clusters. Anything SetEstimatedBitrate returns is dropped here.
  const auto feedback = [&](int64_t ms, int64_t kbps, BandwidthLimitedCause cause, bool in_alr = false) {
    controller.SetEstimatedBitrate(DataRate::KilobitsPerSec(kbps), cause, Timestamp::Millis(ms));
    return controller.OnLossRecoveryFeedback(DataRate::KilobitsPerSec(kbps), cause, Timestamp::Millis(ms), in_alr);
  };
  // Sets the 2000 kbps level against which the next target counts as a drop.
  EXPECT_TRUE(feedback(1200, 2000, BandwidthLimitedCause::kDelayBasedLimited).empty());
  // Halving the target under a loss-limited cause arms recovery, but no probe is sent while loss
  // still limits the rate.
  EXPECT_TRUE(feedback(1300, 1000, BandwidthLimitedCause::kLossLimitedBwe).empty());
  EXPECT_TRUE(controller.loss_recovery_armed());
  const auto probes = feedback(1400, 1000, BandwidthLimitedCause::kDelayBasedLimited);
  ASSERT_EQ(probes.size(), 1u);
  // 1500 kbps is 1.5 times the current 1000 kbps target and stays below the 2000 kbps held before
  // the drop.
  EXPECT_EQ(probes[0].target_data_rate, DataRate::KilobitsPerSec(1500));
  EXPECT_FALSE(controller.loss_recovery_armed());
  // Repeating the input that triggered the probe yields nothing, because the arming has been used
  // up.
  EXPECT_TRUE(feedback(1500, 1000, BandwidthLimitedCause::kDelayBasedLimited).empty());

  // Starts a second cycle 5.6 s after the first probe, with the same fall from 2000 to 1000 kbps.
  EXPECT_TRUE(feedback(7000, 2000, BandwidthLimitedCause::kDelayBasedLimited).empty());
  EXPECT_TRUE(feedback(7100, 1000, BandwidthLimitedCause::kLossLimitedBwe).empty());
  EXPECT_TRUE(feedback(7200, 1000, BandwidthLimitedCause::kDelayBasedLimited, /*in_alr=*/true).empty());
  // The arming is dropped in ALR, not held back, so leaving ALR later does not release a delayed
  // probe for this drop.
  EXPECT_FALSE(controller.loss_recovery_armed());
}

}  // namespace
}  // namespace webrtc
