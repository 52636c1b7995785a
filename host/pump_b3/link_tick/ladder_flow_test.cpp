// A session's estimator over its hub, the allocation registry and a chain
// ladder table together, in virtual time: what the viewer's link does
// reaches the primary chain's encoder target.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "host/chain_ladder/table.h"
#include "host/chain_ladder/testing/fake_ports.h"
#include "host/ladder_alloc/registry.h"
#include "host/pump_b3/link_tick/link_estimator.h"
#include "host/pump_b3/link_tick/session_book.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::pump_b3::link_tick {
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
    if (link->active) hub->note_activity(now);
    ++fid;
    {
      auto locked = hub->ledger_for(0, kEpoch)->lock();
      locked.ledger.record_handed_after_ingest(fid, link->frame_bytes, now, now, false);
      locked.ledger.credit_sec(now / 1'000'000, 0, link->frame_bytes * link->delivered_pct / 100);
    }
    const std::uint32_t lag = std::min(link->lag_frames, fid - 1);
    const std::uint64_t painted = now - std::uint64_t{lag} * 200'000 - 10'000;
    (void)hub->apply_link_fb_at({.sid = 0, .epoch = kEpoch, .pts = painted, .rfid = fid - lag, .seq = ++seq}, now);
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
// no reason to try a higher rung.
TEST(LadderFlow, TheSessionsLinkMovesTheChainsEncoderTarget) {
  struct Case {
    const char* what;
    bool active_after;
    bool climbs;
  };
  for (const Case c : {Case{"user active", true, true}, Case{"user gone", false, false}}) {
    SCOPED_TRACE(c.what);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto ports = std::make_shared<chain_ladder::testing::FakePorts>();
      auto table = chain_ladder::ChainLadderTable::make(ladder_alloc::AllocRegistry::global(), ports);
      table->ensure(0, kTop, 0);
      // The hub reads the chains' targets where the table publishes them.
      auto hub = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table));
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

}  // namespace
}  // namespace tavric_host::pump_b3::link_tick
