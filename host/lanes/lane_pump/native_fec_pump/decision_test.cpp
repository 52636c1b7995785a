// The FEC decision record's budget and its filter.
#include "host/lanes/lane_pump/native_fec_pump/decision.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lane_pump::native_fec_pump {
namespace {

class DecisionTest : public ::testing::Test {
 protected:
  // The receiver is installed globally, so it is taken out again before another test logs.
  void TearDown() override { platform::log::testing::reset_global(); }
  void log_at(const char* filter) {
    platform::log::testing::replace_global(receiver_, platform::log::Filter::parse(filter).value());
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> receiver_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(DecisionTest, The8193rdDecisionSaysExhaustedAndLaterOnesNothing) {
  log_at("debug");
  // Default-constructed, so it counts in its own budget and starts at serial 0 whatever else the
  // process has logged.
  DecisionRecorder recorder;
  for (std::uint64_t i = 0; i < kDecisionRecords; ++i) recorder.record(7, true, "admission", "accepted", i, 9);
  // The match runs on into "serial=" so that the exhaustion notice, which also starts with "FEC
  // decision", is not counted as a row.
  EXPECT_EQ(receiver_->count("FEC decision serial="), kDecisionRecords);
  EXPECT_EQ(receiver_->lines().front(),
            R"(FEC decision serial=0 fid=7 key=true stage="admission" reason="accepted" value=0 limit=9)");
  recorder.record(7, true, "entry", "wire-or-credit", 1, 2);  // the 8,193rd
  EXPECT_EQ(receiver_->lines().back(), "FEC decision recording exhausted");
  const auto before = receiver_->lines().size();
  recorder.record(7, true, "entry", "wire-or-credit", 1, 2);  // the 8,194th
  EXPECT_EQ(receiver_->lines().size(), before);
}

TEST_F(DecisionTest, NothingIsCountedWhileDebugIsFilteredOut) {
  log_at("info");
  DecisionRecorder recorder;
  recorder.record(1, false, "owner", "rtx-overrun", 0, 0);
  // The budget itself must be untouched, not just the output; otherwise a long filtered run would
  // leave no rows for the moment DEBUG is turned on.
  EXPECT_EQ(recorder.taken(), 0u);
  EXPECT_TRUE(receiver_->lines().empty());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_fec_pump
