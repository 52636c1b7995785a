// The actor authority's ports over the host's real owners: what a viewer's
// message does reaches the session's feedback hub, the injector's queue, the
// stream registry and the screen's window list.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-control/handles/testing/ingress_fixture.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/actor_adapters/handle_catalog.h"
#include "host/viewer_control/control/actor_adapters/hub_feedback.h"
#include "host/viewer_control/control/actor_adapters/queue_input_sink.h"
#include "host/viewer_control/control/actor_adapters/registry_targets.h"
#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/control/testing/actor_session.h"
#include "host/viewer_control/input/decode.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control::actor_adapters {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;
using input::ClientMessage;
using testing::viewer_admission;
using testing::with_actor_session;

// GoogleTest's own ASSERT macros leave with a plain return, which a coroutine does not allow; this
// one records the failure and uses co_return.
#define ADAPTER_ASSERT(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// Messages go through the real decoder, so the tests start from the JSON a viewer sends and not
// from hand-built structs.
ClientMessage message_of(std::string_view json) {
  auto m = input::decode_client_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  return std::move(*m);
}

// The session's input queue (16 deep) behind its sink, and the registry's
// pointer targets, as the control loop forwards input to them.
struct InputQueue {
  // Declared before the sink, because members are built in declaration order and the sink is made
  // from this queue's sender.
  std::pair<rt::mpsc::Sender<ClientMessage>, rt::mpsc::Receiver<ClientMessage>> queue =
      rt::mpsc::channel<ClientMessage>(16);
  QueueInputSink sink{queue.first};
  RegistryTargets targets;
  // Kept between calls to forward, so a second message sees the target that the first one aimed
  // at.
  LastPointerTarget last;

  // Forwards `json` once, on the runtime; `routed` unset: the switch's default.
  EnqueueOutcome forward(std::string_view json, std::optional<bool> routed = std::nullopt) {
    EnqueueOutcome outcome = EnqueueOutcome::Disconnected;
    // The runtime lives only for this one call. What was forwarded stays in the queue, which
    // belongs to the struct, and can be read afterwards without a runtime.
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      ForwardContext ctx{.sink = &sink, .targets = &targets, .last = last};
      if (routed) ctx.routed = *routed;
      outcome = forward_input(ctx, message_of(json));
      co_return;
    }());
    return outcome;
  }
};

// ---- the feedback hub -----------------------------------------------------------

// Dispatches each of `messages` to an actor authority over a real actor's
// session whose feedback book is `hub`; the actor takes each as a command.
void dispatch_with_hub(const std::shared_ptr<feedback::SessionFeedback>& hub,
                       const std::vector<std::string>& messages) {
  with_actor_session(viewer_admission(31), [&](std::shared_ptr<hc::handles::SessionHandle> session) -> rt::Task<void> {
    authority::ActorControl actor(
        authority::ActorControlParts{.session = session, .feedback = std::make_shared<HubFeedback>(hub)});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    // The authority gets an outbox as it would in a session, though the tests using this helper
    // look only at the hub.
    actor.bind_outbox(tx);
    for (const std::string& json : messages) {
      ClientMessage m = message_of(json);
      authority::Flow f = actor.dispatch(m);
      ADAPTER_ASSERT(f.kind() == authority::Flow::Kind::wait);
      // Each command is awaited to its end before the next message is dispatched, so "hidden" has
      // fully taken effect when "visible again" arrives.
      EXPECT_TRUE((co_await f.take_task()).has_value());
    }
  });
}

TEST(HubFeedback, TheViewersPageVisibilityReachesTheSessionsHub) {
  struct Case {
    std::string name;
    std::vector<bool> reports;
    std::optional<bool> visible;  // as the hub's watchers read it
    std::uint8_t page_hidden;
  };
  // The hub keeps the state in two forms with opposite sense: visible is true or false,
  // page_hidden is 0 or 1. The last report decides, and a repeated one changes nothing.
  const std::vector<Case> cases = {
      {"hidden", {false}, false, 1},
      {"hidden then visible again", {false, true}, true, 0},
      {"visible twice", {true, true}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = feedback::SessionFeedback::create();
    std::vector<std::string> messages;
    messages.reserve(c.reports.size());
    for (bool on : c.reports) messages.emplace_back(on ? R"({"t":"vis","on":true})" : R"({"t":"vis","on":false})");
    dispatch_with_hub(hub, messages);
    // Subscribing after the fact is enough: the watcher's current value already holds the last
    // report.
    EXPECT_EQ(*hub->link_reports().subscribe_visibility().borrow(), c.visible);
    EXPECT_EQ(hub->lane_reports().page_hidden(), c.page_hidden);
  }
}

// An unknown answer differs from a negative one. Without a lane or a hook the book gives nullopt;
// with the hook attached it gives the hook's own true or false, here true only for stream 2 at
// epoch 5.
TEST(HubFeedback, EpochsAndVideoPermissionComeFromTheHub) {
  auto hub = feedback::SessionFeedback::create();
  HubFeedback book(hub);
  EXPECT_EQ(book.current_epoch(2), std::nullopt) << "no lane yet";
  EXPECT_EQ(book.video_permitted(2, 5), std::nullopt) << "no hook attached";
  hub->publish_lane(2, 5);
  hub->video_permission().attach([](std::uint32_t sid, std::uint32_t epoch) { return sid == 2 && epoch == 5; });
  EXPECT_EQ(book.current_epoch(2), 5U);
  EXPECT_EQ(book.current_epoch(3), std::nullopt);
  EXPECT_EQ(book.video_permitted(2, 5), true);
  EXPECT_EQ(book.video_permitted(2, 4), false);
  // Retiring the lane takes its epoch back to unknown, as it was before the lane was published.
  hub->retire_lane(2);
  EXPECT_EQ(book.current_epoch(2), std::nullopt);
}

// A stream resumed by the viewer ("stream_vis" on while its video was not
// permitted) and the page shown again ("vis" on after off) reach the hub:
// the live lanes' delivery windows restart and the producers arm a key.
TEST(HubFeedback, ShowingAStreamOrThePageAgainResumesTheHubsVideo) {
  // One row: the messages sent in order, the epoch that both lanes and producers stand at, and the
  // streams expected to resume.
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::uint32_t producer_epoch;
    std::vector<std::uint32_t> resumed;  // streams whose producer armed a key
  };
  // Showing one stream resumes it only if the producer is at the generation the message names:
  // generation 0 matches epoch 0 but not epoch 4. Showing the page names no stream, so streams 0
  // and 6 both resume at epoch 4, but only if the page was hidden before.
  const std::vector<Case> cases = {
      // The actor knows stream 0 at generation 0.
      {"stream shown again at its producer's epoch", {R"({"t":"stream_vis","sid":0,"gen":0,"on":true})"}, 0, {0}},
      {"stream shown again, its producer at another epoch", {R"({"t":"stream_vis","sid":0,"gen":0,"on":true})"}, 4, {}},
      {"stream hidden", {R"({"t":"stream_vis","sid":0,"gen":0,"on":false})"}, 0, {}},
      {"page shown again: every live stream", {R"({"t":"vis","on":false})", R"({"t":"vis","on":true})"}, 4, {0, 6}},
      {"page shown without having been hidden", {R"({"t":"vis","on":true})"}, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = feedback::SessionFeedback::create();
    std::map<std::uint32_t, std::shared_ptr<feedback::testing::FakeKeyProducer>> producers;
    // Stream 6 has a lane in the hub although the messages never name it, which shows whether a
    // resume reaches one stream or all of them.
    for (std::uint32_t sid : {0U, 6U}) {
      (void)hub->publish_lane(sid, c.producer_epoch);
      producers[sid] = std::make_shared<feedback::testing::FakeKeyProducer>();
    }
    // No stream's video is permitted yet: showing one resumes it.
    hub->video_permission().attach([](std::uint32_t, std::uint32_t) { return false; });
    // The callback reads the row and the producer map by reference; both outlive the dispatch
    // below, which is when it is used.
    ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery(
        [&](std::uint32_t sid)
            -> std::optional<std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>> {
          return std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>{c.producer_epoch,
                                                                                        producers.at(sid)};
        }));
    dispatch_with_hub(hub, c.messages);
    std::vector<std::uint32_t> resumed;
    for (const auto& [sid, producer] : producers) {
      if (!producer->log->armed.empty()) resumed.push_back(sid);
      // The two effects must come together: a restarted delivery window without an armed key, or
      // the reverse, fails here even if the list of resumed streams is right.
      const bool restarted = hub->ledger_for(sid, c.producer_epoch)->lock().ledger.feedback().restart_requested;
      EXPECT_EQ(restarted, !producer->log->armed.empty()) << sid;
    }
    EXPECT_EQ(resumed, c.resumed);
  }
}

// ---- the catalogue -----------------------------------------------------------------

std::optional<FrameBuf> control_only_frame(rt::mpsc::Receiver<SessionFrame>& rx) {
  auto item = rx.try_recv();
  if (!item) return std::nullopt;
  const auto* only = std::get_if<SessionFrame::ControlOnly>(&item->item);
  if (only == nullptr) {
    ADD_FAILURE() << "not a control-only frame";
    return std::nullopt;
  }
  return *only->frame;
}

// The test plays the actor: it takes the listing command from the ingress queue and answers its
// receipt by hand, so each row can choose an answer that a real actor might seldom give.
TEST(HandleCatalog, TheCatalogueTheActorCommitsIsSentAsTheSourcesFrame) {
  using hc::model::stream::SourceSel;
  // The listed display and window are the same in every row; only the current source differs, and
  // the expected frame is built from that alone.
  auto snapshot_of = [](std::optional<SourceSel> current) {
    hc::effect::CatalogSnapshot snapshot;
    snapshot.displays.push_back(hc::effect::CatalogEntry{std::nullopt, SourceSel::display(1), "Display 1", 1920, 1080});
    snapshot.windows.push_back(hc::effect::CatalogEntry{std::nullopt, SourceSel::window(42), "Notes", 800, 600});
    snapshot.current = current;
    return snapshot;
  };
  struct Case {
    std::string name;
    hc::handles::CommitAck ack;
    std::optional<FrameBuf> frame;
    std::optional<std::string> error;
  };
  // Only a catalogue without a current source is an error. An answer with no catalogue and a
  // refusal both end well and send nothing.
  const std::vector<Case> cases = {
      {"a window is current", hc::handles::CatalogAnswer{snapshot_of(SourceSel::window(42))},
       serialize_sources(CatalogSnapshot{SourceRef{SourceKind::window, 42}}), std::nullopt},
      {"a display is current", hc::handles::CatalogAnswer{snapshot_of(SourceSel::display(1))},
       serialize_sources(CatalogSnapshot{SourceRef{SourceKind::display, 1}}), std::nullopt},
      {"no enumeration authority", hc::handles::CatalogAnswer{snapshot_of(std::nullopt)}, std::nullopt,
       "catalog has no enumeration authority"},
      {"an answer without a catalogue", hc::handles::CatalogAnswer{}, std::nullopt, std::nullopt},
      {"refused", hc::handles::DecidedIntent::refused(hc::outcome::Refusal::NotAuthorized), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hc::handles::testing::IngressFixture f;
    auto s = f.open_session(9);
    authority::ActorControl actor(authority::ActorControlParts{.session = s.handle,
                                                               .is_control_principal = [] { return true; },
                                                               .catalog = std::make_shared<HandleCatalog>(s.handle)});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    actor.bind_outbox(tx);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    auto result = runtime.block_on([](authority::ActorControl& actor, hc::handles::testing::IngressFixture& f,
                                      const hc::handles::CommitAck& ack) -> rt::Task<authority::ControlResult> {
      // The listing runs as its own task because it finishes only after the receipt is fired,
      // which this coroutine does further down.
      auto listed = rt::spawn(actor.catalog());
      // Yields until the command is queued, but at most 64 times, so a listing that sends no
      // command fails the test instead of hanging it.
      for (int i = 0; i < 64 && f.queue->is_empty(); ++i) co_await rt::yield_now();
      auto envelope = f.queue->try_recv();
      if (!envelope) {
        ADD_FAILURE() << "no catalogue request";
        co_return authority::ControlResult{};
      }
      EXPECT_EQ(envelope->command, hc::command::SessionCommand{hc::command::ListCatalog{}});
      // The receipt target travels in the envelope's outcome; firing it with the row's answer is
      // what lets the waiting listing go on.
      EXPECT_EQ(f.receipts->fire(std::get<hc::ids::ReceiptTarget>(envelope->outcome), ack),
                hc::handles::ReceiptBook::Fire::Fired);
      auto joined = co_await listed;
      co_return joined ? *joined : authority::ControlResult{};
    }(actor, f, c.ack));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    // Compares optionals, so a row without a frame also checks that the outbox stayed empty.
    EXPECT_EQ(control_only_frame(rx), c.frame);
  }
}

// Here a real actor answers in place of the test, and the current source it reports is display 0.
TEST(HandleCatalog, TheActorsListingOfTheHostsDisplayIsSentAsTheSourcesFrame) {
  with_actor_session(viewer_admission(31), [](std::shared_ptr<hc::handles::SessionHandle> session) -> rt::Task<void> {
    authority::ActorControl actor(authority::ActorControlParts{.session = session,
                                                               .is_control_principal = [] { return true; },
                                                               .catalog = std::make_shared<HandleCatalog>(session)});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    actor.bind_outbox(tx);
    EXPECT_TRUE((co_await actor.catalog()).has_value());
    EXPECT_EQ(control_only_frame(rx), serialize_sources(CatalogSnapshot{SourceRef{SourceKind::display, 0}}));
  });
}

TEST(HandleCatalog, TheActorsRefusalSendsNothingAndLeavesTheActorRunning) {
  // The viewer may watch and act but not list the host's sources: the actor
  // refuses the listing.
  auto viewer = viewer_admission(31);
  // The one permission taken away; the rest of the admission stays as the other tests use it.
  viewer.permissions.may_enumerate_catalog = false;
  with_actor_session(viewer, [](std::shared_ptr<hc::handles::SessionHandle> session) -> rt::Task<void> {
    authority::ActorControl actor(authority::ActorControlParts{.session = session,
                                                               .is_control_principal = [] { return true; },
                                                               .catalog = std::make_shared<HandleCatalog>(session)});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    actor.bind_outbox(tx);
    // A refused listing counts as a success for the caller, so it does not end the viewer's loop.
    EXPECT_TRUE((co_await actor.catalog()).has_value());
    EXPECT_FALSE(rx.try_recv().has_value()) << "nothing to show";
    // The actor goes on serving the session.
    ClientMessage vis = message_of(R"({"t":"vis","on":true})");
    authority::Flow f = actor.dispatch(vis);
    ADAPTER_ASSERT(f.kind() == authority::Flow::Kind::wait);
    EXPECT_TRUE((co_await f.take_task()).has_value());
  });
}

// ---- the injector's queue and pointer targeting ------------------------------------

// One stream of the registry and, for a window stream, its window on a
// 1920x1080 display.
struct ScreenSetup {
  // The defaults describe a stream of display 1. The bounds matter only when window is set, and
  // they lie wholly inside the 1920x1080 display.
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
    // The window is created first to obtain a real id and then removed, so the stream's row names
    // a window that the window list no longer has.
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

// Renders a queued message as short text for comparison. Coordinates are cut to whole numbers, so
// a rectangle reads "100,200 800x600"; messages other than the two aiming ones give only their
// kind.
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
  // Pointer input is preceded in the queue by a message saying where it is aimed, so the order of
  // the queued entries is part of the expectation. When aiming fails, neither the aim nor the move
  // may be queued.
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
    // A new queue for each row also starts with no last pointer target, so an aim left from the
    // previous row cannot stand in for the one expected here.
    InputQueue input;
    EXPECT_EQ(input.forward(c.json, c.routed), c.outcome);
    std::vector<std::string> queued;
    while (auto m = input.queue.second.try_recv()) queued.push_back(described(*m));
    EXPECT_EQ(queued, c.queued);
    // Tells the two causes of NotAnInputTarget apart: a routed batch is counted by the sink, a
    // vanished window is not.
    EXPECT_EQ(input.sink.refused_routed(), c.routed ? 1U : 0U);
  }
  stream_mgr::testing::reset();
  cg::testing::reset();
}

TEST(QueueInputSink, AFullQueueDropsMotionAndRefusesTheRestWithoutWaiting) {
  // Room for one message, so the first key fills it and the next sends meet a full queue.
  auto [tx, rx] = rt::mpsc::channel<ClientMessage>(1);
  QueueInputSink sink(tx);
  EXPECT_EQ(sink.send(message_of(R"({"t":"key","c":30,"s":1})")), EnqueueOutcome::Queued);
  // A lost move is made good by the next one, so it is dropped as Coalesced; the key release after
  // it is reported as DeadlineExpired. Each raises its own counter.
  EXPECT_EQ(sink.send(message_of(R"({"t":"pmove","x":1,"y":1,"w":10,"h":10,"sid":0})")), EnqueueOutcome::Coalesced);
  EXPECT_EQ(sink.send(message_of(R"({"t":"key","c":30,"s":0})")), EnqueueOutcome::DeadlineExpired);
  EXPECT_EQ(sink.dropped_full(), 1U);
  EXPECT_EQ(sink.refused_full(), 1U);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->get_if<ClientMessage::Key>(), (ClientMessage::Key{30, 1})) << "what was queued stays";
  // With the receiver closed the answer is Disconnected, which differs from the answers for a full
  // queue.
  rx.close();
  EXPECT_EQ(sink.send(message_of(R"({"t":"key","c":30,"s":0})")), EnqueueOutcome::Disconnected);
}

TEST(RegistryTargets, StreamsComeFromTheRegistryAndWindowsFromTheWindowList) {
  // The version 7 differs from the helper's default of 2, so the checks below show that it is read
  // from the row.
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
  // Adding 2^32 leaves the low 32 bits unchanged, so a lookup that cut the id down would find the
  // real window.
  EXPECT_EQ(targets.window_target(window + (std::uint64_t{1} << 32)), std::nullopt) << "not truncated to 32 bits";
  stream_mgr::testing::reset();
  cg::testing::reset();
}

TEST(RegistryTargets, AClickOnAnotherWindowStreamRaisesThatWindowAndItsApplication) {
  struct Case {
    std::string name;
    bool trusted;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"raised through Accessibility", true, true},
      {"not trusted: the click still aims, nothing is raised", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t window = build_screen({.sid = 1, .window = true});
    // Belongs to another process and is added last, which puts it in front; the click has to bring
    // the stream's window back over it.
    const cg::WindowId other = cg::testing::add_window({.owner_pid = 7});  // in front of it
    cg::testing::set_accessibility_trusted(c.trusted);
    InputQueue input;
    EXPECT_EQ(input.forward(R"({"t":"pclick","x":5,"y":6,"w":800,"h":600,"b":0,"n":1,"sid":1})"),
              EnqueueOutcome::Queued);
    // Without trust the order stays as it was and no application becomes active, yet the click was
    // still queued with its aim.
    EXPECT_EQ(cg::testing::windows().front().id, c.raised ? window : other);
    EXPECT_EQ(cg::testing::active_application(), c.raised ? 42 : 0);
    auto first = input.queue.second.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(described(*first), "SetTargetRect 100,200 800x600");
  }
  // Past 32 bits: no window, and Accessibility is asked nothing.
  RegistryTargets targets;
  const std::uint64_t reads = ax::testing::attribute_reads();
  // Cut to 32 bits this id would be 0. The unchanged read counter shows that the call stops before
  // it asks Accessibility anything.
  targets.raise_window(42, std::uint64_t{1} << 32);
  EXPECT_EQ(ax::testing::attribute_reads(), reads);
  stream_mgr::testing::reset();
  cg::testing::reset();
}

TEST(ScreenReach, AClickReachesAWindowOfItsOwnApplicationOnceWhollyOnOneDisplay) {
  // One row: where the window starts and where it must end up; no rectangle means that the click
  // may not go through. The defaults are an on-screen window of process 42 with Accessibility
  // trusted.
  struct Case {
    std::string name;
    cg::Rect bounds;
    std::optional<GlobalRect> reached;  // also where the window now is
    bool on_screen = true;
    std::int32_t asked_pid = 42;
    bool present = true;
    bool second_display = false;  // 1280x800 to the right of the first
    bool trusted = true;
  };
  // A window is moved by the least amount that fits. At 1500,-50 with size 800x600 it goes to x
  // 1920-800=1120 and y 0; at -3000,2000 it goes to x 0 and y 1080-600=480. At x 1700 it covers
  // 220 points of the first display and 580 of the second, so it moves to the second one's left
  // edge, 1920. A width of 2000 fits neither way and is refused.
  const std::vector<Case> cases = {
      {.name = "wholly on the display: left where it is",
       .bounds = {100, 200, 800, 600},
       .reached = GlobalRect{100, 200, 800, 600}},
      {.name = "partly off the right edge: moved in",
       .bounds = {1500, -50, 800, 600},
       .reached = GlobalRect{1120, 0, 800, 600}},
      {.name = "wholly off screen: moved onto the first display",
       .bounds = {-3000, 2000, 800, 600},
       .reached = GlobalRect{0, 480, 800, 600}},
      {.name = "across two displays: onto the one it overlaps most",
       .bounds = {1700, 100, 800, 600},
       .reached = GlobalRect{1920, 100, 800, 600},
       .second_display = true},
      {.name = "wholly on the second display",
       .bounds = {2000, 100, 800, 600},
       .reached = GlobalRect{2000, 100, 800, 600},
       .second_display = true},
      {.name = "larger than the display: not resized", .bounds = {-10, 0, 2000, 600}, .reached = std::nullopt},
      {.name = "the system refuses the move",
       .bounds = {1500, 200, 800, 600},
       .reached = std::nullopt,
       .trusted = false},
      {.name = "minimised", .bounds = {100, 200, 800, 600}, .reached = std::nullopt, .on_screen = false},
      {.name = "another application's window",
       .bounds = {1500, 200, 800, 600},
       .reached = std::nullopt,
       .asked_pid = 43},
      {.name = "gone", .bounds = {100, 200, 800, 600}, .reached = std::nullopt, .present = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t window =
        build_screen({.sid = 1, .window = true, .bounds = c.bounds, .window_present = c.present});
    // Added after build_screen, which resets the screen and sets up only the first display.
    if (c.second_display) cg::testing::add_display({.id = 2, .bounds = {1920, 0, 1280, 800}});
    cg::testing::set_accessibility_trusted(c.trusted);
    // The window can be marked on or off screen only while it exists, so the row for a window that
    // is gone skips this.
    if (c.present) cg::testing::set_window_on_screen(static_cast<cg::WindowId>(window), c.on_screen);
    ScreenReach reach;
    // The aim starts as the whole display with the reach still pending, and names the process
    // expected to own the window. In one row that is 43 while the owner is 42, and the window must
    // then stay untouched.
    AimResolution aim{
        .resolved = {ResolvedAim::Display{1}}, .reach_pending = true, .owner_pid = c.asked_pid, .window = window};
    EXPECT_EQ(aim.make_reachable(reach), c.reached.has_value());
    if (c.reached) {
      // Success replaces the display aim with the window's final rectangle, so the click is aimed
      // at where the window is after the move.
      EXPECT_EQ(aim.resolved.aim, (std::variant<ResolvedAim::Display, GlobalRect>(*c.reached)));
      const auto now = cg::testing::window(static_cast<cg::WindowId>(window));
      ASSERT_TRUE(now.has_value());
      // The simulated window must really stand at the rectangle that was reported, not merely be
      // described by it.
      EXPECT_EQ(now->spec.bounds, (cg::Rect{c.reached->x, c.reached->y, c.reached->w, c.reached->h}));
    } else if (c.present) {
      // A failed reach must have no side effect: the window keeps its first bounds, even in the
      // rows where it lies partly off the display.
      EXPECT_EQ(cg::testing::window(static_cast<cg::WindowId>(window))->spec.bounds, c.bounds) << "not moved";
    }
  }
  ScreenReach reach;
  // An id past 32 bits cannot name a window, so it is answered with nothing and not cut down to
  // another id.
  EXPECT_EQ(reach.bring_on_screen(42, std::uint64_t{1} << 32), std::nullopt);
  stream_mgr::testing::reset();
  cg::testing::reset();
}

}  // namespace
}  // namespace tavric_host::control::actor_adapters
