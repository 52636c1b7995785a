// A "wt" session's control loop over the session's real owners, with a real
// host-control actor and an in-memory WebTransport session: the viewer's
// key-frame requests reach the hub's key-request book and arm the stream's
// key through the producer the egress bound, its link feedback reaches the
// hub, "caps" latches the carrier's wire, later roles reach the push writer,
// the display is held awake while the session is active, the actor's
// quality decision is installed for the session, the host's pointer
// shape, clipboard text and text focus reach the viewer, a session without
// an input route is told that dictation needs one, and an oversize bulk
// frame ends the session's control.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/wt_control.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/assembly/host_control_facade/wt_session/testing/viewer_stream.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/desktop/cursor_watch/testing/virtual_main.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/appkit/appkit.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace hc = tavric_host_control;
namespace cwt = carrier_web_wt::testing;
using namespace std::chrono_literals;

// The viewer's side of the control stream.
using ViewerControl = testing::ViewerStream;

// Chains that run once the test registers the primary display, an egress
// port that applies every reconcile, and the host's own quality owner, so an
// admitted session's root is reserved a quality slot.
constexpr testing::RigParts kControlRig{.running_chains = true, .recording_egress = true, .quality = true};

// One admitted and committed owner session and the services of its carrier.
struct Session {
  hc::ids::SessionId id;
  std::optional<handles::ActivatedSession> committed;
  std::shared_ptr<cwt::FakeWtSession> wt = std::make_shared<cwt::FakeWtSession>();
  carrier_web_wt::WebWtCarrier carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr);
  std::shared_ptr<WtServices> services;
  // The activated session the services hold, once its lanes are taken.
  std::optional<rt::JoinHandle<bool>> activated;
};

rt::Task<std::optional<Session>> admit(testing::ActorRig& rig,
                                       std::shared_ptr<const DesktopWatches> desktop = nullptr) {
  Session s;
  std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
  if (!owner) co_return std::nullopt;
  s.id = owner->admitted.session;
  s.committed = std::move(owner->committed);
  SessionInputs in = testing::ActorRig::owner_inputs(s.carrier);
  in.desktop = std::move(desktop);
  s.services = std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = nullptr}, std::move(in));
  s.activated = s.services->take_lanes(*s.committed);
  if (!s.activated) co_return std::nullopt;
  co_return s;
}

// The viewer's control stream, open on the session, and the session's control
// loop over it.
struct ControlRun {
  std::shared_ptr<ViewerControl> viewer;
  std::shared_ptr<cwt::FakeSendStream> to_viewer;
  rt::JoinHandle<control::authority::ControlResult> control;
};

// The viewer opens its control stream (then `bulk`, when given) and the
// session's control loop starts over it.
ControlRun start_control(Session& s, const std::shared_ptr<ViewerControl>& bulk = nullptr) {
  auto viewer = std::make_shared<ViewerControl>();
  auto to_viewer = std::make_shared<cwt::FakeSendStream>(0);
  s.wt->viewer_opens_bi(carrier_web_wt::BiStreams{to_viewer, viewer});
  if (bulk) s.wt->viewer_opens_bi(carrier_web_wt::BiStreams{std::make_shared<cwt::FakeSendStream>(0), bulk});
  return {viewer, to_viewer,
          rt::spawn(s.services->run_control(std::move(*s.committed), control_liveness::Retirement::none()))};
}

// The viewer leaves: its control stream ends, the control loop with it, and
// the activated session is taken down.
rt::Task<void> leave(Session& s, ViewerControl& viewer, rt::JoinHandle<control::authority::ControlResult> control) {
  viewer.end();
  (void)co_await std::move(control);
  s.activated->abort();
  (void)co_await std::move(*s.activated);
}

// Lets the session's tasks run until `done` holds, for at most 5 s of
// virtual time.
template <typename F>
rt::Task<bool> until(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await cwt::settle();
  co_return done();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(WtControl, TheHostsPointerShapeClipboardAndTextFocusReachTheViewer) {
  namespace appkit = platform::mac::appkit;
  namespace cg = platform::mac::coregraphics;
  appkit::testing::reset();
  cg::testing::reset();
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1000, 800}, .main = true});
  // The watches in the test's hands: cursor ticks on a virtual main queue,
  // the pasteboard and Accessibility looked at when the test says.
  auto main = std::make_shared<cursor_watch::testing::VirtualMain>();
  const auto idle = [](const std::function<void()>&) { return true; };
  auto desktop = std::make_shared<const DesktopWatches>(DesktopWatches{
      .clipboard = clipboard::Clipboard::create(idle),
      .cursor = cursor_watch::CursorWatch::create(main, cursor_watch::testing::inline_start()),
      .text_focus = text_focus::TextFocusWatch::create([] { return std::optional<std::uint32_t>(1); }, idle)});
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<const DesktopWatches> desktop,
                      std::shared_ptr<cursor_watch::testing::VirtualMain> main) -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig, desktop);
    WT_ASSERT(s.has_value());
    auto [viewer, to_viewer, control] = start_control(*s);
    const auto sent = [&to_viewer] { return text_of(to_viewer->data()); };
    const auto shows = [&sent](std::string_view part, std::size_t times) {
      return until([&sent, part, times] { return occurrences(sent(), part) >= times; });
    };

    // The opening: the arrow and an idle text focus.
    EXPECT_TRUE(co_await shows(R"({"t":"cursor","shape":1})", 1)) << sent();
    EXPECT_TRUE(co_await shows(R"({"t":"textfocus","active":false,"rects":[],"scroll":[]})", 1)) << sent();

    // The I-beam then the arrow: 9 then 1, each frame whole.
    appkit::testing::set_current_cursor("IBeamCursor");
    main->advance(0ns);
    std::string nine{0, 0, 0, 0x18};
    nine.append(R"({"t":"cursor","shape":9})");
    EXPECT_TRUE(co_await shows(nine, 1)) << sent();
    appkit::testing::set_current_cursor("arrowCursor");
    main->advance(60ms);
    EXPECT_TRUE(co_await shows(R"({"t":"cursor","shape":1})", 2)) << sent();

    // Mac text reaches the viewer once, however often it is copied.
    appkit::testing::external_copy(appkit::kTypeString, {'h', 'e', 'l', 'l', 'o'});
    desktop->clipboard->poll_once();
    EXPECT_TRUE(co_await shows(R"({"t":"clipboard","text":"hello"})", 1)) << sent();
    appkit::testing::external_copy(appkit::kTypeString, {'h', 'e', 'l', 'l', 'o'});
    desktop->clipboard->poll_once();
    // Viewer text reaches the pasteboard and does not come back.
    desktop->clipboard->on_viewer_clipboard("from the viewer");
    EXPECT_EQ(appkit::pasteboard_string(appkit::kTypeString), "from the viewer");
    desktop->clipboard->poll_once();

    // A front browser window 600 points tall: one scroll rectangle 44 points
    // down, 556 tall, as display fractions.
    cg::testing::add_window({.owner_pid = 5, .owner_name = "Google Chrome", .bounds = {0, 0, 1000, 600}});
    desktop->text_focus->poll_once();
    EXPECT_TRUE(co_await shows(R"("scroll":[[0.0000,0.0550,1.0000,0.6950]])", 1)) << sent();
    // Whatever the watches had published would have been written by now.
    for (int i = 0; i < 50; ++i) co_await cwt::settle();
    EXPECT_EQ(occurrences(sent(), R"({"t":"clipboard")"), 1U) << sent();
    EXPECT_EQ(occurrences(sent(), R"({"t":"cursor")"), 3U) << sent();

    co_await leave(*s, *viewer, std::move(control));
    co_await rig.stop();
  }(desktop, main));
  appkit::testing::reset();
  cg::testing::reset();
}

TEST(WtControl, ViewerMessagesReachTheSessionsOwnersAndLaterRolesReachThePushWriter) {
  platform::mac::caffeinate::testing::reset();
  const platform::mac::tools::testing::FakeTools tools;  // the display hold runs the fake power tool
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    // The hold starts on the blocking pool, not in the activation.
    const bool display_held = co_await until([] { return platform::mac::caffeinate::testing::live().size() == 1U; });
    EXPECT_TRUE(display_held) << "the active session holds the display";

    // The egress binds the primary stream's live lane (epoch 3) and its key
    // producer to the session's hub.
    std::shared_ptr<feedback::SessionFeedback> hub = s->services->feedback();
    hub->publish_lane(0, 3);
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    WT_ASSERT(hub->actor_recovery_slot().attach_actor_recovery([producer](std::uint32_t sid) {
      return sid == 0
                 ? std::optional(std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>{3, producer})
                 : std::nullopt;
    }));

    auto [viewer, to_viewer, control] = start_control(*s);

    EXPECT_FALSE(s->carrier.multistream_latched().has_value()) << "nothing latched before the viewer's caps";
    viewer->send(R"({"t":"caps","av1":true,"hevc":false,"multistream":false,"max_streams":1})");
    viewer->send(R"({"t":"request_keyframe","sid":0,"epoch":3})");
    viewer->send(R"({"t":"link_fb","sid":0,"epoch":3,"pts":5,"rfid":2,"seq":1})");
    const bool arrived = co_await until([&] { return hub->lane_reports().link_fb_counters().accepted == 1; });
    EXPECT_TRUE(arrived) << "link feedback reaches the hub";
    EXPECT_EQ(producer->log->prepared.size(), 1U) << "the key request reaches the stream's key producer";
    WT_ASSERT(!producer->log->prepared.empty());
    EXPECT_EQ(producer->log->prepared[0].first, feedback::KeyframeReason::ClientRequest);
    EXPECT_EQ(producer->log->armed.size(), 1U) << "and arms its key";
    EXPECT_EQ(s->carrier.multistream_latched(), std::optional<bool>(false)) << "caps latched the wire";

    // The owner holds control; its role at a later authority epoch (as a
    // transfer back to it publishes) goes to the viewer as a role frame.
    const std::string first = R"({"t":"role","role":"controller","gen":1})";
    const bool first_role = co_await until([&] { return text_of(to_viewer->data()).contains(first); });
    EXPECT_TRUE(first_role) << text_of(to_viewer->data());
    rig.roles.lane(role_adapter::RoleSnapshot{s->id, true, hc::ids::AuthorityEpoch{41}});
    const std::string later = R"({"t":"role","role":"controller","gen":41})";
    const bool later_role = co_await until([&] { return text_of(to_viewer->data()).contains(later); });
    EXPECT_TRUE(later_role) << text_of(to_viewer->data());

    co_await leave(*s, *viewer, std::move(control));
    EXPECT_TRUE(platform::mac::caffeinate::testing::live().empty()) << "the session's end lets the display go";
    co_await rig.stop();
  }());
}

// The session's dictation gate in actor mode is its input route admitting
// text (and the viewer's right to hear the Mac): a session that has no input
// route is told so for each start, and its control goes on.
TEST(WtControl, ASessionWithoutAnInputRouteIsToldDictationNeedsOne) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    auto [viewer, to_viewer, control] = start_control(*s);
    const std::string refused =
        R"("reason":"Dictation needs an active input target and microphone permission","state":"error","t":"dictation")";
    for (const std::uint32_t id : {4U, 5U}) {
      viewer->send(R"({"t":"dictation","id":)" + std::to_string(id) + R"(,"action":"start"})");
      const std::string frame = R"({"id":)" + std::to_string(id) + "," + refused + "}";
      const bool told = co_await until([&] { return text_of(to_viewer->data()).contains(frame); });
      EXPECT_TRUE(told) << text_of(to_viewer->data());
    }
    EXPECT_FALSE(control.is_finished()) << "a refused dictation does not end the session's control";
    co_await leave(*s, *viewer, std::move(control));
    co_await rig.stop();
  }());
}

// A native session another viewer took over: the root's announcer, from the
// session's services, reads "superseded" from the source work bound in the
// feedback book and puts the session-end frame on the viewer's control
// stream, behind its 32-bit length.
TEST(WtControl, TheSessionsAnnouncerTellsTheViewerItsNativeSessionWasTakenOver) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    const std::shared_ptr<sra::SessionEndAnnouncer> announcer = s->services->announcer();
    WT_ASSERT(announcer != nullptr);
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    native_source_work::Work work;
    WT_ASSERT(stats->set_source_work(work));
    WT_ASSERT(s->services->feedback()->native_send().bind_native_tx(stats));
    EXPECT_EQ(announcer->close_reason(), std::nullopt) << "the work is still open";
    work.close_because("superseded");
    EXPECT_EQ(announcer->close_reason(), std::optional<std::string>("superseded"));
    auto [viewer, to_viewer, control] = start_control(*s);
    const auto announced = co_await announcer->announce_session_end_bounded("superseded", 250ms);
    EXPECT_EQ(announced, sra::SessionEndAnnouncer::Announced::Announced);
    const std::string frame = std::string("\0\0\0\x29", 4) + R"({"reason":"superseded","t":"session_end"})";
    const bool told = co_await until([&] { return text_of(to_viewer->data()).contains(frame); });
    EXPECT_TRUE(told) << text_of(to_viewer->data());
    co_await leave(*s, *viewer, std::move(control));
    co_await rig.stop();
  }());
}

// A bulk frame longer than 65,536 bytes ends the session's bulk lane, and
// with it the session's control task: "bulk lane future completed", as a
// warning, since the viewer had not left.
TEST(WtControl, AnOversizeBulkFrameEndsTheSessionsControl) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    auto bulk = std::make_shared<ViewerControl>();
    auto [viewer, to_viewer, control] = start_control(*s, bulk);
    bulk->send_bytes({0, 1, 0, 1});  // 65,537
    const bool ended = co_await until([&] { return control.is_finished(); });
    EXPECT_TRUE(ended) << "the control task ends with its bulk lane";
    co_await leave(*s, *viewer, std::move(control));
    co_await rig.stop();
  }());
  EXPECT_EQ(log->count("control ended: bulk lane future completed cid=3"), 1U);
  for (const auto& e : log->events())
    if (e.payload.starts_with("control ended:")) EXPECT_EQ(e.level, platform::log::Level::warn) << e.payload;
  platform::log::testing::reset_global();
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The audio packet messages after the lane's INIT: (sequence, Opus bytes).
std::vector<std::pair<std::uint32_t, std::size_t>> audio_packets(const std::vector<std::uint8_t>& lane) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (std::size_t at = lane_pump::audio::kAudioInitBytes; at + 17 <= lane.size();) {
    const std::uint32_t len = be32(lane, at + 1);
    EXPECT_EQ(lane[at], 0x02);
    out.emplace_back(be32(lane, at + 5), len - 12);
    at += 5 + len;
  }
  return out;
}

using testing::sine_frame;

TEST(WtControl, TheSessionsAudioLaneCarriesOpusAndFollowsTheViewersAudioRequests) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    auto [viewer, to_viewer, control] = start_control(*s);

    // The root's audio child over the session's carrier.
    audio_source::AudioBus bus;
    auto stop = stream_supervisor::StopSignal::create();
    auto starter = audio_starter(s->carrier, s->services->audio(), bus);
    rt::JoinHandle<lane_pump::audio::AudioEnd> audio = rt::spawn(starter(stop));
    const bool opened = co_await until([&] {
      const auto streams = s->wt->opened();
      return !streams.empty() && streams.back()->data().size() >= lane_pump::audio::kAudioInitBytes;
    });
    WT_ASSERT(opened);
    const std::shared_ptr<cwt::FakeSendStream> lane = s->wt->opened().back();
    EXPECT_EQ(lane->priority(), std::optional<std::int32_t>(10));
    const auto init = lane_pump::audio::audio_init_message();
    EXPECT_EQ(lane->data(), std::vector<std::uint8_t>(init.begin(), init.end()));

    // One second of sound: fifty packets, numbered from 0.
    for (std::size_t i = 0; i < 50; ++i) {
      bus.publish(sine_frame(i));
      co_await cwt::settle();
    }
    auto packets = audio_packets(lane->data());
    EXPECT_EQ(packets.size(), 50U);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].first, i);
      EXPECT_GT(packets[i].second, 0U);
    }

    // "audio" off: the chunks are dropped and nothing is written; on again:
    // the lane goes on where it was.
    viewer->send(R"({"t":"audio","on":false,"kbps":64})");
    const bool off = co_await until([&] { return !s->services->audio()->enabled_copy(); });
    EXPECT_TRUE(off) << "the viewer's request reaches the session's audio control";
    for (std::size_t i = 50; i < 55; ++i) {
      bus.publish(sine_frame(i));
      co_await cwt::settle();
    }
    EXPECT_EQ(audio_packets(lane->data()).size(), 50U);
    viewer->send(R"({"t":"audio","on":true,"kbps":64})");
    const bool on = co_await until([&] { return s->services->audio()->enabled_copy(); });
    EXPECT_TRUE(on);
    EXPECT_EQ(s->services->audio()->settings_snapshot(), (lane_pump::audio::AudioSettings{3, true, 64}));
    bus.publish(sine_frame(55));
    co_await cwt::settle();
    packets = audio_packets(lane->data());
    WT_ASSERT(packets.size() == 51U);
    EXPECT_EQ(packets.back().first, 50U);

    // The root's stop ends the child; the lane is closed.
    stop->trigger();
    auto end = co_await std::move(audio);
    EXPECT_TRUE(end.has_value() && *end == lane_pump::audio::AudioEnd::source_closed());
    EXPECT_TRUE(lane->fin());

    co_await leave(*s, *viewer, std::move(control));
    co_await rig.stop();
  }());
}

TEST(WtControl, TheActorsQualityDecisionIsInstalledForTheSessionAndItsAllocatorFollowsIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig(kControlRig);
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());

    // What the root does once the transport is up.
    sra::SessionServices::QualityInputs inputs = s->services->quality_inputs();
    auto state = rig.quality->second.attach(s->id, s->committed->fence, std::move(inputs.projections),
                                            std::move(inputs.slot), std::move(inputs.wake));
    WT_ASSERT(state.has_value());
    std::shared_ptr<feedback::SessionFeedback> hub = s->services->feedback();
    EXPECT_TRUE(hub->quality_requests().policy_bound()) << "the session's allocator follows the actor's policy";
    // The decision the actor made when the session took control, queued
    // until the session attached: no stream favoured yet.
    auto first = (*state)->claim();
    WT_ASSERT(first != nullptr);
    EXPECT_EQ(first->focus(), std::nullopt);

    // The primary stream goes live; the viewer favours it.
    WT_ASSERT(rig.chains->register_primary());
    const bool reconciled = co_await until([&] { return !rig.egress_port->requests.empty(); });
    WT_ASSERT(reconciled);
    auto [viewer, to_viewer, control] = start_control(*s);
    viewer->send(R"({"t":"stream_focus","op":"f1","sid":0})");

    const bool installed = co_await until([&] {
      auto claim = (*state)->claim();
      return claim != nullptr && claim->focus() == std::optional<std::uint32_t>(0);
    });
    EXPECT_TRUE(installed) << "the actor's new decision is installed: " << text_of(to_viewer->data());
    EXPECT_FALSE(first->current()) << "the earlier claim is stale";
    EXPECT_EQ(hub->quality_requests().requested_focus(), std::optional<std::uint32_t>(0))
        << "the hub favours the decision's focus";

    co_await leave(*s, *viewer, std::move(control));
    co_await rig.stop();
  }());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
