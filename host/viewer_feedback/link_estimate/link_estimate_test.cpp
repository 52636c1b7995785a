#include "host/viewer_feedback/link_estimate/link_estimate.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavric_host::link_estimate {
namespace {

constexpr std::uint64_t kEstT0 = 50'000'000;  // second 50

// A session with stream 0 and stream 2, and a permission hook the test
// steers: the lanes in `hidden` are not sent.
struct Session {
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create();
  std::shared_ptr<std::set<std::uint32_t>> hidden = std::make_shared<std::set<std::uint32_t>>();
  Session() {
    hub->publish_lane(2, 1);
    hub->video_permission().attach([h = hidden](std::uint32_t sid, std::uint32_t) { return !h->contains(sid); });
  }
  void hand(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid, std::uint64_t bytes, std::uint64_t at) const {
    hub->ledger_for(sid, epoch)->lock().ledger.record_handed_after_ingest(fid, bytes, at - 5'000, at, false);
  }
};

TEST(LinkEstimateSeries, VisibleLanesAndThePrimaryStream) {
  Session s;
  s.hand(0, 0, 1, 1'000, kEstT0);
  s.hand(2, 1, 1, 500, kEstT0);
  s.hand(0, 0, 2, 1'000, kEstT0 + 1'000'000);
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 0, .rfid = 2, .dfid = 1, .dcount = 4, .dgen = 1},
                                                     kEstT0 + 1'100'000));
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 0, .rfid = 2, .dfid = 2, .dcount = 6, .dgen = 1},
                                                     kEstT0 + 1'200'000));
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 2, .rfid = 1}, kEstT0 + 1'300'000));

  using Rates = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(rate_seconds(*s.hub, 50, 52), (Rates{{1'500, 0}, {1'000, 2'500}}));
  EXPECT_EQ(frame_seconds(*s.hub, 51, 52), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{2, 105'000}}));
  EXPECT_EQ(decoded_frame_seconds(*s.hub, 51, 52),
            (std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>{std::pair{2u, 205'000ull}}));
  EXPECT_TRUE(rate_seconds(*s.hub, 52, 50).empty());
  EXPECT_TRUE(frame_seconds(*s.hub, 52, 50).empty());
  EXPECT_TRUE(decoded_frame_seconds(*s.hub, 52, 50).empty());

  // Hidden lanes add nothing; with stream 0 hidden no lane decides decodes.
  s.hidden->insert(2);
  EXPECT_EQ(rate_seconds(*s.hub, 50, 52), (Rates{{1'000, 0}, {1'000, 2'000}}));
  s.hidden->insert(0);
  EXPECT_EQ(rate_seconds(*s.hub, 50, 52), (Rates{{0, 0}, {0, 0}}));
  EXPECT_EQ(frame_seconds(*s.hub, 51, 52), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 0}}));
  EXPECT_EQ(decoded_frame_seconds(*s.hub, 51, 53),
            (std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>{std::nullopt, std::nullopt}));
}

TEST(LinkEstimateSession, CarryAndHiddenLanes) {
  Session s;
  FrameCarry carry;
  const SessionInput input{7, 9, {true, false, true}};
  s.hand(0, 0, 1, 1'000, kEstT0);
  s.hand(0, 0, 2, 1'000, kEstT0);
  s.hand(2, 1, 1, 500, kEstT0);
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 0, .pts = kEstT0 - 40'000, .rfid = 1}, kEstT0 + 100'000));
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 2, .pts = kEstT0 - 30'000, .rfid = 1}, kEstT0 + 200'000));

  auto [signal, freshest] = assemble_session(*s.hub, carry, input, kEstT0 + 300'000, true);
  EXPECT_EQ(signal.handed_units, 3u);
  EXPECT_EQ(signal.undelivered_bytes, 1'000u);        // stream 0's second frame
  EXPECT_EQ(signal.feedback_age_us, 340'000u);        // the primary stream's
  EXPECT_EQ(signal.received_age_us, 100'000u);        // the freshest lane's
  EXPECT_EQ(freshest.received_us, kEstT0 + 200'000);  // stream 2 reported last
  EXPECT_EQ(signal.session_value, 7u);
  EXPECT_EQ(signal.session_value2, 9u);
  EXPECT_TRUE(signal.session_flags[0] && !signal.session_flags[1] && signal.session_flags[2]);

  // A hidden primary: its handed units still count, its feedback no longer
  // does, and what the viewer's feedback drives in its ledger is reset.
  s.hidden->insert(0);
  s.hub->ledger_for(0, 0)->lock().ledger.feedback().counter = 5;
  s.hand(0, 0, 3, 1'000, kEstT0 + 400'000);
  std::tie(signal, freshest) = assemble_session(*s.hub, carry, input, kEstT0 + 500'000, false);
  EXPECT_EQ(signal.handed_units, 4u);
  EXPECT_EQ(signal.feedback_age_us, 0u);
  EXPECT_EQ(signal.received_age_us, 300'000u);
  EXPECT_EQ(freshest.received_us, kEstT0 + 200'000);
  EXPECT_EQ(s.hub->ledger_for(0, 0)->lock().ledger.feedback().counter, 0u);
  EXPECT_EQ(s.hub->ledger_for(0, 0)->lock().ledger.feedback().signed_value, -1);

  // A new ledger under another key counts from its own count; the old key leaves the carry.
  s.hub->publish_lane(2, 2);
  s.hand(2, 2, 1, 500, kEstT0 + 600'000);
  std::tie(signal, freshest) = assemble_session(*s.hub, carry, input, kEstT0 + 700'000, false);
  EXPECT_EQ(signal.handed_units, 5u);
  EXPECT_EQ(carry.seen, (std::map<LaneKey, std::uint64_t>{{{0, 0}, 3}, {{2, 2}, 1}}));
  EXPECT_EQ((LaneKey{2, 2}).diagnostic(), "LaneKey { sid: 2, epoch: 2 }");

  // No lanes at all.
  auto empty = feedback::SessionFeedback::create();
  empty->enter_supervised();
  FrameCarry none;
  std::tie(signal, freshest) = assemble_session(*empty, none, input, kEstT0, false);
  EXPECT_EQ(signal.received_age_us, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(signal.handed_units, 0u);
  EXPECT_EQ(signal.session_value2, 9u);
}

// What the ladder reads of the session signal: the summed delivery rate,
// the oldest undelivered unit's age and how far delivery lags, each taken
// over the lanes as the lane fields are.
TEST(LinkEstimateSession, TheLadderReadsTheLanesDeliveryRateAndAges) {
  Session s;
  s.hand(0, 0, 1, 10'000, kEstT0);
  s.hand(0, 0, 2, 10'000, kEstT0 + 100'000);
  s.hand(2, 1, 1, 6'000, kEstT0);
  // Stream 0 delivers 10,000 bytes in 0.5 s, stream 2 6,000 in 0.25 s.
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 0, .rfid = 1}, kEstT0 + 500'000));
  ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = 2, .rfid = 1}, kEstT0 + 250'000));

  FrameCarry carry;
  const auto [signal, freshest] = assemble_session(*s.hub, carry, {}, kEstT0 + 1'500'000, false);
  EXPECT_EQ(signal.delivery_rate_bps, 44'000u);
  EXPECT_EQ(signal.delivery_bytes_per_s, 44'000u);
  // Stream 0's second frame has waited 1.4 s; a report 1 s old allows 1.25 s.
  EXPECT_EQ(signal.queue_age_ms, 1'400u);
  EXPECT_EQ(signal.undelivered_ms, 1'400u);
  EXPECT_EQ(signal.excess_queue_ms, 150u);
  EXPECT_EQ(signal.backlog_ms, 150u);

  // A lane whose feedback went stale delivers nothing the ladder may count.
  const auto [later, _] = assemble_session(*s.hub, carry, {}, kEstT0 + 5'300'000, false);
  EXPECT_EQ(later.delivery_bytes_per_s, 20'000u);
}

// The lanes' sheds reach the ladder as congestion signals: summed over the
// lanes, kept by passes that do not commit, cleared by one that does.
TEST(LinkEstimateSession, TheLanesShedsAreTheLaddersCongestionSignals) {
  Session s;
  s.hand(0, 0, 1, 10'000, kEstT0);
  s.hand(2, 1, 1, 6'000, kEstT0);
  FrameCarry carry;
  EXPECT_EQ(assemble_session(*s.hub, carry, {}, kEstT0 + 100'000, true).first.congestion_signals, 0u);

  s.hub->ledger_for(0, 0)->lock().ledger.note_congestion();
  s.hub->ledger_for(0, 0)->lock().ledger.note_congestion();
  s.hub->ledger_for(2, 1)->lock().ledger.note_congestion();
  EXPECT_EQ(assemble_session(*s.hub, carry, {}, kEstT0 + 200'000, false).first.congestion_signals, 3u);
  EXPECT_EQ(assemble_session(*s.hub, carry, {}, kEstT0 + 300'000, true).first.congestion_signals, 3u);
  EXPECT_EQ(assemble_session(*s.hub, carry, {}, kEstT0 + 400'000, true).first.congestion_signals, 0u)
      << "the committed pass consumed them";
}

// The lanes' acknowledgements moving reach the ladder as `ack_advanced`,
// which a plain tick (game mode) needs to count a healthy tick: set in the
// pass after a lane's acknowledged bytes grew, clear in the next one
// without a new acknowledgement, and set again once one comes. Without it
// a session cut under a cap in game mode never climbs after the lift.
TEST(LinkEstimateSession, TheLanesAcknowledgementsMovingAreTheLaddersAckAdvanced) {
  Session s;
  s.hand(0, 0, 1, 10'000, kEstT0);
  s.hand(0, 0, 2, 10'000, kEstT0 + 100'000);
  s.hand(2, 1, 1, 6'000, kEstT0);
  FrameCarry carry;
  EXPECT_FALSE(assemble_session(*s.hub, carry, {}, kEstT0 + 150'000, true).first.ack_advanced)
      << "nothing acknowledged yet";

  struct Step {
    const char* what;
    std::uint32_t sid;
    std::uint32_t rfid;  // 0: no new report
    bool advanced;
  };
  const Step steps[] = {
      {"stream 0 acknowledges its first frame", 0, 1, true},
      {"no new acknowledgement", 0, 0, false},
      {"stream 2 alone acknowledges", 2, 1, true},
      {"a repeated report of the same frame", 2, 1, false},
      {"stream 0 acknowledges its second frame", 0, 2, true},
  };
  std::uint64_t now = kEstT0 + 200'000;
  for (const Step& step : steps) {
    if (step.rfid != 0) {
      ASSERT_TRUE(s.hub->lane_reports().apply_link_fb_at({.sid = step.sid, .rfid = step.rfid}, now)) << step.what;
    }
    now += 100'000;
    const auto [signal, _] = assemble_session(*s.hub, carry, {}, now, true);
    EXPECT_EQ(signal.ack_advanced, step.advanced) << step.what;
    EXPECT_EQ(signal.ack_advanced, signal.progress) << step.what;
  }
}

TEST(LinkEstimateAccounting, IncarnationsAndMembership) {
  Session s;
  s.hand(0, 0, 1, 1'000, kEstT0);
  AccountingObserver observer;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool changed;
    std::vector<std::uint64_t> incarnations;
  };
  const std::vector<Step> steps = {
      {"first observation", [] {}, false, {1, 2}},
      {"the same lanes", [] {}, false, {1, 2}},
      {"a lane hidden", [&] { s.hidden->insert(2); }, true, {1, 2}},
      {"a new ledger under the same key",
       [&] {
         s.hub->retire_lane(2);
         s.hub->publish_lane(2, 1);
       },
       true,
       {1, 3}},
  };
  for (const Step& step : steps) {
    step.change();
    const AccountingObservation seen = observer.observe(*s.hub, 50, 51);
    EXPECT_EQ(seen.endpoint_members_changed, step.changed) << step.what;
    EXPECT_EQ(seen.membership_continuity, step.changed ? "discontinuous" : "unknown_between_observations") << step.what;
    std::vector<std::uint64_t> incarnations;
    incarnations.reserve(seen.lanes.size());
    for (const LaneAccounting& lane : seen.lanes) incarnations.push_back(lane.ledger_incarnation);
    EXPECT_EQ(incarnations, step.incarnations) << step.what;
  }
  const AccountingObservation seen = observer.observe(*s.hub, 50, 51);
  ASSERT_EQ(seen.lanes.size(), 2u);
  EXPECT_TRUE(seen.lanes[0].complete);
  EXPECT_EQ(seen.lanes[0].seconds[0].offered_bytes, 1'000u);
  EXPECT_FALSE(seen.lanes[1].complete);  // a ledger with no events has no start second
  EXPECT_EQ(seen.previous_members.size(), 2u);
  const AccountingObservation backwards = observer.observe(*s.hub, 51, 50);
  EXPECT_TRUE(backwards.lanes[0].seconds.empty());
  EXPECT_FALSE(backwards.lanes[0].complete);
}

// What the selector reads of the viewer's seconds: decoded frames summed over
// the seconds it reported (none without one), and the presentation age as the
// larger latency median (the element at half the sorted length).
TEST(LinkEstimateSeries, ViewerFramesOfAWindow) {
  using Received = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  using Decoded = std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>;
  struct Case {
    const char* what;
    Received received;
    Decoded decoded;
    ViewerFrames want;
  };
  const auto d = [](std::uint32_t frames, std::uint64_t latency_us) {
    return std::optional<std::pair<std::uint32_t, std::uint64_t>>{std::pair{frames, latency_us}};
  };
  const Case cases[] = {
      {"an empty window", {}, {}, {std::nullopt, 0}},
      {"nothing decoded reported", {{10, 30'000}, {10, 50'000}}, {std::nullopt, std::nullopt}, {std::nullopt, 50}},
      {"decoded seconds sum, silent ones skipped",
       {{10, 30'000}, {10, 40'000}, {10, 90'000}},
       {d(4, 20'000), std::nullopt, d(6, 700'000)},
       {10, 700}},
      {"the received median is the larger", {{1, 900'000}, {1, 800'000}, {1, 1'000}}, {d(2, 5'000)}, {2, 800}},
      {"frame counts at their maxima saturate", {}, {d(0xFFFF'FFFF, 0), d(0xFFFF'FFFF, 0)}, {0xFFFF'FFFF, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewer_frames(c.received, c.decoded), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::link_estimate
