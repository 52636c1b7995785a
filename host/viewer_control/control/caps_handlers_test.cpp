/*
 * Drives the handlers through the real message loop: a test writes JSON frames as the viewer,
 * sleeps a moment of virtual time so the spawned loop can take them, then checks the session's
 * state. `Session` owns everything the handlers borrow, `start_loop` connects the two ends, and
 * shutting down the viewer's writer lets the loop finish. The sessions have no media owners and no
 * feedback book, so they cover the paths that work on session state alone. Permissions are flipped
 * between frames, after a sleep, so that it is clear which frames each setting applies to.
 */
#include "host/viewer_control/control/caps_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/control_frame.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_control/control/testing/viewer_writes.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {
namespace rt = platform::runtime;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using namespace std::chrono_literals;

// The base to which the elapsed virtual time is added to form the handlers' wall clock.
constexpr std::uint64_t kLoopT0 = 1'700'000'000'000'000;

struct LoopMic final : MicSink {
  int begun = 0;
  int ended = 0;
  // Counting up before returning makes the first generation 1, which keeps the sink's promise of a
  // non-zero value and gives the tests a number to expect.
  std::uint64_t begin_capture() override { return ++begun; }
  void end_capture() override { ++ended; }
};

// One session: the loop over an in-memory control stream whose viewer side
// the test writes, with these handlers.
struct Session {
  // The context holds pointers to these members and its lambdas capture `this`, so a session must
  // stay in place and be declared before its handlers.
  carrier::WireNegotiation wire;
  ViewerMediaState state;
  testing::FixedPermissions permissions;
  LoopMic mic;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> seen_visible = std::make_shared<std::atomic<bool>>(false);
  KeyframeRequestGate gate;
  int negotiated = 0;
  // The control stream's carrier, which outlives the stream's halves.
  MemoryCarrier carrier;
  rt::Instant start = rt::now();

  ViewerHandlersContext context(bool carrier_multistream) {
    // Owners and feedback book stay null, which sends key-frame requests through `gate` and
    // `seen_visible`.
    return {.wire = &wire,
            .carrier_multistream = carrier_multistream,
            .registry_session = std::nullopt,
            .latch_hooks = {[this] { ++negotiated; }, {}},
            .state = &state,
            .permissions = &permissions,
            .mic = &mic,
            .mic_generation = mic_generation,
            .seen_visible = seen_visible,
            .keyframes = &gate,
            .now_us = [this] {
              // The clock follows the runtime's virtual time, so a `rt::sleep` in a test moves the
              // handlers' time by the same amount.
              return kLoopT0 + static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - start).count());
            }};
  }
};

rt::Task<ControlResult> run_loop(carrier::testing::MemoryUniReader reader, SessionViewerHandlers* handlers,
                                 testing::FixedPermissions* permissions) {
  // The authority and the rate live in this coroutine's frame and are lent to the loop by
  // reference and pointer. The loop is awaited here rather than returned as a task, because they
  // would otherwise be gone while it runs.
  testing::RecordingAuthority authority(testing::Mode::actor);
  ControlRate rate = ControlRate::control_lane();
  LoopContext ctx{.permissions = permissions, .rate = &rate, .handlers = handlers};
  co_return co_await run_message_loop(std::move(reader), authority, ctx);
}

// The viewer's half of the session's control stream and the loop running
// over the host's half with `handlers`.
struct RunningLoop {
  std::pair<carrier::testing::MemoryUniWriter, carrier::testing::MemoryUniReader> viewer;
  rt::JoinHandle<ControlResult> loop;
};

rt::Task<RunningLoop> start_loop(Session& s, SessionViewerHandlers& handlers) {
  // The viewer opens first, so there is a stream for the host's accept to take.
  auto viewer = s.carrier.viewer_open_bi(LanePriority::Control);
  auto host = co_await s.carrier.accept_bi(LanePriority::Control);
  // The reader is moved into the spawned task, which goes on after this function returns. Handlers
  // and permissions are passed by address and must outlive the loop, so each test joins the loop
  // before they leave scope. The handlers' context points to the same permissions object, so one
  // flip reaches both.
  co_return RunningLoop{std::move(viewer), rt::spawn(run_loop(std::move(host->second), &handlers, &s.permissions))};
}

// Completes when the bytes are written, not when the loop has handled them, hence the short sleeps
// before the checks.
template <typename W>
rt::Task<void> write_frame_as_viewer(W& writer, std::string_view json) {
  std::vector<std::uint8_t> bytes;
  append_control_frame(bytes, json);
  co_await testing::write_all(writer, bytes);
}

TEST(CapsHandlers, CapsLatchesTheMultistreamWireAndMicEndsWithTheLoop) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    SessionViewerHandlers handlers(s.context(true));
    auto [viewer, loop] = co_await start_loop(s, handlers);
    // Hello comes first with its pending flag, and the later check shows that caps does not clear
    // it.
    co_await write_frame_as_viewer(viewer.first, R"({"t":"hello","caps_pending":true})");
    co_await write_frame_as_viewer(viewer.first, R"({"t":"caps","av1":true,"multistream":true,"max_streams":3})");
    co_await write_frame_as_viewer(viewer.first, R"({"t":"miccap","on":true})");
    co_await rt::sleep(1ms);
    EXPECT_EQ(s.wire.latched(), std::optional<bool>(true));
    EXPECT_EQ(s.negotiated, 1);
    EXPECT_TRUE(s.state.viewer_av1.load());
    EXPECT_TRUE(s.state.handshake.caps_seen.load());
    EXPECT_TRUE(s.state.handshake.caps_pending.load());
    // 1 is the generation `LoopMic` gives its first capture.
    EXPECT_EQ(s.mic_generation->load(), 1U);
    // A later caps cannot turn the wire off.
    co_await write_frame_as_viewer(viewer.first, R"({"t":"caps","multistream":false})");
    (void)co_await viewer.first.shutdown();
    auto result = co_await loop;
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(result.has_value() && result->has_value());
    // Latching once more after the caps that asked for false shows that the first decision still
    // stands.
    EXPECT_EQ(s.wire.latch(), true);
    // The handlers object is still alive at this point, so the capture was ended by `loop_ended`
    // and not by the guard's destructor.
    EXPECT_EQ(s.mic.ended, 1);
    EXPECT_EQ(s.mic_generation->load(), 0U);
  }());
}

// A viewer that lost control sends "miccap" off after the fact: its capture ends then, not only with the loop;
// on again is refused while it may not act.
TEST(CapsHandlers, MicOffEndsTheCaptureAfterControlWentElsewhere) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    SessionViewerHandlers handlers(s.context(false));
    auto [viewer, loop] = co_await start_loop(s, handlers);
    co_await write_frame_as_viewer(viewer.first, R"({"t":"miccap","on":true})");
    co_await rt::sleep(1ms);
    EXPECT_EQ(s.mic.begun, 1);
    // The handlers read permissions through a pointer on each message, so the change holds from
    // the next frame on.
    s.permissions.act = false;
    co_await write_frame_as_viewer(viewer.first, R"({"t":"miccap","on":false})");
    co_await rt::sleep(1ms);
    // Checked while the loop is still running, so the off message itself must have ended the
    // capture.
    EXPECT_EQ(s.mic.ended, 1);
    EXPECT_EQ(s.mic_generation->load(), 0U);
    co_await write_frame_as_viewer(viewer.first, R"({"t":"miccap","on":true})");
    co_await rt::sleep(1ms);
    EXPECT_EQ(s.mic.begun, 1) << "no capture for a viewer that may not act";
    (void)co_await viewer.first.shutdown();
    (void)co_await loop;
    // Still one: the loop's end also switches the microphone off, but the guard is inactive by
    // then and must not end a second capture.
    EXPECT_EQ(s.mic.ended, 1);
  }());
}

// A carrier that advertises the viewer's flag itself (the data-channel
// carrier) decides the wire: the handlers' own carrier switch is not asked.
TEST(CapsHandlers, ACarrierThatNegotiatesItselfDecidesTheWire) {
  struct Case {
    const char* caps;
    // When true, the test's callback advertises false whatever the viewer asked for, so the second
    // case sends multistream true and still expects an unlatched wire.
    bool carrier_clamps;
    bool latched;
  };
  const std::vector<Case> cases = {
      {R"({"t":"caps","multistream":true,"max_streams":4})", false, true},
      {R"({"t":"caps","multistream":true,"max_streams":4})", true, false},  // its byte-pipe lanes
      {R"({"t":"caps","multistream":false,"max_streams":1})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.caps << (c.carrier_clamps ? " clamped" : ""));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&c]() -> rt::Task<void> {
      Session s;
      std::vector<bool> asked;
      // The handlers' own switch is off in all cases. Were it consulted, the first case could not
      // latch, so its success proves that the callback decides.
      ViewerHandlersContext ctx = s.context(false);
      ctx.negotiate_multistream = [&](bool viewer) {
        asked.push_back(viewer);
        s.wire.advertise(viewer && !c.carrier_clamps);
      };
      SessionViewerHandlers handlers(std::move(ctx));
      auto [viewer, loop] = co_await start_loop(s, handlers);
      co_await write_frame_as_viewer(viewer.first, c.caps);
      co_await rt::sleep(1ms);
      // One caps must ask the carrier exactly once.
      EXPECT_EQ(asked.size(), 1U);
      EXPECT_EQ(s.wire.latched(), std::optional<bool>(c.latched));
      // The hook reports a wire that is on, so a decision for single-stream leaves the count at 0.
      EXPECT_EQ(s.negotiated, c.latched ? 1 : 0);
      (void)co_await viewer.first.shutdown();
      (void)co_await loop;
    }());
  }
}

TEST(CapsHandlers, KeyframeRequestsThroughTheLoopCoalesceWithin250Ms) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    SessionViewerHandlers handlers(s.context(false));
    auto [viewer, loop] = co_await start_loop(s, handlers);
    const std::string_view request = R"({"t":"request_keyframe","sid":0})";
    std::vector<bool> raised;
    // Each round also sleeps 1 ms after its write, so the second request falls at 0 + 1 + 119 =
    // 120 ms and the third at 120 + 1 + 179 = 300 ms.
    for (auto gap : {0ms, 119ms, 179ms}) {  // requests at 0, 120 and 300 ms
      co_await rt::sleep(gap);
      co_await write_frame_as_viewer(viewer.first, request);
      co_await rt::sleep(1ms);
      // Reading with an exchange lowers the flag again, so every entry tells about its own
      // request.
      raised.push_back(s.seen_visible->exchange(false));
    }
    // The request at 120 ms falls within 250 ms of the first and is swallowed. The one at 300 ms
    // is just 180 ms after the swallowed one yet is raised, so the window runs from the last
    // raised request and a refused one does not extend it.
    EXPECT_EQ(raised, (std::vector<bool>{true, false, true}));
    (void)co_await viewer.first.shutdown();
    (void)co_await loop;
  }());
}

// The loop hands a controller's pads to the manager, and a watcher's to nobody.
TEST(CapsHandlers, GamepadMessagesReachTheManagerOnlyFromAViewerThatMayAct) {
  struct Pads final : GamepadManager {
    std::vector<std::string> calls;
    bool healthy() const override { return true; }
    void arrive(std::uint64_t, std::uint8_t slot, std::uint64_t, bool) override {
      calls.push_back("arrive " + std::to_string(slot));
    }
    void depart(std::uint64_t, std::uint8_t slot, std::uint64_t) override {
      calls.push_back("depart " + std::to_string(slot));
    }
    void state(std::uint64_t, std::uint8_t slot, std::uint64_t, const GpadState& st) override {
      // The button value is recorded so that the state sent before the flip can be told from the
      // one sent after it.
      calls.push_back("state " + std::to_string(slot) + " b" + std::to_string(st.b));
    }
  };
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    Pads pads;
    ViewerHandlersContext ctx = s.context(false);
    ctx.gamepads = &pads;
    SessionViewerHandlers handlers(std::move(ctx));
    auto [viewer, loop] = co_await start_loop(s, handlers);
    co_await write_frame_as_viewer(viewer.first, R"({"t":"gpad_arrive","i":1,"rumble":true})");
    co_await write_frame_as_viewer(viewer.first, R"({"t":"gpad","i":1,"b":1})");
    // Lets the loop take the first two frames while the viewer may still act. Without it they
    // could be judged by the permission set next.
    co_await rt::sleep(1ms);
    s.permissions.act = false;
    co_await write_frame_as_viewer(viewer.first, R"({"t":"gpad","i":1,"b":2})");
    co_await write_frame_as_viewer(viewer.first, R"({"t":"gpad_depart","i":1})");
    co_await rt::sleep(1ms);
    // Neither the state with `b` 2 nor the departure shows up. The check stands before the
    // shutdown, so it speaks of the messages alone and not of what the loop's end may do.
    EXPECT_EQ(pads.calls, (std::vector<std::string>{"arrive 1", "state 1 b1"}));
    (void)co_await viewer.first.shutdown();
    (void)co_await loop;
  }());
}

TEST(CapsHandlers, HostCommandsReachTheHostOnlyFromAViewerThatMayAct) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    std::vector<std::string> commands;
    ViewerHandlersContext ctx = s.context(false);
    // The command arrives as a view, so it is copied into a string that can be compared after the
    // message is gone.
    ctx.host_command = [&commands](std::string_view cmd) { commands.emplace_back(cmd); };
    SessionViewerHandlers handlers(std::move(ctx));
    auto [viewer, loop] = co_await start_loop(s, handlers);
    co_await write_frame_as_viewer(viewer.first, R"({"t":"hostcmd","cmd":"mission_control"})");
    co_await write_frame_as_viewer(viewer.first, R"({"t":"hostcmd","cmd":"space_left"})");
    co_await rt::sleep(1ms);
    // `host_command` has no check of its own, so the missing third command shows that the loop
    // filters by this permission before calling the handler.
    s.permissions.act = false;
    co_await write_frame_as_viewer(viewer.first, R"({"t":"hostcmd","cmd":"show_desktop"})");
    co_await rt::sleep(1ms);
    // Also fixes the order: commands arrive as the viewer sent them.
    EXPECT_EQ(commands, (std::vector<std::string>{"mission_control", "space_left"}));
    (void)co_await viewer.first.shutdown();
    (void)co_await loop;
  }());
}

}  // namespace
}  // namespace tavric_host::control
