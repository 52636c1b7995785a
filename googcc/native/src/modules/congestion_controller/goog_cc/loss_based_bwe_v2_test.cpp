/*
 * Checks the loss-based bandwidth estimator in two ways: by replaying a script of commands against
 * expected outputs, and by building small packet reports by hand for configuration, readiness and
 * overflow cases. The helpers at the top build trial strings and packets and convert rates and
 * times to and from the script's text form. In the replay a case line starts a fresh estimator,
 * and the lines after it feed or query that same estimator, so their order matters. The
 * hand-written tests also count log messages, and clear the capture where earlier steps would add
 * to the count.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/loss_based_bwe_v2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// Wraps the settings in the key/value/ form of a trial string: Enabled:false becomes
// WebRTC-Bwe-LossBasedBweV2/Enabled:false/. An empty value names no trial at all, which leaves the
// estimator on its defaults.
std::unique_ptr<FieldTrials> LossTrials(std::string_view value) {
  if (value.empty()) return std::move(*FieldTrials::Create(""));
  return std::move(*FieldTrials::Create("WebRTC-Bwe-LossBasedBweV2/" + std::string(value) + "/"));
}

PacketResult Packet(int64_t sequence, int64_t send_us, int64_t size, std::optional<int64_t> receive_us) {
  PacketResult packet;
  packet.sent_packet.sequence_number = sequence;
  packet.sent_packet.send_time = Timestamp::Micros(send_us);
  packet.sent_packet.size = DataSize::Bytes(size);
  // Without a receive time the field keeps its default, which is how these tests express a lost
  // packet.
  if (receive_us) packet.receive_time = Timestamp::Micros(*receive_us);
  return packet;
}

// `count` packets of `size` bytes spread over `span_ms`, from `start_us`.
std::vector<PacketResult> Report(int64_t& sequence, int64_t start_us, int span_ms, int count, int64_t size,
                                 int lost_every = 0) {
  std::vector<PacketResult> packets;
  for (int i = 0; i < count; ++i) {
    // Sends are spaced evenly and the last one falls short of the span: 10 packets over 300 ms
    // leave 30 ms apart, at 0 to 270 ms. That is still longer than the default observation lower
    // bound of 250 ms. The 64-bit operand comes first so that the whole product is computed in 64
    // bits.
    const int64_t send = start_us + int64_t{i} * span_ms * 1000 / count;
    // Index 0 counts as a multiple, so a positive lost_every loses the first packet: 3 with 10
    // packets loses 0, 3, 6 and 9. Zero means no loss and is tested first, which keeps it out of
    // the modulo.
    const bool lost = lost_every > 0 && i % lost_every == 0;
    // The sequence number belongs to the caller, so successive reports continue one numbering. A
    // packet that arrives does so 40 ms after it was sent.
    packets.push_back(Packet(sequence++, send, size, lost ? std::nullopt : std::optional<int64_t>(send + 40'000)));
  }
  return packets;
}

// Knows plus infinity but not minus infinity, so a caller whose rate may be minus infinity has to
// test for that first.
std::string RateText(DataRate rate) { return rate.IsPlusInfinity() ? "inf" : std::to_string(rate.bps()); }
std::string TimeText(Timestamp time) {
  if (time.IsMinusInfinity()) return "-inf";
  if (time.IsPlusInfinity()) return "inf";
  return std::to_string(time.us());
}
// Reads the same two forms RateText writes: inf, or a whole number of bits per second.
DataRate ParseRate(const std::string& text) {
  return text == "inf" ? DataRate::PlusInfinity() : DataRate::BitsPerSec(std::stoll(text));
}

// Scripted feedback compared update by update with an independent model of
// the estimator (testdata/gen_loss_based_cases.py). A case stops at its
// first mismatch: everything after it would differ too.
TEST(LossBasedBweV2Test, AgreesWithTheModelOnScriptedFeedback) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/loss_based_cases.txt");
  ASSERT_TRUE(in.good());
  // State of the case being replayed. The estimator is built from a raw pointer to the trials, so
  // the trials are declared first: members are destroyed in reverse order and the estimator goes
  // before them.
  struct Run {
    std::string name;
    std::unique_ptr<FieldTrials> trials;
    std::unique_ptr<LossBasedBweV2> estimator;
    int line = 0;
    bool failed = false;
  };
  std::unique_ptr<Run> run;
  int cases = 0;
  // Tolerance is relative for large values and absolute below 1: an expected 500 may differ by
  // 0.00005, an expected 0.02 by 0.0000001. The floor of 1.0 keeps an expected zero from demanding
  // an exact match.
  const auto close = [](const std::string& expected, double got) {
    const double want = std::stod(expected);
    return std::fabs(want - got) <= 1e-7 * std::max(1.0, std::fabs(want));
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string command;
    fields >> command;
    if (command == "case") {
      run = std::make_unique<Run>();
      std::string trial;
      fields >> run->name >> trial;
      // A dash stands for no trial settings, since an empty field could not be read with the
      // stream operator.
      run->trials = LossTrials(trial == "-" ? "" : trial);
      run->estimator = std::make_unique<LossBasedBweV2>(run->trials.get());
      ASSERT_TRUE(run->estimator->IsEnabled()) << run->name;
      ++cases;
      continue;
    }
    ASSERT_TRUE(run) << "command before the first case: " << line;
    ++run->line;
    // Tested after the case branch, so a failed case skips its remaining commands while the next
    // case line still starts a new run.
    if (run->failed) continue;
    LossBasedBweV2& estimator = *run->estimator;
    std::string got;
    std::vector<std::string> want;
    if (command == "acked") {
      int64_t bps = 0;
      fields >> bps;
      estimator.SetAcknowledgedBitrate(DataRate::BitsPerSec(bps));
      continue;
    }
    if (command == "minmax") {
      int64_t min_bps = 0;
      int64_t max_bps = 0;
      fields >> min_bps >> max_bps;
      estimator.SetMinMaxBitrate(DataRate::BitsPerSec(min_bps), DataRate::BitsPerSec(max_bps));
      continue;
    }
    std::string token;
    if (command == "adopt") {
      std::string rate;
      std::string arrow;
      std::string expected;
      fields >> rate >> arrow >> expected;
      // The answer depends on the updates replayed so far, so this query checks the estimator's
      // state without feeding it anything.
      const bool adopt = estimator.CanAdoptProbe(ParseRate(rate));
      if (adopt != (expected == "1")) {
        run->failed = true;
        ADD_FAILURE() << run->name << " line " << run->line << " (" << line << "): got " << adopt;
      }
      continue;
    }
    ASSERT_EQ(command, "update") << line;
    std::string delay;
    int alr = 0;
    fields >> delay >> alr;
    std::vector<PacketResult> packets;
    // Packets come as seq:send:size:receive, with L as the receive time of a lost one. The arrow
    // ends the list; if it is missing the loop consumes the whole line, nothing is left to expect,
    // and the size check below stops the test.
    while (fields >> token && token != "=>") {
      std::istringstream parts(token);
      std::string seq;
      std::string send;
      std::string size;
      std::string receive;
      std::getline(parts, seq, ':');
      std::getline(parts, send, ':');
      std::getline(parts, size, ':');
      std::getline(parts, receive, ':');
      packets.push_back(Packet(std::stoll(seq), std::stoll(send), std::stoll(size),
                               receive == "L" ? std::nullopt : std::optional<int64_t>(std::stoll(receive))));
    }
    while (fields >> token) want.push_back(token);
    // The comparison further down indexes exact_got by the position in want, so the two must have
    // the same number of columns.
    ASSERT_EQ(want.size(), 11u) << "malformed line: " << line;

    estimator.UpdateBandwidthEstimate(packets, ParseRate(delay), alr != 0);
    const LossBasedResult result = estimator.GetLossBasedResult();
    const auto& best = estimator.current_best_estimate();
    const auto upper = estimator.cached_instant_upper_bound();
    // Columns in the order of the script. Positions 5 and 7 are left empty because they hold
    // floating-point losses, which are compared with a tolerance instead of as text.
    const std::vector<std::string> exact_got = {
        std::to_string(estimator.num_observations()),
        estimator.IsReady() ? "1" : "0",
        RateText(result.bandwidth_estimate),
        std::to_string(static_cast<int>(result.state)),
        best.loss_limited_bandwidth.IsMinusInfinity() ? "-inf" : RateText(best.loss_limited_bandwidth),
        "",
        estimator.winning_candidate_bandwidth().IsMinusInfinity() ? "-inf"
                                                                  : RateText(estimator.winning_candidate_bandwidth()),
        "",
        upper ? RateText(*upper) : "-",
        TimeText(estimator.last_hold_timestamp()),
        std::to_string(estimator.hold_duration().us()),
    };
    bool same = true;
    for (size_t i = 0; i < want.size(); ++i) {
      if (i == 5) {
        same = same && close(want[i], best.inherent_loss);
      } else if (i == 7) {
        same = same && close(want[i], estimator.average_reported_loss_ratio());
      } else {
        same = same && want[i] == exact_got[i];
      }
    }
    if (!same) {
      run->failed = true;
      std::ostringstream got_text;
      for (size_t i = 0; i < exact_got.size(); ++i) {
        got_text << ' '
                 << (i == 5   ? std::to_string(best.inherent_loss)
                     : i == 7 ? std::to_string(estimator.average_reported_loss_ratio())
                              : exact_got[i]);
      }
      ADD_FAILURE() << run->name << " line " << run->line << ": want " << line.substr(line.find("=>")) << "\n got"
                    << got_text.str();
    }
  }
  // Without this, a data file with no case in it would pass.
  EXPECT_GT(cases, 0) << "no cases read";
}

TEST(LossBasedBweV2Test, InvalidConfigurationDisablesWithEveryReason) {
  ScopedLogCapture logs;
  // Three settings are wrong at once, and the test expects a message for each of them plus the
  // final one, so validation has to go on after the first bad value.
  const auto trials = LossTrials("CandidateFactors:0|1,NewtonIterations:0,ObservationWindowSize:1");
  LossBasedBweV2 estimator(trials.get());
  EXPECT_FALSE(estimator.IsEnabled());
  EXPECT_EQ(logs.Count("All candidate factors must be greater than zero: 0"), 1);
  EXPECT_EQ(logs.Count("The number of Newton iterations must be positive: 0"), 1);
  EXPECT_EQ(logs.Count("The observation window size must be at least 2: 1"), 1);
  EXPECT_EQ(logs.Count("The configuration is not valid, disabling the estimator."), 1);

  logs.Clear();
  // With the acked-rate and delay-based candidates off, the sole factor of 1 is not enough to
  // count as a source of candidates, and the configuration is refused.
  const auto no_candidates = LossTrials("CandidateFactors:1,AckedRateCandidate:false,DelayBasedCandidate:false");
  EXPECT_FALSE(LossBasedBweV2(no_candidates.get()).IsEnabled());
  EXPECT_EQ(logs.Count("The configuration does not allow generating candidates."), 1);

  const auto disabled = LossTrials("Enabled:false");
  LossBasedBweV2 off(disabled.get());
  EXPECT_FALSE(off.IsEnabled());
  // Cleared after construction so that the count below covers just the call to GetLossBasedResult.
  logs.Clear();
  EXPECT_EQ(off.GetLossBasedResult().state, LossBasedState::kDelayBasedEstimate);
  EXPECT_EQ(logs.Count("The estimator must be enabled before it can be used."), 1);
}

TEST(LossBasedBweV2Test, ScreenTrialAndDefaultsConfigure) {
  const auto screen = LossTrials("HoldDurationFactor:1,BwRampupUpperBoundInHoldFactor:1.5");
  LossBasedBweV2 estimator(screen.get());
  ASSERT_TRUE(estimator.IsEnabled());
  EXPECT_EQ(estimator.config()->hold_duration_factor, 1.0);
  EXPECT_EQ(estimator.config()->bandwidth_rampup_upper_bound_factor_in_hold, 1.5);
  // The trial string does not set this factor, so 1.5 here is its default; the line above checks
  // the one that was set.
  EXPECT_EQ(estimator.config()->bandwidth_rampup_upper_bound_factor, 1.5);
  LossBasedBweV2 defaults(nullptr);
  ASSERT_TRUE(defaults.IsEnabled());
  EXPECT_EQ(defaults.config()->candidate_factors, (std::vector<double>{1.02, 1.0, 0.95}));
  EXPECT_EQ(defaults.config()->observation_duration_lower_bound, TimeDelta::Millis(250));
}

// Before the third observation the answer is the delay-based estimate, with
// the reason logged; an infinite delay-based estimate never initialises it.
TEST(LossBasedBweV2Test, NotReadyAnswersTheDelayBasedEstimate) {
  LossBasedBweV2 estimator(nullptr);
  int64_t sequence = 0;
  ScopedLogCapture logs;
  // The infinite delay-based estimate is refused, yet the packets still count as an observation.
  // That is why two more reports are enough to reach three below.
  estimator.UpdateBandwidthEstimate(Report(sequence, 0, 300, 10, 1000), DataRate::PlusInfinity(), false);
  EXPECT_EQ(logs.Count("The delay based estimate must be finite: +inf bps"), 1);
  EXPECT_FALSE(estimator.current_best_estimate().loss_limited_bandwidth.IsFinite());

  for (int i = 1; i <= 2; ++i) {
    estimator.UpdateBandwidthEstimate(Report(sequence, int64_t{i} * 300'000, 300, 10, 1000),
                                      DataRate::KilobitsPerSec(700), false);
  }
  EXPECT_EQ(estimator.num_observations(), 3);
  EXPECT_TRUE(estimator.IsReady());

  // Three observations without a finite delay-based estimate: both reasons.
  LossBasedBweV2 uninitialised(nullptr);
  sequence = 0;
  for (int i = 0; i < 3; ++i) {
    uninitialised.UpdateBandwidthEstimate(Report(sequence, int64_t{i} * 300'000, 300, 10, 1000),
                                          DataRate::PlusInfinity(), false);
  }
  ASSERT_EQ(uninitialised.num_observations(), 3);
  // Each of the three updates was given an infinite estimate, so the capture is emptied before the
  // messages of the query are counted.
  logs.Clear();
  EXPECT_EQ(uninitialised.GetLossBasedResult().bandwidth_estimate, DataRate::PlusInfinity());
  EXPECT_EQ(logs.Count("The estimator must be initialized before it can be used."), 1);
  EXPECT_EQ(logs.Count("The estimator must receive enough loss statistics before it can be used."), 1);

  LossBasedBweV2 fresh(nullptr);
  sequence = 0;
  for (int i = 0; i < 2; ++i) {
    fresh.UpdateBandwidthEstimate(Report(sequence, int64_t{i} * 300'000, 300, 10, 1000), DataRate::KilobitsPerSec(700),
                                  false);
  }
  logs.Clear();
  // Two observations are one short of ready, so the query returns the 700 kbps it was given as the
  // delay-based estimate. The third report then makes the estimator ready.
  const LossBasedResult early = fresh.GetLossBasedResult();
  EXPECT_EQ(early.bandwidth_estimate, DataRate::KilobitsPerSec(700));
  EXPECT_EQ(early.state, LossBasedState::kDelayBasedEstimate);
  EXPECT_EQ(logs.Count("The estimator must receive enough loss statistics before it can be used."), 1);
  fresh.UpdateBandwidthEstimate(Report(sequence, 600'000, 300, 10, 1000), DataRate::KilobitsPerSec(700), false);
  EXPECT_TRUE(fresh.IsReady());
}

// A report without usable send times, or a byte count whose rate overflows,
// must not poison the estimate.
TEST(LossBasedBweV2Test, UnmeasurableReportsMakeNoObservation) {
  LossBasedBweV2 estimator(nullptr);
  std::vector<PacketResult> unsent = {Packet(1, 0, 1000, 10)};
  unsent[0].sent_packet.send_time = Timestamp::PlusInfinity();
  estimator.UpdateBandwidthEstimate(unsent, DataRate::KilobitsPerSec(700), false);
  EXPECT_EQ(estimator.num_observations(), 0);

  LossBasedBweV2 huge(nullptr);
  // The first packet has 2^50 bytes. Converted to bits and scaled by a million for a rate per
  // second that is about 9.0e21, far beyond the 64-bit limit of about 9.2e18. The observation is
  // still counted, and the answer must not rise above the delay-based 700 kbps.
  std::vector<PacketResult> packets = {Packet(1, 0, int64_t{1} << 50, 10), Packet(2, 300'000, 1000, 300'010)};
  huge.UpdateBandwidthEstimate(packets, DataRate::KilobitsPerSec(700), false);
  EXPECT_EQ(huge.num_observations(), 1);
  EXPECT_LE(huge.GetLossBasedResult().bandwidth_estimate, DataRate::KilobitsPerSec(700));
}

}  // namespace
}  // namespace webrtc
