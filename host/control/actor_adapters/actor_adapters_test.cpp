// The actor authority's ports over the host's real owners: what a viewer's
// message does reaches the session's feedback hub, the injector's queue, the
// stream registry and the screen's window list.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-control/actor_loop/actor.h"
#include "host-control/facade/clock.h"
#include "host-control/facade/synthetic.h"
#include "host/control/actor_adapters/hub_feedback.h"
#include "host/control/actor_adapters/queue_input_sink.h"
#include "host/control/actor_adapters/registry_targets.h"
#include "host/control/actor_authority.h"
#include "host/control/input_classify.h"
#include "host/feedback/session_feedback.h"
#include "host/input/decode.h"
#include "host/stream_mgr/stream_mgr.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control::actor_adapters {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
namespace cg = platform::mac::coregraphics;
using input::ClientMessage;

#define ADAPTER_ASSERT(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

ClientMessage message_of(std::string_view json) {
  auto m = input::decode_client_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  return std::move(*m);
}

// ---- the feedback hub -----------------------------------------------------------

hc::command::VerifiedAdmission adapter_viewer() {
  return hc::command::VerifiedAdmission{hc::command::ConnectionId{31},
                                        hc::ids::AuthorizationIncarnation{31},
                                        hc::ids::AuthorizationRevision{1},
                                        hc::command::PrincipalKey("alice"),
                                        hc::model::session::PermissionSet{true, true, true, true},
                                        {}};
}

TEST(HubFeedback, TheViewersPageVisibilityReachesTheSessionsHub) {
  struct Case {
    std::string name;
    std::vector<bool> reports;
    std::optional<bool> visible;  // as the hub's watchers read it
    std::uint8_t page_hidden;
  };
  const std::vector<Case> cases = {
      {"hidden", {false}, false, 1},
      {"hidden then visible again", {false, true}, true, 0},
      {"visible twice", {true, true}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = feedback::SessionFeedback::create();
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c, std::shared_ptr<feedback::SessionFeedback> hub) -> rt::Task<void> {
      using tavric_host::host_control_facade::MonotonicClock;
      using tavric_host::host_control_facade::SyntheticWorld;
      auto world = std::make_shared<SyntheticWorld>();
      auto actor_host = hc::actor_loop::spawn_host_actor(
          hc::model::host::BootFacts{std::nullopt, "Main display", 4, true},
          std::make_shared<MonotonicClock>(rt::now()), SyntheticWorld::host_ports(world));
      auto provisional = co_await actor_host.admissions().admit_with_presentation(adapter_viewer(), std::nullopt, {});
      ADAPTER_ASSERT(provisional.has_value());
      auto [revocation, admission_reply, activation] = std::move(*provisional).release();
      auto activated = co_await std::move(activation).activated();
      ADAPTER_ASSERT(activated.has_value());

      authority::ActorControl actor(
          authority::ActorControlParts{.session = activated->handle, .feedback = std::make_shared<HubFeedback>(hub)});
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      actor.bind_outbox(tx);
      for (bool on : c.reports) {
        ClientMessage m = message_of(on ? R"({"t":"vis","on":true})" : R"({"t":"vis","on":false})");
        authority::Flow f = actor.dispatch(m);
        ADAPTER_ASSERT(f.kind() == authority::Flow::Kind::wait);
        EXPECT_TRUE((co_await f.take_task()).has_value());
      }
      actor_host.lifecycle.request_shutdown();
      (void)co_await actor_host.wait();
      (void)co_await actor_host.join();
    }(c, hub));
    EXPECT_EQ(*hub->subscribe_visibility().borrow(), c.visible);
    EXPECT_EQ(hub->page_hidden(), c.page_hidden);
  }
}

TEST(HubFeedback, EpochsAndVideoPermissionComeFromTheHub) {
  auto hub = feedback::SessionFeedback::create();
  HubFeedback book(hub);
  EXPECT_EQ(book.current_epoch(2), std::nullopt) << "no lane yet";
  EXPECT_EQ(book.video_permitted(2, 5), std::nullopt) << "no hook attached";
  hub->publish_lane(2, 5);
  hub->attach_actor_video_permission([](std::uint32_t sid, std::uint32_t epoch) { return sid == 2 && epoch == 5; });
  EXPECT_EQ(book.current_epoch(2), 5U);
  EXPECT_EQ(book.current_epoch(3), std::nullopt);
  EXPECT_EQ(book.video_permitted(2, 5), true);
  EXPECT_EQ(book.video_permitted(2, 4), false);
  hub->retire_lane(2);
  EXPECT_EQ(book.current_epoch(2), std::nullopt);
}

// ---- the injector's queue and pointer targeting ------------------------------------

// One stream of the registry and, for a window stream, its window on a
// 1920x1080 display.
struct ScreenSetup {
  std::uint32_t sid = 0;
  bool window = false;
  std::uint32_t display = 1;
  cg::Rect bounds{100, 200, 800, 600};
  bool window_present = true;
  std::uint32_t confirm_gen = 2;
};

// Builds the world and answers the window's id (0 for a display stream).
std::uint64_t build_screen(const ScreenSetup& s) {
  stream_mgr::testing::reset();
  cg::testing::reset();
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}});
  std::uint64_t source = s.display;
  if (s.window) {
    source = cg::testing::add_window({.owner_pid = 42, .bounds = s.bounds});
    if (!s.window_present) cg::testing::remove_window(static_cast<cg::WindowId>(source));
  }
  stream_mgr::StreamDesc row;
  row.sid = stream_mgr::StreamId(s.sid);
  row.source = s.window ? stream_mgr::SourceSel::window(source) : stream_mgr::SourceSel::display(source);
  row.state = stream_mgr::StreamState::active();
  row.confirm_gen = s.confirm_gen;
  stream_mgr::testing::insert_row(row);
  return s.window ? source : 0;
}

std::string described(const ClientMessage& m) {
  if (const auto* r = m.get_if<ClientMessage::SetTargetRect>()) {
    return "SetTargetRect " + std::to_string(static_cast<int>(r->x)) + "," + std::to_string(static_cast<int>(r->y)) +
           " " + std::to_string(static_cast<int>(r->w)) + "x" + std::to_string(static_cast<int>(r->h));
  }
  if (const auto* d = m.get_if<ClientMessage::SetDisplay>()) return "SetDisplay " + std::to_string(d->id);
  return std::string(m.kind_name());
}

TEST(QueueInputSink, ForwardedInputReachesTheInjectorQueueAimedThroughTheRegistry) {
  struct Case {
    std::string name;
    ScreenSetup screen;
    bool routed;
    std::string json;
    EnqueueOutcome outcome;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      {"a move on the primary display aims at the display first",
       {.sid = 0},
       false,
       R"({"t":"pmove","x":5,"y":6,"w":1920,"h":1080,"sid":0})",
       EnqueueOutcome::Queued,
       {"SetDisplay 1", "PointerMove"}},
      {"a move on a window stream aims at the window's current rectangle",
       {.sid = 1, .window = true},
       false,
       R"({"t":"pmove","x":5,"y":6,"w":800,"h":600,"sid":1})",
       EnqueueOutcome::Queued,
       {"SetTargetRect 100,200 800x600", "PointerMove"}},
      {"a window that is gone cannot be aimed at: nothing is queued",
       {.sid = 1, .window = true, .window_present = false},
       false,
       R"({"t":"pmove","x":5,"y":6,"w":800,"h":600,"sid":1})",
       EnqueueOutcome::NotAnInputTarget,
       {}},
      {"a message that is not pointer input goes as it is",
       {.sid = 0},
       false,
       R"({"t":"key","c":30,"s":1})",
       EnqueueOutcome::Queued,
       {"Key"}},
      {"a routed batch is refused: the queue cannot carry its route",
       {.sid = 0},
       true,
       R"({"t":"pmove","x":5,"y":6,"w":1920,"h":1080,"sid":0})",
       EnqueueOutcome::NotAnInputTarget,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_screen(c.screen);
    auto [tx, rx] = rt::mpsc::channel<ClientMessage>(16);
    QueueInputSink sink(tx);
    RegistryTargets targets;
    LastPointerTarget last;
    EnqueueOutcome outcome = EnqueueOutcome::Disconnected;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      ForwardContext ctx{.sink = &sink, .targets = &targets, .last = &last, .routed = c.routed};
      outcome = forward_input(ctx, message_of(c.json));
      co_return;
    }());
    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> queued;
    while (auto m = rx.try_recv()) queued.push_back(described(*m));
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(sink.refused_routed(), c.routed ? 1U : 0U);
  }
  stream_mgr::testing::reset();
  cg::testing::reset();
}

TEST(QueueInputSink, AFullQueueDropsMotionAndRefusesTheRestWithoutWaiting) {
  auto [tx, rx] = rt::mpsc::channel<ClientMessage>(1);
  QueueInputSink sink(tx);
  EXPECT_EQ(sink.send(message_of(R"({"t":"key","c":30,"s":1})")), EnqueueOutcome::Queued);
  EXPECT_EQ(sink.send(message_of(R"({"t":"pmove","x":1,"y":1,"w":10,"h":10,"sid":0})")), EnqueueOutcome::Coalesced);
  EXPECT_EQ(sink.send(message_of(R"({"t":"key","c":30,"s":0})")), EnqueueOutcome::DeadlineExpired);
  EXPECT_EQ(sink.dropped_full(), 1U);
  EXPECT_EQ(sink.refused_full(), 1U);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->get_if<ClientMessage::Key>(), (ClientMessage::Key{30, 1})) << "what was queued stays";
  rx.close();
  EXPECT_EQ(sink.send(message_of(R"({"t":"key","c":30,"s":0})")), EnqueueOutcome::Disconnected);
}

TEST(RegistryTargets, StreamsComeFromTheRegistryAndWindowsFromTheWindowList) {
  const std::uint64_t window = build_screen({.sid = 3, .window = true, .confirm_gen = 7});
  RegistryTargets targets;
  const std::optional<AimStream> stream = targets.get(3);
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(stream->window);
  EXPECT_EQ(stream->source, window);
  EXPECT_EQ(stream->state, AimStream::State::active);
  EXPECT_EQ(stream->input_version, 7U);
  EXPECT_EQ(targets.input_version_of(3), 7U);
  EXPECT_EQ(targets.get(4), std::nullopt);
  const std::optional<WindowTarget> target = targets.window_target(window);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->owner_pid, 42);
  EXPECT_EQ(target->bounds, (GlobalRect{100, 200, 800, 600}));
  EXPECT_EQ(targets.window_target(window + (std::uint64_t{1} << 32)), std::nullopt) << "not truncated to 32 bits";
  stream_mgr::testing::reset();
  cg::testing::reset();
}

TEST(ScreenReach, AClickReachesOnlyAWindowWhollyOnScreenOfItsOwnApplication) {
  struct Case {
    std::string name;
    cg::Rect bounds;
    bool on_screen;
    std::int32_t asked_pid;
    bool present;
    std::optional<GlobalRect> reached;
  };
  const std::vector<Case> cases = {
      {"wholly on the display", {100, 200, 800, 600}, true, 42, true, GlobalRect{100, 200, 800, 600}},
      {"partly off the display", {1500, 200, 800, 600}, true, 42, true, std::nullopt},
      {"minimised", {100, 200, 800, 600}, false, 42, true, std::nullopt},
      {"another application's window", {100, 200, 800, 600}, true, 43, true, std::nullopt},
      {"gone", {100, 200, 800, 600}, true, 42, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t window =
        build_screen({.sid = 1, .window = true, .bounds = c.bounds, .window_present = c.present});
    if (c.present) cg::testing::set_window_on_screen(static_cast<cg::WindowId>(window), c.on_screen);
    ScreenReach reach;
    AimResolution aim{
        .resolved = {ResolvedAim::Display{1}}, .reach_pending = true, .owner_pid = c.asked_pid, .window = window};
    EXPECT_EQ(aim.make_reachable(reach), c.reached.has_value());
    if (c.reached) {
      EXPECT_EQ(aim.resolved.aim, (std::variant<ResolvedAim::Display, GlobalRect>(*c.reached)));
    }
  }
  ScreenReach reach;
  EXPECT_EQ(reach.bring_on_screen(42, std::uint64_t{1} << 32), std::nullopt);
  stream_mgr::testing::reset();
  cg::testing::reset();
}

}  // namespace
}  // namespace tavric_host::control::actor_adapters
