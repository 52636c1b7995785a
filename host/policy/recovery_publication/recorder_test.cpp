// Opened episodes and taken key requests reach the owner's recorder, once
// each, and an owner made without one reports to nobody.
#include "host/policy/recovery_publication/recorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::recovery_publication {
namespace {

using Row = std::array<std::uint64_t, 4>;

class RowRecorder final : public RecoveryRecorder {
 public:
  void event(std::uint64_t kind, std::uint32_t sid, std::uint64_t serial, std::uint64_t source) override {
    rows.push_back({kind, sid, serial, source});
  }
  std::vector<Row> rows;
};

class RecoveryRecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<RowRecorder> recorder_ = std::make_shared<RowRecorder>();
};

TEST_F(RecoveryRecorderTest, EpisodesAndTakenRequestsAreRecordedOnce) {
  testing::ScriptedOwner s(recorder_);
  const auto decision = s.owner.request_for_source([] { return 5; }, RecoveryRequester{std::nullopt, 2, false},
                                                   KeyframeReason::SubscriberJoin, {});
  ASSERT_EQ(decision.kind, Decision::Kind::Full);
  const std::uint64_t serial = s.owner.view().current->serial;
  // Another source takes nothing; the second take of the same claim neither.
  EXPECT_FALSE(s.owner.take_key_request(6).first);
  auto taken = s.owner.take_key_request(5).second;
  ASSERT_TRUE(taken);
  EXPECT_FALSE(s.owner.take_key_request(5).first);
  EXPECT_EQ(recorder_->rows,
            (std::vector<Row>{{kRecorderEpisodeOpened, 2, serial, 5}, {kRecorderKeyTaken, 2, serial, 5}}));
}

TEST_F(RecoveryRecorderTest, RefusalsAndClaimsWithoutEpisodeOpenNone) {
  testing::ScriptedOwner s(recorder_);
  RecoveryRequest undamaged;
  undamaged.rate_admitted = true;
  EXPECT_EQ(s.request(5, KeyframeReason::ClientRequest, undamaged).kind, Decision::Kind::Refused);
  ASSERT_TRUE(s.owner.claim_full_source(5));
  EXPECT_TRUE(recorder_->rows.empty());
  // The taken claim is still recorded, with the chain's last stream id.
  auto taken = s.owner.take_key_request(5).second;
  ASSERT_TRUE(taken);
  ASSERT_EQ(recorder_->rows.size(), 1u);
  EXPECT_EQ(recorder_->rows[0][0], kRecorderKeyTaken);
}

TEST_F(RecoveryRecorderTest, AnOwnerWithoutOneReportsToNobody) {
  testing::ScriptedOwner with(recorder_);
  testing::ScriptedOwner s;
  EXPECT_EQ(s.request(5, KeyframeReason::SubscriberJoin, {}).kind, Decision::Kind::Full);
  EXPECT_TRUE(s.owner.take_key_request(5).first);
  EXPECT_TRUE(recorder_->rows.empty());
}

}  // namespace
}  // namespace tavric_host::recovery_publication
