#include "host/policy/base_au_diag/base_au_diag.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::base_au_diag {
namespace {

using platform::log::testing::RecordingReceiver;

class BaseAuDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<RecordingReceiver> log_;
  Book book_;  // the chain's book
};

Query sample_query() {
  return Query{1'700'000'000'000'000,         2'000'000, 2'073'600, 21.5, 11'664,
               admission_class::Class::Prior, -250.5,    46'656};
}

TEST_F(BaseAuDiagTest, OffDoesNothing) {
  testing::ScopedEnabled off(false);
  query(1, sample_query());
  EXPECT_FALSE(take_query(1));
  std::atomic<std::uint32_t> counter{0};
  EXPECT_FALSE(stage_timer(counter));
  EXPECT_EQ(counter.load(), 0u);
  book_.submit(1, 1, 10, 60, std::nullopt);
  EXPECT_EQ(book_.size(), 0u);
  book_.output(1, 1, 10, 20, 100, true);
  EXPECT_TRUE(log_->lines().empty());
}

TEST(BaseAuDiagSwitch, OnlyExactlyOne) {
  EXPECT_TRUE(switch_value_on("1"));
  for (const char* value : {"true", "01", "1 ", "", "0"}) {
    EXPECT_FALSE(switch_value_on(value)) << "'" << value << "'";
  }
  EXPECT_FALSE(switch_value_on(nullptr));
}

TEST_F(BaseAuDiagTest, QueriesStayOnTheirThread) {
  testing::ScopedEnabled on(true);
  query(1, sample_query());
  std::optional<Query> elsewhere = sample_query();
  std::thread([&] { elsewhere = take_query(1); }).join();
  EXPECT_FALSE(elsewhere) << "another thread keeps its own queries";
  ASSERT_TRUE(take_query(1));
  EXPECT_FALSE(take_query(1)) << "taken once";
  query(1, sample_query());
  begin_gate(1);
  EXPECT_FALSE(take_query(1)) << "the gate clears a stale query";
}

TEST_F(BaseAuDiagTest, RowsShowWhatWasRecorded) {
  testing::ScopedEnabled on(true);
  book_.submit(2, 10, 5'000, 60, sample_query());
  book_.submit(2, 11, 6'000, 30, std::nullopt);
  book_.output(2, 10, 5'000, 9'000, 1'234, true);
  book_.output(2, 11, 6'000, 9'500, 99, false);
  book_.output(2, 11, 6'000, 9'600, 99, false);
  ASSERT_EQ(log_->lines().size(), 3u);
  const std::string with_query = log_->lines()[0];
  EXPECT_TRUE(
      with_query.starts_with("BASE AU admission diag sid=2 fid=10 pts_us=5000 callback_us=9000 bytes=1234 "
                             "key=true submit_present=true submit_us="))
      << with_query;
  EXPECT_NE(with_query.find("expected_fps=60 query_present=true query_us=1700000000000000 budget_bps=2000000 "
                            "pixels=2073600 bucket_bytes=-250.5 plan_fps=21.5 class=\"Prior\" estimate_bytes=11664 "
                            "interval_us=46656"),
            std::string::npos)
      << with_query;
  EXPECT_NE(log_->lines()[1].find("submit_present=true"), std::string::npos);
  EXPECT_NE(log_->lines()[1].find("query_present=false query_us=\"none\""), std::string::npos) << log_->lines()[1];
  EXPECT_NE(log_->lines()[2].find("submit_present=false submit_us=\"none\" expected_fps=\"none\" query_present=false"),
            std::string::npos)
      << "the second output of one submission finds nothing: " << log_->lines()[2];
  EXPECT_EQ(book_.size(), 0u);
}

TEST_F(BaseAuDiagTest, BookKeepsTheNewest1024) {
  testing::ScopedEnabled on(true);
  for (std::uint32_t fid = 0; fid <= kBookBound; ++fid) {
    book_.submit(3, fid, fid, 60, std::nullopt);
  }
  EXPECT_EQ(book_.size(), kBookBound);
  book_.output(3, 0, 0, 1, 1, false);
  book_.output(3, 1, 1, 1, 1, false);
  ASSERT_EQ(log_->lines().size(), 2u);
  EXPECT_NE(log_->lines()[0].find("submit_present=false"), std::string::npos) << "the oldest was evicted";
  EXPECT_NE(log_->lines()[1].find("submit_present=true"), std::string::npos);
}

TEST_F(BaseAuDiagTest, AnOutputFindsOnlyItsOwnChainsSubmissions) {
  testing::ScopedEnabled on(true);
  Book other;  // another chain's
  other.submit(4, 7, 70, 60, sample_query());
  book_.output(4, 7, 70, 80, 1, false);
  ASSERT_EQ(log_->lines().size(), 1u);
  EXPECT_NE(log_->lines()[0].find("submit_present=false"), std::string::npos) << log_->lines()[0];
  EXPECT_EQ(other.size(), 1u);
}

TEST_F(BaseAuDiagTest, StageTimerQuota) {
  testing::ScopedEnabled on(true);
  std::atomic<std::uint32_t> counter{0};
  for (std::uint32_t i = 0; i < kStageTimings; ++i) {
    ASSERT_TRUE(stage_timer(counter)) << i;
  }
  EXPECT_FALSE(stage_timer(counter));
  std::atomic<std::uint32_t> other{0};
  EXPECT_TRUE(stage_timer(other)) << "each call site has its own quota";
}

}  // namespace
}  // namespace tavric_host::base_au_diag
