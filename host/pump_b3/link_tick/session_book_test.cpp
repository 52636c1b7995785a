#include "host/pump_b3/link_tick/session_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/ladder_alloc/registry.h"
#include "host/ladder_alloc/session_allocator.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::pump_b3::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The session's rows in the allocation registry: (sid, epoch, bps) per lane.
struct Row {
  std::uint32_t sid;
  std::uint32_t epoch;
  bool operator==(const Row&) const = default;
};

std::optional<std::vector<Row>> published_lanes(const feedback::SessionFeedback& hub, SessionTickBook& book,
                                                std::uint32_t* bps = nullptr) {
  for (const auto& row : ladder_alloc::AllocRegistry::global().snapshot(book.wall_now_us())) {
    if (row.id != hub.allocator()->id()) continue;
    std::vector<Row> lanes;
    for (const auto& a : row.allocations) {
      lanes.push_back({a.sid, a.epoch});
      if (bps != nullptr && a.sid == 0) *bps = a.bps;
    }
    return lanes;
  }
  return std::nullopt;
}

// A session's estimator over its real hub: its passes publish the lanes the
// hub holds into the registry the chain ladders read, a lane set change is
// published at once on a kick, and a viewer that has not reported yet keeps
// the session alive.
TEST(SessionTickBook, TheEstimatorPublishesTheHubsLanesAndFollowsALaneSetChange) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, 1);
    auto book = std::make_shared<SessionTickBook>(hub, 30, 8'000'000, nullptr);
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));

    co_await rt::sleep(11s);  // two warm-up passes
    std::uint32_t bps = 0;
    EXPECT_EQ(published_lanes(*hub, *book, &bps), (std::vector<Row>{{0, 1}}));
    EXPECT_GT(bps, 0U);
    EXPECT_LE(bps, 8'000'000U);

    // A second lane is published on the kick, before the next pass.
    hub->publish_lane(2, 4);
    est.kick->notify_one();
    co_await rt::sleep(10ms);
    EXPECT_EQ(published_lanes(*hub, *book), (std::vector<Row>{{0, 1}, {2, 4}}));

    // Minutes without a report reap nothing: no evidence is not a stall.
    co_await rt::sleep(120s);
    EXPECT_FALSE(est.reaped->load());
    EXPECT_FALSE(running.is_finished());
    running.abort();
    (void)co_await std::move(running);
  }());
}

// The hub's answers the estimator reads, against what the hub holds.
TEST(SessionTickBook, ReadsVisibilityLanesAndLinkFeedbackFromTheHub) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    SessionTickBook book(hub, 30, 8'000'000, nullptr);
    const std::uint64_t t0 = book.wall_now_us();
    co_await rt::sleep(3s);
    EXPECT_EQ(book.wall_now_us() - t0, 3'000'000U);  // the runtime's clock

    EXPECT_FALSE(book.hidden());
    hub->note_visibility(false);
    EXPECT_TRUE(book.hidden());

    // Without a report there is no evidence; with one, its age and frame id.
    hub->publish_lane(0, 1);
    EXPECT_EQ(book.live_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}}));
    PassEstimate none = book.assemble(book.wall_now_us(), false);
    EXPECT_EQ(none.evidence_us, std::nullopt);
    EXPECT_EQ(none.ack_age_ms, 0U);
    const std::uint64_t at = book.wall_now_us();
    EXPECT_TRUE(hub->apply_link_fb_at({.sid = 0, .epoch = 1, .pts = 5, .rfid = 17, .seq = 1}, at).has_value());
    PassEstimate est = book.assemble(at + 2'500'000, false);
    EXPECT_EQ(est.evidence_us, at);
    EXPECT_EQ(est.ack_age_ms, 2'500U);
    EXPECT_EQ(est.rfid, 17U);
    EXPECT_EQ(est.painted_age_us, 0U);

    // The answers that stand for no evidence.
    // Key-size estimates come from the host's table, for their generation only.
    key_budget::note_key_size_estimate(61, {90'000, 3, 1});
    EXPECT_EQ(book.key_size_estimate(61, 3), (key_budget::KeySizeEstimate{90'000, 3, 1}));
    EXPECT_EQ(book.key_size_estimate(61, 4), std::nullopt);
    EXPECT_EQ(book.key_size_estimate(62, 3), std::nullopt);
    EXPECT_TRUE(book.take_recovery_requests().empty());
    EXPECT_FALSE(book.capacity_topology_active({}, false, false));
    EXPECT_FALSE(book.tier_input({0, 5}, 3'000'000, false, at).av1_available);
  }());
}

}  // namespace
}  // namespace tavric_host::pump_b3::link_tick
