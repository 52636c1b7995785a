/*
 * Exercises the route controls against real preference files in scratch folders. A small fixture
 * marks the routes as managed and records a tag whenever a stop handle fires, so tests can compare
 * who was stopped with what was saved and what is still tracked. Other cases build the controls
 * directly to look at the launch settings, the unmanaged state and the authorisation cell. The
 * waiting test runs on a virtual-time runtime and yields by hand to let the spawned task reach its
 * wait.
 */
#include "host/web/local_control/routes.h"

#include <gtest/gtest.h>

#include "host/web/authz/pop_admission.h"
#include "host/web/local_control/web_gates.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::local_control {
namespace {

namespace rt = platform::runtime;

// Controls over a scratch preferences file, routes managed, with a table
// of the sessions each stop handle stopped.
struct Fixture {
  // The file has to be written before the controls are built, because they load it in their
  // constructor. With nothing saved and no lock, the launch request turns both routes on, so tests
  // can track sessions on either at once.
  explicit Fixture(bool edge_locked = false, std::optional<std::string> saved = std::nullopt) {
    if (saved) dir.write("access-routes.json", *saved);
    controls = std::make_unique<LocalControl>(
        LocalControlOptions{.path = path(), .velid_requested = !edge_locked, .edge_locked = edge_locked});
    controls->initialize_routes();
  }
  std::filesystem::path path() const { return dir.path() / "access-routes.json"; }
  std::string saved() const { return test_support::read_file(path()); }
  // The handle captures the fixture's address, so the fixture must stay where it is while sessions
  // are tracked. The tag tells the tests which session was stopped and in what order.
  std::optional<RouteSession> track(Route r, int tag) {
    return controls->track_session(r, [this, tag] { stopped.push_back(tag); });
  }

  test_support::ScratchDir dir{"tavric-routes"};
  std::unique_ptr<LocalControl> controls;
  std::vector<int> stopped;
};

// These controls are never marked as managed, which shows that the edge setting itself is worked
// out from preferences and lock alone; only the gates and tracking depend on being managed.
TEST(LocalControl, StartsFromTheLaunchConfigurationWithoutASavedFile) {
  struct Case {
    bool velid_requested;
    bool edge_locked;
    Preferences want;
    bool edge_enabled;
  } cases[] = {
      {false, false, {true, false, 5}, false},
      {true, false, {true, true, 5}, true},
      {false, true, {true, false, 5}, false},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir dir("tavric-routes");
    LocalControl lc({.path = dir.path() / "access-routes.json",
                     .velid_requested = c.velid_requested,
                     .edge_locked = c.edge_locked});
    EXPECT_EQ(lc.preferences(), c.want);
    EXPECT_EQ(lc.edge_enabled(lc.preferences()), c.edge_enabled);
  }
}

// Only the exact value "0" locks the edge route; any other value set asks
// for it on, even one that is empty or not text.
TEST(LocalControl, TheLaunchSwitchLocksTheEdgeOnlyOnZero) {
  struct Case {
    std::optional<std::string_view> velid;
    bool edge_locked;
    bool velid_requested;
  } cases[] = {
      {std::nullopt, false, false}, {"0", true, false},  {"1", false, true},    {"", false, true},
      {"00", false, true},          {" 0", false, true}, {"\xff", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velid ? std::string(*c.velid) : "unset");
    test_support::ScratchDir dir("tavric-routes");
    // Saving the edge as on separates the lock from the default: only the lock can make it read as
    // off here, whatever the launch asked for.
    dir.write("access-routes.json", R"({"lan":true,"edge":true})");
    const LocalControlOptions o = launch_options(c.velid, dir.path() / "access-routes.json");
    EXPECT_EQ(o.edge_locked, c.edge_locked);
    EXPECT_EQ(o.velid_requested, c.velid_requested);
    EXPECT_EQ(o.path, dir.path() / "access-routes.json");
    LocalControl lc(o);
    EXPECT_EQ(lc.edge_enabled(lc.preferences()), !c.edge_locked) << "a saved edge route on stays off when locked";
  }
}

TEST(LocalControl, SwitchingARouteOffAsksFirstThenStopsItsSessionsOnly) {
  Fixture f;
  auto e1 = f.track(Route::edge, 1);
  auto e2 = f.track(Route::edge, 2);
  auto l3 = f.track(Route::lan, 3);
  ASSERT_TRUE(e1 && e2 && l3);
  // The defaults were only in memory until now. This save creates the file, so the comparison
  // after the unconfirmed request has real text to compare.
  ASSERT_TRUE(f.controls->save_preferences({true, true, 5}).has_value());
  const std::string before = f.saved();

  auto ask = f.controls->set_route(Route::edge, false, false);
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(route_change_json(*ask), R"({"status":"confirm_required","sessions":2})");
  EXPECT_EQ(f.saved(), before);
  EXPECT_TRUE(f.stopped.empty());

  auto done = f.controls->set_route(Route::edge, false, true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(route_change_json(*done), R"({"status":"applied","disconnected":2})");
  // The table is walked by growing identifier, so sessions are stopped in the order they were
  // admitted. Tag 3 is absent because it is on the LAN.
  EXPECT_EQ(f.stopped, (std::vector<int>{1, 2}));
  EXPECT_EQ(f.saved(), R"({"lan":true,"edge":false,"passkey_minutes":5})");
  EXPECT_EQ(f.controls->sessions_on(Route::edge), 0U);
  EXPECT_EQ(f.controls->sessions_on(Route::lan), 1U);
  // The stopped sessions' holders end later; that touches nobody else.
  e1.reset();
  e2.reset();
  EXPECT_EQ(f.controls->sessions_on(Route::lan), 1U);

  // Switching on disconnects nobody and needs no confirmation, so the count is 0 even with
  // confirmed left false.
  auto on = f.controls->set_route(Route::edge, true, false);
  EXPECT_EQ(route_change_json(*on), R"({"status":"applied","disconnected":0})");
}

TEST(LocalControl, ASaveThatFailsChangesNothing) {
  Fixture f;
  auto l = f.track(Route::lan, 1);
  // A folder where the file should be: the move over it fails.
  std::filesystem::create_directory(f.path());
  // The entry inside keeps the folder from being empty, so it cannot be replaced as an empty one
  // might be.
  std::filesystem::create_directory(f.path() / "x");
  const Preferences before = f.controls->preferences();
  // Confirmed is true so that the request gets past the session check and reaches the save. The
  // failure there must leave the published value, the session and its handle untouched.
  EXPECT_FALSE(f.controls->set_route(Route::lan, false, true).has_value());
  EXPECT_FALSE(f.controls->set_passkey_minutes(9).has_value());
  EXPECT_EQ(f.controls->preferences(), before);
  EXPECT_TRUE(f.stopped.empty());
  EXPECT_EQ(f.controls->sessions_on(Route::lan), 1U);
}

TEST(LocalControl, ALockedEdgeCannotBeSwitchedOnNorAdmitSessions) {
  Fixture f(/*edge_locked=*/true, R"({"lan":true,"edge":true})");
  EXPECT_FALSE(f.controls->edge_enabled(f.controls->preferences()));
  EXPECT_FALSE(f.controls->edge_ingress_open());
  auto r = f.controls->set_route(Route::edge, true, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "From-anywhere access was disabled by this host's launch configuration.");
  // The saved file says the edge is on, so admission must apply the lock and not just the saved
  // flag. The refused session's handle fires at once, which records tag 7.
  EXPECT_FALSE(f.track(Route::edge, 7).has_value());
  EXPECT_EQ(f.stopped, (std::vector<int>{7}));
}

TEST(LocalControl, TrackingFollowsTheRoutesOnlyOnceTheyAreManaged) {
  test_support::ScratchDir dir("tavric-routes");
  dir.write("access-routes.json", R"({"lan":false,"edge":false})");
  LocalControl lc({.path = dir.path() / "access-routes.json"});
  int stops = 0;
  // Counts calls across the whole test: none while unmanaged or without a route, then one for each
  // refused route, making 2. The session admitted later adds none.
  auto count = [&stops] { ++stops; };
  // Unmanaged: nothing tracked, nothing stopped, the gates let everything through.
  EXPECT_FALSE(lc.track_session(Route::edge, count).has_value());
  EXPECT_TRUE(lc.lan_open());
  EXPECT_TRUE(lc.edge_ingress_open());
  EXPECT_EQ(stops, 0);
  lc.initialize_routes();
  EXPECT_FALSE(lc.track_session(std::nullopt, count).has_value());
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(lc.track_session(Route::lan, count).has_value());
  EXPECT_FALSE(lc.track_session(Route::edge, count).has_value());
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(lc.lan_open());
  EXPECT_FALSE(lc.edge_ingress_open());
  // Reopening the LAN shows that a refusal is not remembered: the next session is judged by the
  // preferences at that moment.
  ASSERT_TRUE(lc.set_route(Route::lan, true, false).has_value());
  auto held = lc.track_session(Route::lan, count);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(lc.sessions_on(Route::lan), 1U);
  // Dropping the handle only forgets the session, so the tracked count falls to 0 while the stop
  // count stays at 2.
  held.reset();
  EXPECT_EQ(lc.sessions_on(Route::lan), 0U);
  EXPECT_EQ(stops, 2);
}

// The stop handle destroys the very handle that tracks its session, and that destructor takes the
// table lock. The mutex is not recursive, so calling the stop handle with the lock still held
// would hang here.
TEST(LocalControl, AStopHandleThatEndsItsSessionAtOnceDoesNotDeadlock) {
  Fixture f;
  std::optional<RouteSession> held;
  // The handle refers to an outer variable because the tracked session does not exist until this
  // call returns; it is moved in just below.
  auto tracked = f.controls->track_session(Route::lan, [&held] { held.reset(); });
  ASSERT_TRUE(tracked.has_value());
  held.emplace(std::move(*tracked));
  // Destroys the moved-from handle, which no longer has a table, so the session stays tracked for
  // the switch-off that follows.
  tracked.reset();
  ASSERT_TRUE(f.controls->set_route(Route::lan, false, true).has_value());
  EXPECT_FALSE(held.has_value());
}

TEST(LocalControl, WebGatesReadThePreferencesOnEveryRequest) {
  Fixture f(false, R"({"lan":false,"edge":true})");
  // The view is made once, before the changes, and both answers flip later without making it
  // again. A view that copied the preferences would fail the last two checks.
  auto view = web_access_routes(*f.controls);
  EXPECT_FALSE(view->lan());
  EXPECT_TRUE(view->edge_ingress_open());
  ASSERT_TRUE(f.controls->set_route(Route::lan, true, false).has_value());
  // Applied without confirmation because no session is tracked on the edge.
  ASSERT_TRUE(f.controls->set_route(Route::edge, false, false).has_value());
  EXPECT_TRUE(view->lan());
  EXPECT_FALSE(view->edge_ingress_open());
}

TEST(LocalControl, WaitForEdgeCompletesWhenTheWantedStateIsPublished) {
  Fixture f(false, R"({"lan":true,"edge":false})");
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](LocalControl& lc) -> rt::Task<void> {
    co_await lc.wait_for_edge(false);  // already off: at once
    auto waiting = rt::spawn(lc.wait_for_edge(true));
    // A spawned task needs a turn to run, so this yield lets it check the current value and start
    // waiting. Without it, the "not finished" check would pass without proving anything.
    co_await rt::yield_now();
    EXPECT_FALSE(waiting.is_finished());
    // Publishing new minutes wakes the waiter with the edge still off. It has to check again and
    // go on waiting, not complete on the first change it sees.
    EXPECT_TRUE(lc.set_passkey_minutes(7).has_value());  // a change, not the wanted one
    co_await rt::yield_now();
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_TRUE(lc.set_route(Route::edge, true, false).has_value());
    EXPECT_TRUE((co_await waiting).has_value());
    // The 7 minutes set earlier survive the route change, since each change builds on the
    // published value.
    EXPECT_EQ(lc.preferences(), (Preferences{true, true, 7}));
  }(*f.controls));
}

}  // namespace
}  // namespace tavric_host::local_control

namespace tavric_host::local_control {
namespace {

TEST(LocalControl, TheFirstAuthorisationCellRegisteredStays) {
  // Empty options mean no path, so nothing is read from disk; the cell needs no saved preferences.
  LocalControl lc({});
  EXPECT_EQ(lc.authz_cell(), nullptr);
  auto first = std::make_shared<authz::AuthzCell>();
  auto second = std::make_shared<authz::AuthzCell>();
  EXPECT_FALSE(lc.actor_authz(nullptr));  // nothing to register
  EXPECT_TRUE(lc.actor_authz(first));
  EXPECT_FALSE(lc.actor_authz(second));
  EXPECT_EQ(lc.authz_cell(), first);

  // The cell itself: the first state put in stays.
  auto state = authz::AuthzState::create();
  // Registering a cell does not fill it: it holds nothing until a state is put in. The last check
  // goes through the controls and gets that state, so both share one cell.
  EXPECT_EQ(first->get(), nullptr);
  EXPECT_TRUE(first->set(state));
  EXPECT_FALSE(first->set(authz::AuthzState::create()));
  EXPECT_EQ(lc.authz_cell()->get(), state);
}

}  // namespace
}  // namespace tavric_host::local_control
