#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"
#include "platform/env/env.h"

namespace tavric_host::feedback {
namespace {

using std::chrono::milliseconds;
using wt_probe_diag::ProbeKey;

constexpr std::uint64_t kSingleTrial = 7;
constexpr std::uint32_t kSingleRate = 8'000'000;  // 300,000 bytes a reservation

// A session whose primary lane may run a single-lane capacity train: probe
// capable, base only, audio off, the video permission installed and a plan.
struct TrainBook {
  TrainBook() {
    hub->probe_topology().set_wt_probe_capable(true);
    hub->probe_topology().set_wt_capacity_base_only(true);
    hub->audio_off = true;
    hub->video_permission().attach([](std::uint32_t, std::uint32_t) { return true; });
    hub->capacity_plan().set_plan(CapacityPlan{kSingleTrial, kSingleRate});
  }
  bool begin(ProbeKey key = {0, 0, 1}) {
    return hub->wt_trains().begin_wt_capacity_probe(key, kSingleTrial, kSingleRate, t0);
  }
  bool begin_plain(ProbeKey key = {0, 0, 1}) { return hub->probe_topology().begin_wt_probe(key); }

  std::shared_ptr<SessionFeedback> hub = SessionFeedback::create();
  Instant t0 = std::chrono::steady_clock::now();
};

TEST(WtCapacityTrains, ProbeIdsAreDistinctAcrossThreads) {
  const auto hub = SessionFeedback::create();
  EXPECT_EQ(hub->wt_trains().next_probe_id(), 1u);
  EXPECT_EQ(hub->wt_trains().next_probe_id(), 2u);
  std::vector<std::vector<std::uint32_t>> taken(4);
  {
    std::vector<std::jthread> threads;
    threads.reserve(taken.size());
    for (auto& ids : taken) {
      threads.emplace_back([&hub, &ids] {
        for (int i = 0; i < 500; ++i) ids.push_back(*hub->wt_trains().next_probe_id());
      });
    }
  }
  std::set<std::uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 2002u);
}

TEST(WtCapacityTrains, ReservationFollowsThePlanAndTheBudget) {
  TrainBook b;
  EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial + 1, kSingleRate, b.t0));  // another trial
  EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial, kSingleRate - 1, b.t0));  // another rate
  EXPECT_TRUE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial, kSingleRate, b.t0));
  EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial, kSingleRate, b.t0));  // one outstanding
  b.hub->probe_budget().settle_wt_capacity(1'000, b.t0);
  EXPECT_EQ(b.hub->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.reservation(); }),
            std::nullopt);
  // A new plan, two seconds on: granted again.
  b.hub->capacity_plan().set_plan(CapacityPlan{kSingleTrial + 1, kSingleRate});
  EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial + 1, kSingleRate, b.t0 + milliseconds(1'999)));
  EXPECT_TRUE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial + 1, kSingleRate, b.t0 + milliseconds(2'000)));
  // A failed train's block holds every reservation back.
  b.hub->probe_budget().settle_wt_capacity(0, b.t0 + milliseconds(2'000));
  EXPECT_FALSE(b.hub->probe_budget().wt_capacity_blocked());
  b.hub->probe_budget().block_wt_capacity({0, 0, 1}, false, 0, {3});
  EXPECT_TRUE(b.hub->probe_budget().wt_capacity_blocked());
  b.hub->capacity_plan().set_plan(CapacityPlan{kSingleTrial + 2, kSingleRate});
  EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial + 2, kSingleRate, b.t0 + milliseconds(5'000)));
}

TEST(WtCapacityTrains, BeginRefusesEveryMismatch) {
  struct Case {
    const char* name;
    void (*change)(TrainBook&);
    ProbeKey key;
  };
  const Case cases[] = {
      {"as set up", [](TrainBook&) {}, {0, 0, 1}},
      {"another stream", [](TrainBook&) {}, {1, 0, 1}},
      {"another epoch", [](TrainBook&) {}, {0, 1, 1}},
      {"no plan", [](TrainBook& b) { b.hub->capacity_plan().set_plan(std::nullopt); }, {0, 0, 1}},
      {"another plan",
       [](TrainBook& b) {
         b.hub->capacity_plan().set_plan(CapacityPlan{kSingleTrial, kSingleRate / 2});
       },
       {0, 0, 1}},
      {"not base only", [](TrainBook& b) { b.hub->probe_topology().set_wt_capacity_base_only(false); }, {0, 0, 1}},
      {"not probe capable", [](TrainBook& b) { b.hub->probe_topology().set_wt_probe_capable(false); }, {0, 0, 1}},
      {"audio not quiet", [](TrainBook& b) { b.hub->audio_off = false; }, {0, 0, 1}},
      {"a second lane",
       [](TrainBook& b) {
         b.hub->publish_lane(1, 0);
         b.hub->probe_topology().set_wt_capacity_base_only(true);
       },
       {0, 0, 1}},
      {"a probe running",
       [](TrainBook& b) {
         ASSERT_TRUE(b.begin_plain({0, 0, 1}));
       },
       {0, 0, 2}},
  };
  for (const Case& c : cases) {
    TrainBook b;
    c.change(b);
    const bool first = std::string_view(c.name) == "as set up";
    EXPECT_EQ(b.begin(c.key), first) << c.name;
    EXPECT_EQ(b.hub->capacity_plan().trial().has_value(), first) << c.name;
  }
  // Without the video permission nothing begins.
  const auto bare = SessionFeedback::create();
  bare->probe_topology().set_wt_probe_capable(true);
  bare->probe_topology().set_wt_capacity_base_only(true);
  bare->audio_off = true;
  bare->capacity_plan().set_plan(CapacityPlan{kSingleTrial, kSingleRate});
  EXPECT_FALSE(bare->wt_trains().begin_wt_capacity_probe({0, 0, 1}, kSingleTrial, kSingleRate,
                                                         std::chrono::steady_clock::now()));
}

TEST(WtCapacityTrains, UnitsAreReservedInOrderWithinTheirSizes) {
  {
    TrainBook b;
    ASSERT_TRUE(b.begin_plain());
    const ProbeKey k{0, 0, 1};
    struct Size {
      std::uint64_t framed;
      bool ok;
    };
    std::uint16_t next = 0;
    for (const Size s : {Size{18, false}, Size{16390, false}, Size{19, true}, Size{16389, true}}) {
      EXPECT_EQ(b.hub->wt_trains().reserve_wt_probe(k, next, s.framed), s.ok) << s.framed;
      if (s.ok) ++next;
    }
    EXPECT_FALSE(b.hub->wt_trains().reserve_wt_probe(k, next + 1, 100));      // out of order
    EXPECT_FALSE(b.hub->wt_trains().reserve_wt_probe({0, 0, 2}, next, 100));  // another probe
    EXPECT_FALSE(
        b.hub->wt_trains().reserve_wt_capacity_marker(k, next, 100, 101));  // a plain probe covers what it sends
    EXPECT_TRUE(b.hub->wt_trains().reserve_wt_capacity_marker(k, next, 100, 100));
    while (next < 63) EXPECT_TRUE(b.hub->wt_trains().reserve_wt_probe(k, ++next, 100));
    EXPECT_FALSE(b.hub->wt_trains().reserve_wt_probe(k, 64, 100));  // the 65th unit of a plain probe
  }
  {
    TrainBook b;
    ASSERT_TRUE(b.begin());
    const ProbeKey k{0, 0, 1};
    EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity_marker(k, 0, 100, 1'000'001));
    EXPECT_FALSE(b.hub->wt_trains().reserve_wt_capacity_marker(k, 0, 100, 99));
    EXPECT_TRUE(b.hub->wt_trains().reserve_wt_capacity_marker(k, 0, 100, 1'000'000));
    for (std::uint16_t i = 1; i < 128; ++i) ASSERT_TRUE(b.hub->wt_trains().reserve_wt_probe(k, i, 100)) << i;
    EXPECT_FALSE(b.hub->wt_trains().reserve_wt_probe(k, 128, 100));  // the 129th unit of a capacity probe
  }
}

TEST(WtCapacityTrains, AUnitSettlesOnce) {
  TrainBook b;
  ASSERT_TRUE(b.begin());
  const ProbeKey k{0, 0, 1};
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(b.hub->wt_trains().reserve_wt_probe(k, i, 100));
  EXPECT_FALSE(b.hub->wt_trains().complete_wt_capacity_probe(k, 0, b.t0 + milliseconds(2), b.t0 + milliseconds(1)));
  EXPECT_TRUE(
      b.hub->wt_trains().complete_wt_capacity_probe(k, 0, b.t0, b.t0 + milliseconds(1)));  // still pending before
  EXPECT_FALSE(b.hub->wt_trains().complete_wt_capacity_probe(k, 0, b.t0, b.t0 + milliseconds(1)));
  EXPECT_FALSE(b.hub->wt_trains().abandon_wt_probe(k, 0));
  EXPECT_TRUE(b.hub->wt_trains().abandon_wt_probe(k, 1));
  EXPECT_FALSE(b.hub->wt_trains().complete_wt_probe(k, 1, b.t0));
  EXPECT_FALSE(b.hub->wt_trains().complete_wt_probe({0, 0, 9}, 2, b.t0));
  EXPECT_FALSE(b.hub->wt_trains().complete_wt_probe(k, 3, b.t0));  // never reserved
  EXPECT_TRUE(b.hub->wt_trains().complete_wt_probe(k, 2, b.t0));
}

// A capacity train of three units, each received by the viewer except the
// ones listed, finished at `finish_at` after it began.
std::optional<media_core::ladder::ProbeWindowEvidence> run_single_train(TrainBook& b, milliseconds finish_at,
                                                                        std::vector<std::uint16_t> unreceipted = {}) {
  const ProbeKey k{0, 0, 1};
  if (!b.begin(k)) return std::nullopt;
  for (std::uint16_t i = 0; i < 3; ++i) {
    const Instant sent = b.t0 + milliseconds(100 * i);
    b.hub->wt_trains().reserve_wt_probe(k, i, 1'000);
    b.hub->wt_trains().complete_wt_capacity_probe(k, i, sent, sent + milliseconds(1));
    if (std::find(unreceipted.begin(), unreceipted.end(), i) != unreceipted.end()) continue;
    b.hub->with_wt_probe([&](auto& r) { return r.receipt(k, i, 1'000 + 100'000 * i, sent + milliseconds(20)); });
  }
  return b.hub->wt_trains().finish_wt_capacity_probe(k, 41, b.t0 + finish_at);
}

TEST(WtCapacityTrains, FinishQueuesEvidenceOnlyWithinTheDeadline) {
  struct Case {
    milliseconds at;
    bool queued;
  };
  for (const Case c : {Case{milliseconds(1'500), true}, Case{milliseconds(1'501), false}}) {
    TrainBook b;
    const auto evidence = run_single_train(b, c.at);
    EXPECT_EQ(evidence.has_value(), c.queued) << c.at.count();
    EXPECT_EQ(b.hub->capacity_outcomes().take().size(), c.queued ? 1u : 0u);
    EXPECT_FALSE(b.hub->capacity_plan().trial().has_value()) << "the deadline record is consumed either way";
    EXPECT_EQ(b.hub->with_wt_probe([](auto& r) { return r.state(); }), wt_probe_diag::ProbeReceipts::State::Idle);
    EXPECT_FALSE(b.hub->probe_budget().wt_capacity_blocked());
    if (evidence) {
      EXPECT_EQ(evidence->trial_id, kSingleTrial);
      EXPECT_EQ(evidence->target_bps, kSingleRate);
      EXPECT_EQ(evidence->probe_id, 1u);
      EXPECT_TRUE(evidence->all_receipts);
      EXPECT_EQ(evidence->completed_bytes, 2'000u);  // after the first unit
      EXPECT_EQ(evidence->send_span_us, 201'000u);
    }
  }
}

TEST(WtCapacityTrains, MissingUnitsBlockFurtherTrains) {
  TrainBook b;
  ASSERT_TRUE(run_single_train(b, milliseconds(1'000), {1}).has_value());
  EXPECT_TRUE(b.hub->probe_budget().wt_capacity_blocked());
  const auto block = b.hub->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.blocked(); });
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->missing, (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(block->acked_present);
  EXPECT_EQ(block->acked_fid, 41u);
}

TEST(WtCapacityTrains, FinishOfAnotherLaneOrTopologyQueuesNothing) {
  {
    TrainBook b;
    ASSERT_TRUE(b.begin());
    EXPECT_EQ(b.hub->wt_trains().finish_wt_capacity_probe({0, 3, 1}, std::nullopt, b.t0), std::nullopt);  // not live
    EXPECT_NE(b.hub->with_wt_probe([](auto& r) { return r.state(); }), wt_probe_diag::ProbeReceipts::State::Idle);
    b.hub->probe_topology().set_wt_capacity_base_only(false);
    EXPECT_EQ(b.hub->wt_trains().finish_wt_capacity_probe({0, 0, 1}, std::nullopt, b.t0), std::nullopt);
    EXPECT_EQ(b.hub->with_wt_probe([](auto& r) { return r.state(); }), wt_probe_diag::ProbeReceipts::State::Idle);
  }
  {
    TrainBook b;
    ASSERT_TRUE(b.begin());
    b.hub->wt_trains().clear_wt_probe({0, 0, 2});
    EXPECT_NE(b.hub->with_wt_probe([](auto& r) { return r.state(); }), wt_probe_diag::ProbeReceipts::State::Idle);
    b.hub->wt_trains().clear_wt_probe({0, 0, 1});
    EXPECT_EQ(b.hub->with_wt_probe([](auto& r) { return r.state(); }), wt_probe_diag::ProbeReceipts::State::Idle);
    EXPECT_TRUE(b.hub->capacity_outcomes().take().empty());
  }
}

// Clearing the probe lane ends the running train for that lane only: its
// flag, receipts, plan and reservation go; a lane that is not live keeps
// them, and the train's finish then queues nothing.
TEST(WtCapacityTrains, ClearingTheProbeLaneEndsItsTrain) {
  using State = wt_probe_diag::ProbeReceipts::State;
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "the live lane" : "a stale epoch");
    TrainBook b;
    ASSERT_TRUE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial, kSingleRate, b.t0));
    ASSERT_TRUE(b.begin());
    b.hub->probe_topology().clear_wt_probe_lane(0, live ? 0 : 1);
    EXPECT_EQ(b.hub->capabilities().wt_capacity_base_only(), !live);
    EXPECT_EQ(b.hub->capacity_plan().plan().has_value(), !live);
    EXPECT_EQ(
        b.hub->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.reservation(); }).has_value(),
        !live);
    EXPECT_EQ(b.hub->with_wt_probe([](auto& r) { return r.state(); }) == State::Idle, live);
    if (live) {
      EXPECT_EQ(b.hub->wt_trains().finish_wt_capacity_probe({0, 0, 1}, std::nullopt, b.t0 + milliseconds(100)),
                std::nullopt);
      EXPECT_TRUE(b.hub->capacity_outcomes().take().empty());
    }
  }
}

// Withdrawing the single-lane capability ends its running train; the plan,
// the reservation and queued outcomes go only once no other probe capability
// is left, since a frame-stream or data-channel probe may still use them.
TEST(WtCapacityTrains, WithdrawnCapabilityEndsTheTrain) {
  using State = wt_probe_diag::ProbeReceipts::State;
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "frame probes remain" : "no probe capability left");
    TrainBook b;
    if (other) b.hub->probe_topology().set_wt_frame_probe_capable(true);
    ASSERT_TRUE(b.hub->wt_trains().reserve_wt_capacity(kSingleTrial, kSingleRate, b.t0));
    ASSERT_TRUE(b.begin());
    b.hub->capacity_outcomes().queue(media_core::ladder::ProbeWindowEvidence{});
    b.hub->probe_topology().set_wt_probe_capable(false);
    EXPECT_EQ(b.hub->with_wt_probe([](auto& r) { return r.state(); }), State::Idle);
    EXPECT_EQ(b.hub->wt_trains().finish_wt_capacity_probe({0, 0, 1}, std::nullopt, b.t0), std::nullopt);
    EXPECT_EQ(b.hub->capacity_plan().plan().has_value(), other);
    EXPECT_EQ(
        b.hub->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.reservation(); }).has_value(),
        other);
    EXPECT_EQ(b.hub->capacity_outcomes().take().size(), other ? 1u : 0u);
    if (other) {
      // The last capability withdrawn takes the rest.
      b.hub->probe_topology().set_wt_frame_probe_capable(false);
      EXPECT_EQ(b.hub->capacity_plan().plan(), std::nullopt);
    }
  }
}

// The capacity lane marks base-only for its own epoch of stream 0 only.
TEST(WtCapacityTrains, BaseOnlyNeedsTheCurrentPrimaryEpoch) {
  const auto hub = SessionFeedback::create();
  EXPECT_FALSE(hub->probe_topology().set_wt_capacity_base_only(0, 1, true));
  EXPECT_FALSE(hub->probe_topology().set_wt_capacity_base_only(2, 0, true));
  EXPECT_FALSE(hub->capabilities().wt_capacity_base_only());
  EXPECT_TRUE(hub->probe_topology().set_wt_capacity_base_only(0, 0, true));
  EXPECT_TRUE(hub->capabilities().wt_capacity_base_only());
  hub->publish_lane(0, 1);
  EXPECT_FALSE(hub->probe_topology().set_wt_capacity_base_only(0, 0, true)) << "the replaced lane";
  EXPECT_FALSE(hub->capabilities().wt_capacity_base_only());
}

TEST(WtCapacityTrains, PlainProbeSummaryIsTakenOnce) {
  TrainBook b;
  EXPECT_EQ(b.hub->wt_trains().finish_wt_probe(), std::nullopt);
  ASSERT_TRUE(b.begin_plain());
  const ProbeKey k{0, 0, 1};
  ASSERT_TRUE(b.hub->wt_trains().reserve_wt_probe(k, 0, 750));
  ASSERT_TRUE(b.hub->wt_trains().reserve_wt_probe(k, 1, 750));
  ASSERT_TRUE(b.hub->wt_trains().complete_wt_probe(k, 0, b.t0));
  ASSERT_TRUE(b.hub->wt_trains().complete_wt_probe(k, 1, b.t0));
  b.hub->with_wt_probe([&](auto& r) { return r.receipt(k, 0, 10, b.t0); });
  const auto summary = b.hub->wt_trains().finish_wt_probe();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->completed_units, 2u);
  EXPECT_EQ(summary->receipted_units, 1u);
  EXPECT_EQ(summary->missing, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(b.hub->wt_trains().finish_wt_probe(), std::nullopt);
  EXPECT_FALSE(b.begin_plain({0, 0, 2})) << "one plain probe a session";
}

TEST(WtCapacityTrains, SingleLaneChecks) {
  TrainBook b;
  EXPECT_TRUE(b.hub->wt_trains().wt_single_base_only());
  EXPECT_EQ(b.hub->wt_trains().wt_single_audio_ready(b.t0), std::optional<std::uint64_t>(0));
  // Audio may play: single-lane audio keeps the lane current, but no writer
  // has been ready long enough to give an allowance.
  b.hub->audio_off = false;
  EXPECT_EQ(b.hub->wt_trains().wt_single_audio_ready(b.t0), std::nullopt);
  EXPECT_TRUE(b.hub->wt_trains().wt_single_base_only());
  {
    platform::env::Switch<bool>::ScopedOverride off(wt_probe_diag::PROBE_SWITCHES.single_audio_capacity, false);
    EXPECT_FALSE(b.hub->wt_trains().wt_single_base_only());
  }
  b.hub->audio_off = true;
  b.hub->publish_lane(2, 0);
  b.hub->probe_topology().set_wt_capacity_base_only(true);
  EXPECT_FALSE(b.hub->wt_trains().wt_single_base_only());
}

TEST(DcCapacityUnits, OnlyTheBooksOwnerKeyTouchesIt) {
  const auto hub = SessionFeedback::create();
  hub->probe_topology().set_dc_probe_capable(true);
  hub->probe_topology().set_wt_capacity_base_only(true);
  hub->audio_off = true;
  hub->capacity_plan().set_plan(CapacityPlan{kSingleTrial, kSingleRate});
  const Instant t0 = std::chrono::steady_clock::now();
  const dc_capacity::ProbeKey key{0, 0, 5};
  const dc_capacity::ProbeKey other{0, 0, 6};
  ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(key, kSingleTrial, kSingleRate, t0, false, false));
  const auto frame = dc_capacity::UnitId::media(40);
  EXPECT_FALSE(hub->capacity_units().reserve_dc_capacity_unit(other, frame, 1'000, t0, t0));
  EXPECT_TRUE(hub->capacity_units().reserve_dc_capacity_unit(key, frame, 1'000, t0, t0));
  EXPECT_FALSE(hub->capacity_units().reserve_dc_capacity_unit(key, frame, 1'000, t0, t0)) << "a unit is booked once";
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(key), 1'000u);

  EXPECT_FALSE(hub->capacity_units().wt_frame_marker_ready(other));
  EXPECT_FALSE(hub->capacity_units().wt_frame_marker_ready(key)) << "a booked unit has not completed";
  ASSERT_TRUE(hub->capacity_units().complete_dc_capacity_unit(key, frame, t0 + milliseconds(1)));
  EXPECT_TRUE(hub->capacity_units().wt_frame_marker_ready(key));

  hub->capacity_units().clear_dc_capacity_probe(other);
  EXPECT_TRUE(hub->explicit_probes().explicit_capacity_offered_bytes(key).has_value());
  hub->capacity_units().clear_dc_capacity_probe(key);
  EXPECT_FALSE(hub->explicit_probes().explicit_capacity_offered_bytes(key).has_value());
  EXPECT_FALSE(hub->capacity_units().reserve_dc_capacity_unit(key, dc_capacity::UnitId::media(41), 1'000, t0, t0));
}

}  // namespace
}  // namespace tavric_host::feedback
