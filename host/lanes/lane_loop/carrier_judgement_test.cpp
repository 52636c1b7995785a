#include "host/lanes/lane_loop/carrier_judgement.h"

#include <gtest/gtest.h>

#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Instant t0 = Instant{} + seconds(100);

TEST(CarrierJudgement, BacklogTable) {
  struct Case {
    const char* name;
    std::deque<lane_state::HandedUnit> handed;
    std::optional<Instant> last_feedback;
    std::optional<lane_queue::KeyTrack> key;
    double rate;
    std::uint64_t backlog;
    std::uint64_t key_bytes;
    std::uint64_t limit;
    bool over;
    bool stale;
  };
  const lane_queue::KeyTrack progressing{t0 + seconds(15), 7, lane_queue::KeyState::Progressing};
  const lane_queue::KeyTrack delivered{t0 + seconds(15), 7, lane_queue::KeyState::Delivered};
  const Case cases[] = {
      {"no feedback: exactly the floor is not over",
       {{1, t0 - seconds(9), 262'144}},
       std::nullopt,
       std::nullopt,
       0,
       262'144,
       0,
       262'144,
       false,
       false},
      {"no feedback: one byte more is over",
       {{1, t0 - seconds(9), 262'145}},
       std::nullopt,
       std::nullopt,
       0,
       262'145,
       0,
       262'144,
       true,
       false},
      {"the delivery rate raises the limit",
       {{1, t0, 400'000}},
       std::nullopt,
       std::nullopt,
       500'000.0,
       400'000,
       0,
       500'000,
       false,
       false},
      {"an unresolved key's bytes are left out",
       {{7, t0 - seconds(5), 900'000}, {8, t0, 1000}},
       t0,
       progressing,
       0,
       1000,
       900'000,
       262'144,
       false,
       false},
      {"a delivered key counts again", {{7, t0, 900'000}}, t0, delivered, 0, 900'000, 0, 262'144, true, false},
      {"with feedback, a unit overdue by more than a second is over",
       {{3, t0 - milliseconds(1251), 10}},
       t0,
       std::nullopt,
       0,
       10,
       0,
       262'144,
       true,
       false},
      {"with feedback, one second overdue is not over",
       {{3, t0 - milliseconds(1250), 10}},
       t0,
       std::nullopt,
       0,
       10,
       0,
       262'144,
       false,
       false},
      {"feedback older than a second is stale",
       {},
       t0 - milliseconds(1001),
       std::nullopt,
       0,
       0,
       0,
       262'144,
       false,
       true},
      {"a non-finite rate keeps the floor",
       {},
       std::nullopt,
       std::nullopt,
       std::numeric_limits<double>::infinity(),
       0,
       0,
       262'144,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BacklogJudgement j = judge_backlog(BacklogInput{&c.handed, c.last_feedback, c.key, c.rate, 0, t0});
    EXPECT_EQ(j.backlog_bytes, c.backlog);
    EXPECT_EQ(j.key_bytes, c.key_bytes);
    EXPECT_EQ(j.byte_limit, c.limit);
    EXPECT_EQ(j.carrier_over, c.over);
    EXPECT_EQ(j.fb_stale, c.stale);
  }
}

TEST(CarrierJudgement, GraceGrowsWithFeedbackAgeUpToASecond) {
  const std::deque<lane_state::HandedUnit> none;
  EXPECT_EQ(judge_backlog(BacklogInput{&none, std::nullopt, std::nullopt, 0, 0, t0}).grace, milliseconds(250));
  EXPECT_EQ(judge_backlog(BacklogInput{&none, t0 - milliseconds(400), std::nullopt, 0, 0, t0}).grace,
            milliseconds(650));
  EXPECT_EQ(judge_backlog(BacklogInput{&none, t0 - seconds(30), std::nullopt, 0, 0, t0}).grace, milliseconds(1250));
}

TEST(CarrierJudgement, DrainDeadlineTable) {
  struct Case {
    std::uint64_t backlog;
    double rate;
    Duration deadline;
  };
  const Case cases[] = {
      {3'000'000, 1'000'000.0, seconds(6)},
      {3'000'000, 0.0, seconds(2)},
      {3'000'000, 1.0, seconds(2)},
      {100, 1'000'000.0, seconds(2)},
      {UINT64_MAX, 2.0, std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365))},
  };
  for (const Case& c : cases) EXPECT_EQ(drain_deadline(c.backlog, c.rate), c.deadline) << c.backlog << " " << c.rate;
}

class BacklogCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cx_.id = {0, 1};
    cx_.gate = std::make_shared<lane_queue::testing::FakeGate>();
    cx_.ledger = ledger_;
  }

  std::shared_ptr<lane_queue::testing::FakeLedger> ledger_ = std::make_shared<lane_queue::testing::FakeLedger>();
  lane_queue::LaneCx cx_;
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST_F(BacklogCutTest, CarrierDrainIsCutOncePerEpisode) {
  lane_state::LaneState st(cx_, t0);
  st.synced = true;
  BacklogJudgement over;
  over.carrier_over = true;
  over.backlog_bytes = 300'000;
  EXPECT_FALSE(settle_backlog(st, cx_, over, t0, true));
  EXPECT_EQ(st.carrier_over_mark, t0);
  EXPECT_FALSE(settle_backlog(st, cx_, over, t0 + seconds(2), true));
  EXPECT_TRUE(settle_backlog(st, cx_, over, t0 + seconds(2) + milliseconds(1), true));
  EXPECT_TRUE(st.superseding);
  EXPECT_FALSE(st.synced);
  EXPECT_FALSE(settle_backlog(st, cx_, over, t0 + seconds(9), true));
  EXPECT_EQ(log_->count("lane backlog did not drain by its deadline — superseding with a key"), 1u);
  EXPECT_EQ(ledger_->congestion, 1u) << "the cut is an overload signal for the link tick";
  // The episode ends when the carrier is no longer over.
  BacklogJudgement fine;
  EXPECT_FALSE(settle_backlog(st, cx_, fine, t0 + seconds(10), true));
  EXPECT_FALSE(st.carrier_over_mark);
  EXPECT_EQ(st.judged_at, t0 + seconds(10));
}

TEST_F(BacklogCutTest, NoCutWhileAKeyIsInDeliveryOrFeedbackIsStale) {
  for (const bool stale : {false, true}) {
    lane_state::LaneState st(cx_, t0);
    BacklogJudgement over;
    over.carrier_over = true;
    over.fb_stale = stale;
    if (!stale) over.key_filter = 4;
    EXPECT_FALSE(settle_backlog(st, cx_, over, t0, true));
    EXPECT_FALSE(settle_backlog(st, cx_, over, t0 + seconds(60), true));
    EXPECT_FALSE(st.superseding);
  }
}

// The statistics line's rows from the book's recovery cut and SCTP queue
// sample; -1 where the book has none.
TEST_F(BacklogCutTest, LaneStatsCarryTheBooksCutAndSctpRows) {
  struct Case {
    const char* name;
    bool book;
    bool closed;
    std::optional<lane_queue::CutState> cut;
    std::optional<lane_queue::SctpQueueRow> row;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no book",
       false,
       false,
       std::nullopt,
       std::nullopt,
       {"cut_count=-1", "flight_over_cwnd=-1", "sctp_cwnd_bytes=-1", "sctp_pending_bytes=-1"}},
      {"flight over the window, queue sampled",
       true,
       false,
       lane_queue::CutState{2, 9000, 6000},
       lane_queue::SctpQueueRow{4096, 3},
       {"cut_count=2", "admission_blocked=-1", "flight_over_cwnd=1", "sctp_preflight_bytes=-1", "sctp_cwnd_bytes=6000",
        "sctp_inflight_bytes=9000", "sctp_pending_bytes=4096", "media_limit_bytes=-1", "hard_limit_bytes=-1"}},
      {"flight within the window, no queue sample",
       true,
       false,
       lane_queue::CutState{0, 6000, 6000},
       std::nullopt,
       {"cut_count=0", "flight_over_cwnd=0", "sctp_pending_bytes=-1"}},
      {"closed book",
       true,
       true,
       lane_queue::CutState{2, 9000, 6000},
       lane_queue::SctpQueueRow{4096, 3},
       {"cut_count=-1", "flight_over_cwnd=-1", "sctp_pending_bytes=-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log_->count("lane stats");
    lane_queue::LaneCx cx = cx_;
    if (c.book) {
      auto book = std::make_shared<lane_queue::testing::FakeFeedback>();
      book->closed = c.closed;
      book->cut = c.cut;
      book->sctp_row = c.row;
      cx.feedback = book;
    }
    lane_state::LaneState st(cx, t0);
    lane_queue::LaneQueue q(nullptr, 0, 1);
    maybe_log_stats(st, cx, BacklogJudgement{}, StatsFacts{&q, 0, true}, t0 + seconds(3));
    ASSERT_EQ(log_->count("lane stats"), before + 1);
    std::string line;
    for (const std::string& l : log_->lines()) {
      if (l.starts_with("lane stats")) line = l;
    }
    for (const std::string& field : c.expected)
      EXPECT_NE(line.find(" " + field), std::string::npos) << field << "\n" << line;
  }
}

}  // namespace
}  // namespace tavric_host::lane_loop
