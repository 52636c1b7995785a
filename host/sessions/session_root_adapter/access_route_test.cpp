// A session tied to its access route: the route going off ends it as its
// transport closing would, and the route-session table holds it exactly as
// long as the root awaits its close.
#include "host/sessions/session_root_adapter/access_route.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sessions/session_root_adapter/testing/root_rig.h"
#include "host/web/local_control/routes.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::session_root_adapter {
namespace access_route_test {
namespace {

namespace ss = stream_supervisor;
using local_control::Route;

// Local controls over a scratch preferences file with both routes on.
struct Controls {
  explicit Controls(bool managed = true) {
    controls = std::make_unique<local_control::LocalControl>(local_control::LocalControlOptions{
        .path = dir.path() / "access-routes.json", .velid_requested = true, .edge_locked = false});
    if (managed) controls->initialize_routes();
  }
  test_support::ScratchDir dir{"tavric-access-route"};
  std::unique_ptr<local_control::LocalControl> controls;
};

// An attachment whose transport closes when `transport` fires (none: it never
// reports its close).
RootAttachment attachment_closing_on(const std::shared_ptr<ss::StopSignal>& transport) {
  RootAttachment a;
  if (transport) a.closed = transport->wait();
  return a;
}

TEST(OnAccessRoute, TheRouteGoingOffEndsTheSessionLikeItsTransportClosing) {
  enum class Then { nothing, route_off, lan_off, transport_closes };
  struct Case {
    std::string name;
    std::optional<Route> route;
    bool managed = true;
    bool route_on_at_start = true;
    bool transport_reports = true;
    Then then = Then::nothing;
    std::size_t tracked;  // edge sessions in the table while the close is awaited
    bool closed_at_once;
    bool closed_after;
  };
  const std::vector<Case> cases = {
      {.name = "tracked, nothing happens",
       .route = Route::edge,
       .tracked = 1,
       .closed_at_once = false,
       .closed_after = false},
      {.name = "its route goes off",
       .route = Route::edge,
       .then = Then::route_off,
       .tracked = 1,
       .closed_at_once = false,
       .closed_after = true},
      {.name = "another route goes off",
       .route = Route::edge,
       .then = Then::lan_off,
       .tracked = 1,
       .closed_at_once = false,
       .closed_after = false},
      {.name = "its transport closes",
       .route = Route::edge,
       .then = Then::transport_closes,
       .tracked = 1,
       .closed_at_once = false,
       .closed_after = true},
      {.name = "a transport that never reports, route off",
       .route = Route::edge,
       .transport_reports = false,
       .then = Then::route_off,
       .tracked = 1,
       .closed_at_once = false,
       .closed_after = true},
      {.name = "its route is off already",
       .route = Route::edge,
       .route_on_at_start = false,
       .tracked = 0,
       .closed_at_once = true,
       .closed_after = true},
      {.name = "routes not managed: never tracked",
       .route = Route::edge,
       .managed = false,
       .then = Then::route_off,
       .tracked = 0,
       .closed_at_once = false,
       .closed_after = false},
      {.name = "no route: unchanged",
       .route = std::nullopt,
       .then = Then::route_off,
       .tracked = 0,
       .closed_at_once = false,
       .closed_after = false},
      {.name = "no route, transport closes",
       .route = std::nullopt,
       .then = Then::transport_closes,
       .tracked = 0,
       .closed_at_once = false,
       .closed_after = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controls lc(c.managed);
    if (!c.route_on_at_start) ASSERT_TRUE(lc.controls->set_route(Route::edge, false, true).has_value());
    auto runtime = rt::Runtime::virtual_time();
    auto transport = c.transport_reports ? ss::StopSignal::create() : nullptr;
    RootAttachment attached = on_access_route(attachment_closing_on(transport), c.route, *lc.controls);
    auto closed = runtime.spawn(std::move(attached.closed));
    runtime.block_on(testing::settle());
    EXPECT_EQ(closed.is_finished(), c.closed_at_once);
    EXPECT_EQ(lc.controls->sessions_on(Route::edge), c.tracked);
    switch (c.then) {
      case Then::nothing: break;
      case Then::route_off: (void)lc.controls->set_route(Route::edge, false, true); break;
      case Then::lan_off: (void)lc.controls->set_route(Route::lan, false, true); break;
      case Then::transport_closes: transport->trigger(); break;
    }
    runtime.block_on(testing::settle());
    EXPECT_EQ(closed.is_finished(), c.closed_after);
    if (c.closed_after) EXPECT_EQ(lc.controls->sessions_on(Route::edge), 0U) << "the registration left with it";
  }
}

TEST(OnAccessRoute, AnAttachmentDroppedUnawaitedLeavesTheTable) {
  Controls lc;
  {
    RootAttachment attached =
        on_access_route(attachment_closing_on(ss::StopSignal::create()), Route::lan, *lc.controls);
    EXPECT_EQ(lc.controls->sessions_on(Route::lan), 1U);
  }
  EXPECT_EQ(lc.controls->sessions_on(Route::lan), 0U);
  // Dropped while awaited: the same.
  auto runtime = rt::Runtime::virtual_time();
  RootAttachment attached = on_access_route(attachment_closing_on(ss::StopSignal::create()), Route::lan, *lc.controls);
  auto closed = runtime.spawn(std::move(attached.closed));
  runtime.block_on(testing::settle());
  EXPECT_EQ(lc.controls->sessions_on(Route::lan), 1U);
  closed.abort();
  runtime.block_on(testing::settle());
  EXPECT_EQ(lc.controls->sessions_on(Route::lan), 0U);
}

// Through a real root: switching the viewer's route off ends its session as
// the carrier closing does, and the root closes the carrier once.
TEST(OnAccessRoute, ARootWhoseRouteGoesOffEndsAsItsCarrierClosing) {
  Controls lc;
  testing::RootRig rig;
  auto root = rig.start();
  (void)std::exchange(rig.attachment_tx, std::nullopt)
      ->send(on_access_route(rig.attachment(), Route::edge, *lc.controls));
  rig.runtime.block_on(testing::settle());
  EXPECT_EQ(lc.controls->sessions_on(Route::edge), 1U);
  ASSERT_TRUE(lc.controls->set_route(Route::edge, false, true).has_value());
  rig.runtime.block_on(
      [](rt::JoinHandle<void> h) -> rt::Task<void> { EXPECT_TRUE((co_await h).has_value()); }(std::move(root)));
  EXPECT_NE(rig.ending_line().find("ending=\"Carrier\""), std::string::npos) << rig.ending_line();
  EXPECT_EQ(rig.closes, 1);
  EXPECT_EQ(lc.controls->sessions_on(Route::edge), 0U);
}

}  // namespace
}  // namespace access_route_test
}  // namespace tavric_host::session_root_adapter
