/*
 * Runs the recorder against a captured log and checks the switch, the pruning mark, the row cap,
 * the JSON layout and the snapshot quota. The fixture's tests look both at what emit returns and
 * at how many messages reached the log, because a snapshot that is refused must leave no entry
 * behind.
 */
#include "host/lanes/lane_pump/recovery_diagnostic/recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_pump::recovery_diagnostic {
namespace {

using Json = nlohmann::ordered_json;

// Lists an object's keys in stored order. That says something about the output only because Json
// is ordered_json; the library's default type would sort the keys by name.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

class RecoveryRecorder : public ::testing::Test {
 protected:
  // Finds entries by their message text, which has to stay the same as the literal that emit logs.
  std::size_t logged() const { return log_->count("native recovery before pruning"); }
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  // Initialised from capture_, which must therefore be declared before it: members are set up in
  // declaration order.
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST(RecoveryDiagnosticSwitch, OnlyExactlyOneTurnsItOn) {
  // "01" would pass a numeric parse, and "\xff" is not valid UTF-8; both must read as off, like
  // the empty and the unset value.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {"1", true}, {"true", false}, {"01", false}, {"", false}, {"\xff", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(timing_switch_value(platform::env::Value::of(value)), on);
  }
}

TEST(RecoveryPacketRow, PrunesOnlyAKnownAgePastTheBound) {
  struct Case {
    std::optional<std::uint64_t> age;
    bool prune;
  };
  // With a bound of 1000, the ages lie just below it, on it and just above it, and the last one is
  // unknown.
  for (const Case& c : std::vector<Case>{{999, false}, {1000, false}, {1001, true}, {std::nullopt, false}}) {
    EXPECT_EQ(packet_row(1, 2, 3, 4, c.age, 1000).would_prune, c.prune) << c.age.value_or(0);
  }
}

TEST_F(RecoveryRecorder, AnOffRecorderKeepsAndLogsNothing) {
  Recorder recorder(false);
  recorder.reject(packet_row(1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5));
  EXPECT_EQ(recorder.rejected_kept(), 0U);
  EXPECT_FALSE(recorder.wants_snapshot());
  // The quota of an off recorder is 0 from the start, so emit returns before it reads the
  // snapshot.
  EXPECT_FALSE(recorder.emit(Snapshot{}).has_value());
  EXPECT_EQ(logged(), 0U);
}

TEST_F(RecoveryRecorder, ASnapshotCarriesItsKeysInOrderWithTheRowsRejectedSinceTheLastOne) {
  Recorder recorder(true);
  // 300 rows against a cap of 256 leave 300 - 256 = 44 that are only counted.
  for (std::uint16_t seq = 0; seq < 300; ++seq) {
    recorder.reject(packet_row(seq, std::nullopt, std::nullopt, std::nullopt, 2000, 1000));
  }
  EXPECT_EQ(recorder.rejected_kept(), kMaxRejectedRows);
  EXPECT_EQ(recorder.rejected_omitted(), 44U);
  // attempt and key_in_delivery are left absent to see them written as null, and the pending row's
  // age equals its bound to test the edge of would_prune.
  Snapshot snapshot{.wall_us = 77,
                    .attempt = std::nullopt,
                    .sending_key = true,
                    .key_in_delivery = std::nullopt,
                    .producer_pending = false,
                    .pending_count = 1,
                    .pending_omitted = 0,
                    .pending = {packet_row(9, 0x5150, 9000, 1212, 1000, 1000)}};
  const auto text = recorder.emit(snapshot);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(logged(), 1U);
  // Parsing into the ordered type keeps the order of the text, so the key lists below check the
  // order in which emit wrote them.
  const Json j = Json::parse(*text);
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"schema", "phase", "wall_us", "attempt", "sending_key", "key_in_delivery",
                                      "producer_pending", "rate_bps", "rate_source", "pending_count", "pending_omitted",
                                      "pending", "rejected", "rejected_omitted", "event", "quota_exhausted"}));
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["phase"], "before-pruning-and-supersession");
  EXPECT_TRUE(j["attempt"].is_null());
  EXPECT_TRUE(j["key_in_delivery"].is_null());
  EXPECT_TRUE(j["rate_bps"].is_null());
  EXPECT_EQ(j["rate_source"], "join native GoogCC timing rows");
  EXPECT_EQ(j["rejected"].size(), kMaxRejectedRows);
  EXPECT_EQ(j["rejected_omitted"], 44);
  // Event numbers start at 1, and the 300 rejections before it used up none of them.
  EXPECT_EQ(j["event"], 1);
  EXPECT_EQ(j["quota_exhausted"], false);
  const Json& row = j["pending"][0];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"seq", "ssrc", "rtp_timestamp", "original_rtp_bytes", "age_us",
                                                    "bound_us", "would_prune", "feedback"}));
  EXPECT_EQ(row["ssrc"], 0x5150);
  EXPECT_EQ(row["would_prune"], false) << "an age of exactly the bound";
  EXPECT_EQ(row["feedback"], "unknown; join selected-owner timing/packet receipts");
  // The first row kept is number 0, rejected with only its age known: 2000 is past the bound of
  // 1000, so it is marked even though its SSRC is null.
  EXPECT_TRUE(j["rejected"][0]["ssrc"].is_null());
  EXPECT_EQ(j["rejected"][0]["would_prune"], true);
  // The rows went with that snapshot.
  EXPECT_EQ(recorder.rejected_kept(), 0U);
  // Both the list and the count are reset, so the 44 are not reported again.
  EXPECT_EQ(recorder.rejected_omitted(), 0U);
}

TEST_F(RecoveryRecorder, TheQuotaEndsAtTheHundredAndTwentyEighthSnapshot) {
  Recorder recorder(true);
  std::optional<std::string> last;
  for (std::size_t i = 0; i < kSnapshotQuota; ++i) {
    // Asked before each emit: the answer must still be yes ahead of the 128th, when one unit of
    // quota is left.
    ASSERT_TRUE(recorder.wants_snapshot());
    last = recorder.emit(Snapshot{});
    ASSERT_TRUE(last.has_value());
    // The final pass is left out because that snapshot reports the quota as exhausted, which is
    // checked after the loop.
    if (i + 1 < kSnapshotQuota) {
      EXPECT_EQ(Json::parse(*last)["quota_exhausted"], false);
    }
  }
  // last now holds the 128th snapshot, the one that took the quota from 1 to 0.
  const Json j = Json::parse(*last);
  EXPECT_EQ(j["event"], 128);
  EXPECT_EQ(j["quota_exhausted"], true);
  EXPECT_FALSE(recorder.wants_snapshot());
  EXPECT_FALSE(recorder.emit(Snapshot{}).has_value()) << "the 129th is dropped";
  // The refused call added no entry, so the log still holds 128.
  EXPECT_EQ(logged(), kSnapshotQuota);
}

}  // namespace
}  // namespace tavric_host::lane_pump::recovery_diagnostic
