// A session's estimator over its hub, the allocation registry and a chain
// ladder table together, in virtual time: what the viewer's link does
// reaches the primary chain's encoder target.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/viewer_feedback/link_tick/link_estimator.h"
#include "host/viewer_feedback/link_tick/session_book.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr std::uint32_t kTop = 8'000'000;
constexpr std::uint32_t kEpoch = 1;

// What the viewer's link does with the frames the lane hands it every
// 200 ms: how much of them arrives, how far its acknowledgements and paints
// lag behind, and whether the viewer's user is active.
struct Link {
  std::uint64_t frame_bytes = 200'000;  // 8 Mbit/s offered
  std::uint64_t delivered_pct = 100;
  std::uint32_t lag_frames = 0;
  bool active = true;
};

rt::Task<void> viewer(std::shared_ptr<feedback::SessionFeedback> hub, std::shared_ptr<SessionTickBook> book,
                      std::shared_ptr<Link> link) {
  std::uint32_t fid = 0;
  std::uint64_t seq = 0;
  co_await rt::sleep(100ms);  // between the estimator's passes
  for (;;) {
    const std::uint64_t now = book->wall_now_us();
    if (link->active) hub->lane_hooks().note_activity(now);
    ++fid;
    {
      auto locked = hub->ledger_for(0, kEpoch)->lock();
      locked.ledger.record_handed_after_ingest(fid, link->frame_bytes, now, now, false);
      locked.ledger.credit_sec(now / 1'000'000, 0, link->frame_bytes * link->delivered_pct / 100);
    }
    const std::uint32_t lag = std::min(link->lag_frames, fid - 1);
    const std::uint64_t painted = now - std::uint64_t{lag} * 200'000 - 10'000;
    (void)hub->lane_reports().apply_link_fb_at(
        {.sid = 0, .epoch = kEpoch, .pts = painted, .rfid = fid - lag, .seq = ++seq}, now);
    co_await rt::sleep(200ms);
  }
}

// What the ladder reads beside the lanes: the assembly's frame interval,
// the carried handed units as encoded frames and as the sign that feedback
// is due, and the user active for 3 s after the latest activity.
TEST(LadderFlow, TheSignalCarriesTheLaddersOwnInputs) {
  constexpr std::uint64_t kNow = 50'000'000;
  struct Case {
    std::uint64_t activity_us;
    bool active;
  };
  for (const Case c : {Case{0, false}, Case{kNow, true}, Case{kNow - 3'000'000, true}, Case{kNow - 3'000'001, false},
                       Case{kNow + 1, false}}) {
    media_core::ladder::LinkSignal s;
    s.session_value = kAssemblyFrameIntervalUs;
    s.handed_units = 42;
    fill_ladder_inputs(s, c.activity_us, kNow);
    EXPECT_EQ(s.user_active, c.active) << c.activity_us;
    EXPECT_EQ(s.frame_interval_us, 100'000U);
    EXPECT_EQ(s.enc_frames_total, 42U);
    EXPECT_NE(s.feedback_expected, 0U);
  }
  media_core::ladder::LinkSignal none;
  fill_ladder_inputs(none, kNow, kNow);
  EXPECT_EQ(none.feedback_expected, 0U) << "nothing handed: no feedback is due";
}

// The primary's encoder target after a pass of the table at the session's clock.
std::uint32_t encoder_target(chain_ladder::ChainLadderTable& table, SessionTickBook& book) {
  table.tick_all(book.wall_now_us());
  return table.published_targets(0).value_or(chain_ladder::ChainTargets{}).bitrate_bps;
}

// A link that falls behind (a quarter of the media arrives, paints and
// acknowledgements 3 s late) lowers the chain's encoder target; once it
// carries everything again the target climbs back to the top, one confirmed
// probe at a time, only while the user is active: an unwatched session has
// no reason to try a higher rung. In game mode the ladder takes plain ticks,
// which climb on the lanes' acknowledgements moving instead.
TEST(LadderFlow, TheSessionsLinkMovesTheChainsEncoderTarget) {
  struct Case {
    const char* what;
    bool active_after;
    bool climbs;
    bool game = false;
  };
  for (const Case c :
       {Case{"user active", true, true}, Case{"user gone", false, false}, Case{"game mode", true, true, true}}) {
    SCOPED_TRACE(c.what);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto ports = std::make_shared<chain_ladder::testing::FakePorts>();
      auto table = chain_ladder::ChainLadderTable::make(std::make_shared<ladder_alloc::AllocRegistry>(), ports);
      table->ensure(0, kTop, 0);
      auto game = std::make_shared<game_mode::GameMode>();
      game->set(c.game);
      // The hub reads the chains' targets where the table publishes them.
      auto hub = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table), {}, nullptr, game);
      hub->publish_lane(0, kEpoch);
      auto book = std::make_shared<SessionTickBook>(hub, 30, kTop, nullptr);
      auto link = std::make_shared<Link>();
      LinkEstimator est = LinkEstimator::create(book, {}, kTop);
      auto running = rt::spawn(std::move(est.task));
      auto seen = rt::spawn(viewer(hub, book, link));

      co_await rt::sleep(15s);  // warm-up, then a healthy pass
      EXPECT_EQ(encoder_target(*table, *book), kTop);

      link->delivered_pct = 25;
      link->lag_frames = 15;
      co_await rt::sleep(30s);
      const std::uint32_t fallen = encoder_target(*table, *book);
      EXPECT_LE(fallen, 3'000'000U) << "the target follows the link down";

      link->delivered_pct = 100;
      link->lag_frames = 0;
      link->active = c.active_after;
      co_await rt::sleep(90s);
      const std::uint32_t after = encoder_target(*table, *book);
      if (c.climbs) {
        EXPECT_EQ(after, kTop) << "a link that carries again lets an active session climb back";
      } else {
        EXPECT_EQ(after, fallen);
      }
      seen.abort();
      (void)co_await std::move(seen);
      running.abort();
      (void)co_await std::move(running);
    }(c));
  }
}

// A lane in front of a capped link: each 200 ms the chain encodes one frame
// at its current target; the lane hands it when the link has room for it
// and otherwise sheds it, noting the shed in its ledger. What it hands
// arrives at once, so the undelivered age stays low however hard the cap
// binds: the shed is the only sign of overload.
struct CappedLink {
  std::uint64_t cap_bps = 0;  // 0: no cap
  std::uint64_t room_bytes = 0;
  std::uint32_t shed = 0;
  // Frames encoded under the cap, and those encoded at a target below it.
  std::uint32_t capped_frames = 0;
  std::uint32_t frames_under_cap = 0;
};

rt::Task<void> shedding_lane(std::shared_ptr<feedback::SessionFeedback> hub, std::shared_ptr<SessionTickBook> book,
                             std::shared_ptr<chain_ladder::ChainLadderTable> table, std::shared_ptr<CappedLink> link) {
  std::uint32_t fid = 0;
  std::uint64_t seq = 0;
  co_await rt::sleep(100ms);
  for (;;) {
    const std::uint64_t now = book->wall_now_us();
    hub->lane_hooks().note_activity(now);
    const std::uint64_t target = encoder_target(*table, *book);
    const std::uint64_t frame_bytes = target / 8 / 5;
    bool handed = true;
    if (link->cap_bps != 0) {
      ++link->capped_frames;
      if (target < link->cap_bps) ++link->frames_under_cap;
      // The link drains a fifth of a second's worth per frame, and holds
      // no more than one frame in hand.
      link->room_bytes = std::min(link->room_bytes + link->cap_bps / 8 / 5, std::max(frame_bytes, link->cap_bps / 8));
      handed = link->room_bytes >= frame_bytes;
      if (handed) link->room_bytes -= frame_bytes;
    }
    auto ledger = hub->ledger_for(0, kEpoch);
    if (handed) {
      ++fid;
      {
        auto locked = ledger->lock();
        locked.ledger.record_handed_after_ingest(fid, frame_bytes, now, now, false);
        locked.ledger.credit_sec(now / 1'000'000, 0, frame_bytes);
      }
      (void)hub->lane_reports().apply_link_fb_at(
          {.sid = 0, .epoch = kEpoch, .pts = now - 10'000, .rfid = fid, .seq = ++seq}, now);
    } else {
      ++link->shed;
      ledger->lock().ledger.note_congestion();
    }
    co_await rt::sleep(200ms);
  }
}

// A 2 Mbit/s cap in front of a lane that sheds what it cannot hand: the
// shedding steps the encoder target under the cap for most of the capped
// time, and lifting the cap lets it climb back to the top through trials
// that raise the encoder to the rung they try.
TEST(LadderFlow, ALaneThatShedsUnderACapStepsTheTargetDownAndTheLiftLetsItClimb) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ports = std::make_shared<chain_ladder::testing::FakePorts>();
    std::shared_ptr<chain_ladder::ChainLadderTable> table =
        chain_ladder::ChainLadderTable::make(std::make_shared<ladder_alloc::AllocRegistry>(), ports);
    table->ensure(0, kTop, 0);
    auto hub = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table));
    hub->publish_lane(0, kEpoch);
    auto book = std::make_shared<SessionTickBook>(hub, 30, kTop, nullptr);
    auto link = std::make_shared<CappedLink>();
    LinkEstimator est = LinkEstimator::create(book, {}, kTop);
    auto running = rt::spawn(std::move(est.task));
    auto lane = rt::spawn(shedding_lane(hub, book, table, link));

    co_await rt::sleep(15s);
    EXPECT_EQ(encoder_target(*table, *book), kTop);

    link->cap_bps = 2'000'000;
    co_await rt::sleep(20s);
    EXPECT_GT(link->shed, 0U) << "the cap binds";
    EXPECT_LT(encoder_target(*table, *book), 2'000'000U) << "the shedding steps the target under the cap";
    link->capped_frames = link->frames_under_cap = 0;
    co_await rt::sleep(30s);
    // Trials of the next rung still touch the cap now and then.
    EXPECT_GT(link->frames_under_cap * 2, link->capped_frames) << "and keeps it there";

    link->cap_bps = 0;
    co_await rt::sleep(120s);
    EXPECT_EQ(encoder_target(*table, *book), kTop) << "the lifted cap lets the target climb back";

    lane.abort();
    (void)co_await std::move(lane);
    running.abort();
    (void)co_await std::move(running);
  }());
}

}  // namespace
}  // namespace tavric_host::link_tick
