/*
 * Drives a session's reference authority first by direct calls, then inside its control task over
 * an in-memory carrier. Sessions compete for control when they are given the same registry; the
 * visible-viewer counter is shared the same way. `make_parts` builds an authority's parts and
 * leaves the test's ends of the channels in a `Session`, `start` runs `initialize` with a fresh
 * outbox, and `drain` turns the queued frames into short tags to compare. The later tests spawn
 * the task itself and speak JSON as the viewer's page would. Time is virtual, so leases of many
 * seconds pass without waiting and durations can be compared exactly.
 */
#include "host/viewer_control/control/reference_control/reference_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/carrier/testing/control_frames.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "host/viewer_control/control/reference_control/reference_branches.h"
#include "host/viewer_control/control/reference_control/reference_control_task.h"
#include "host/viewer_control/role_adapter/testing/fakes.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
namespace sr = session_registry;
namespace sm = stream_mgr;
using Message = input::ClientMessage;

// Checked at compile time, so a change to the authority's interface fails here with a short
// message and not deep in the control task's template.
static_assert(ControlAuthority<ReferenceControl>);

// Each call gives a separate registry. Sessions meant to compete for control must be handed the
// same one; a session with a registry to itself becomes its controller.
std::shared_ptr<sr::SessionRegistry> start_registry() {
  return sr::SessionRegistry::start(
      std::make_shared<role_adapter::testing::RecordingExecutor>(std::make_shared<role_adapter::testing::Journal>()),
      std::make_shared<input_authority::Authority>());
}

// Orders after every intent posted so far: a registration goes through the
// same intents task.
rt::Task<void> settle(const std::shared_ptr<sr::SessionRegistry>& registry) {
  // Awaited for its place in the queue alone: once it is answered, the intents posted earlier have
  // been handled, and the test may read roles and control.
  auto probe = co_await registry->register_session(999);
}

// Records what reaches the injector, by message kind.
class NullSink final : public InputSink {
 public:
  // A display is recorded by its id and a target rectangle by its x and width, cut to whole
  // numbers: a window at x 40 and 288 wide gives "rect 40,288". Other kinds leave "other", so an
  // unexpected message still upsets a comparison.
  EnqueueOutcome send(Message message) override {
    if (const auto* display = message.get_if<Message::SetDisplay>()) {
      sent.push_back("display " + std::to_string(display->id));
    } else if (const auto* rect = message.get_if<Message::SetTargetRect>()) {
      sent.push_back("rect " + std::to_string(static_cast<int>(rect->x)) + "," +
                     std::to_string(static_cast<int>(rect->w)));
    } else {
      sent.push_back("other");
    }
    return EnqueueOutcome::Queued;
  }
  // Batches are accepted without a record, so `sent` speaks of single messages alone.
  EnqueueOutcome send_batch(RoutedPointerBatch /*batch*/) override { return EnqueueOutcome::Queued; }
  std::vector<std::string> sent;
};

// A remote viewer whose grant may or may not control.
struct FakeAuthz final : AuthzState {
  // One flag answers both the right to control and the right to claim, so a case turns a remote
  // viewer into a control principal or a mere watcher by setting it. The ids passed in are
  // ignored.
  bool control = false;
  bool principal_live(std::uint64_t, std::uint64_t) const override { return true; }
  bool may_control(std::uint64_t, std::uint64_t, bool, bool) const override { return control; }
  bool may_claim_controller(std::uint64_t, std::uint64_t) const override { return control; }
  bool may_receive_audio(std::uint64_t, std::uint64_t) const override { return true; }
  bool device_access_host() const override { return false; }
};

// The "t" of each queued frame, with "control:" for a frame only a control
// principal is sent.
std::vector<std::string> drain(rt::mpsc::Receiver<SessionFrame>& rx) {
  // Empties the outbox without waiting, so a later call sees just what was sent in between. Tests
  // use this to throw away the first frames before the step they check.
  std::vector<std::string> out;
  const auto tag = [](const FrameBuf& frame) {
    // The JSON text starts after the frame's first four bytes.
    const std::string text(frame.begin() + 4, frame.end());
    const auto at = text.find(R"("t":")");
    // A frame without a "t" still takes a place in the result, so it cannot slip past a comparison
    // of the whole list.
    if (at == std::string::npos) return std::string("?");
    // The searched text is five characters long, so this lands on the value's first letter. In
    // {"t":"role"} the match is at 1, the value starts at 6 and its closing quote is at 10, which
    // gives "role".
    const auto from = at + 5;
    return text.substr(from, text.find('"', from) - from);
  };
  for (auto item = rx.try_recv(); item; item = rx.try_recv()) {
    if (const auto* only = std::get_if<SessionFrame::ControlOnly>(&item->item)) {
      out.push_back("control:" + tag(*only->frame));
    } else if (const auto* plain = std::get_if<SessionFrame::Frame>(&item->item)) {
      out.push_back(tag(*plain->frame));
    } else if (const auto* current = std::get_if<SessionFrame::Workspace>(&item->item)) {
      // Framed as the push writer frames it when it takes the item.
      out.push_back(tag(current->frame_current()));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// One session's authority with the channels around it.
struct Session {
  // Held by pointer so that a test can drop the authority in the middle, as a session that goes
  // away does, and look at the counts afterwards.
  std::unique_ptr<ReferenceControl> control;
  std::optional<rt::mpsc::Receiver<SessionFrame>> outbox;
  std::optional<rt::watch::Sender<std::uint64_t>> applied;
  // The same flag goes to `retirement` and into the inputs of `initialize`, so setting it here is
  // seen by the authority.
  SharedFlag ready = std::make_shared<std::atomic<bool>>(false);
  // Counts the calls of the admission wrapper, which tells whether `initialize` put the input
  // behind an admission.
  std::shared_ptr<std::atomic<int>> wrapped = std::make_shared<std::atomic<int>>(0);
  // Shares its state with the copy in the authority's parts: the owner recorded and the signal
  // raised over there are read through this one.
  std::optional<session_shutdown::SessionShutdown> shutdown;
  std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
};

// The parts of a session's authority; `s` keeps the test's ends of them.
ReferenceControlParts make_parts(Session& s, std::shared_ptr<sr::SessionRegistry> registry,
                                 std::shared_ptr<VisibleViewers> viewers,
                                 std::optional<RemoteBinding> remote = std::nullopt, StreamRequestPorts ports = {},
                                 std::shared_ptr<PointerTargets> windows = nullptr) {
  // The receiving end goes away on return, as the tests do not look at the wanted subscriptions.
  auto [subs_tx, subs_rx] = rt::watch::channel(stream_supervisor::DesiredSubs{});
  auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
  // Stored in the session so that the sender outlives this function and the authority's receiver
  // keeps an open channel.
  s.applied.emplace(std::move(applied_tx));
  s.shutdown.emplace(nullptr);
  // The parts take copies of the shared pointers and never a pointer to `s` itself, which is why a
  // `Session` can be returned by value after its authority was built from it.
  ReferenceControlParts parts{.remote = std::move(remote),
                              .registry = std::move(registry),
                              .shutdown = s.shutdown,
                              .input = s.sink,
                              .admit_input =
                                  [wrapped = s.wrapped](const std::shared_ptr<InputSink>& sink, auto, auto, auto) {
                                    // Hands the sink back as it came, ignoring the liveness flag,
                                    // the authority and the wait callback. What reaches the sink
                                    // is therefore decided by the authority's own dispatch and not
                                    // by an admission.
                                    wrapped->fetch_add(1);
                                    return sink;
                                  },
                              .desired_subs = std::move(subs_tx),
                              .applied_gen = std::move(applied_rx),
                              .visible_viewers = std::move(viewers)};
  parts.streams.supervisor_enabled = [] { return true; };
  parts.streams.ports = std::move(ports);
  parts.windows = std::move(windows);
  return parts;
}

Session make_session(std::shared_ptr<sr::SessionRegistry> registry, std::shared_ptr<VisibleViewers> viewers,
                     std::optional<RemoteBinding> remote = std::nullopt, StreamRequestPorts ports = {},
                     std::shared_ptr<PointerTargets> windows = nullptr) {
  Session s;
  s.control = std::make_unique<ReferenceControl>(
      make_parts(s, std::move(registry), std::move(viewers), std::move(remote), std::move(ports), std::move(windows)));
  return s;
}

// The receiver is stored before `initialize` runs, and a second call replaces it. The whole start
// is awaited with nobody reading, so the outbox needs room for both first frames; with less, the
// start would wait for good.
rt::Task<std::expected<ReferenceWiring, ControlError>> start(Session& s) {
  auto [tx, rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
  s.outbox.emplace(std::move(rx));
  ReferenceControl::Inputs inputs{.outbox = std::move(tx), .liveness_ready = s.ready};
  auto initializing = s.control->initialize(std::move(inputs));
  co_return co_await std::move(initializing);
}

// Runs one session for each value of the switch and checks that registration, the lease, the role
// watch, the wrapped input and the recorded owner go together. The text is compared whole: "false"
// and "00" still register, and "0" alone does not.
TEST(ReferenceControlStart, ASessionRegistersUnlessTheSwitchIsExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool registers;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"1", true}, {"false", true}, {"00", true}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Has to be set before the session starts and lasts for this turn of the loop, so one case's
    // value does not reach the next.
    platform::env::ScopedVar single("TAVRIC_SINGLE_CONTROLLER", c.value);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      // A registry is supplied in each case, also for "0", so a session that does not register
      // does so because of the switch and not for want of a registry.
      auto registry = start_registry();
      auto viewers = std::make_shared<VisibleViewers>();
      Session s = make_session(registry, viewers);
      auto wiring = co_await start(s);
      EXPECT_TRUE(wiring.has_value());
      if (!wiring) co_return;
      EXPECT_EQ(wiring->liveness_enabled, c.registers);
      EXPECT_EQ(wiring->role.has_value(), c.registers);
      EXPECT_EQ(s.control->registry_session().has_value(), c.registers);
      EXPECT_EQ(s.wrapped->load(), c.registers ? 1 : 0);
      EXPECT_NE(wiring->input, nullptr);
      // The owner cell is how the rest of the host finds the registry session; without a
      // registration it must keep the value that means no owner.
      const std::uint64_t owner = s.shutdown->owner().load();
      EXPECT_EQ(owner, c.registers ? *s.control->registry_session() : session_shutdown::kNoOwner);
      if (c.registers) {
        // The only session controls, and so may act.
        EXPECT_EQ(wiring->role->borrow()->role, role_adapter::Role::controller);
        EXPECT_TRUE(wiring->permissions->may_act(true, owner));
      } else {
        // An unregistered session has no role to hold, so it is asked with false and 0 and may act
        // all the same.
        EXPECT_TRUE(wiring->permissions->may_act(false, 0));
      }
      // Visibility is counted whether or not the session registered.
      EXPECT_EQ(viewers->count(), 1u);
    }(c));
  }
}

// Compares the whole list of first frames, order included. The sources are queued as a frame for
// control principals, which `drain` marks with "control:", while the workspace goes to each kind
// of viewer.
TEST(ReferenceControlStart, AControlPrincipalIsSentSourcesThenWorkspaceAnyOtherOnlyWorkspace) {
  struct Case {
    const char* name;
    std::optional<bool> remote_control;  // none: a local viewer
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"local", std::nullopt, {"control:sources", "workspace"}},
      {"remote with control", true, {"control:sources", "workspace"}},
      {"remote without control", false, {"workspace"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      std::optional<RemoteBinding> remote;
      // Without a binding the session is a local one and has full rights, so the fake grant is
      // made for the remote cases alone.
      if (c.remote_control) {
        auto authz = std::make_shared<FakeAuthz>();
        authz->control = *c.remote_control;
        // The connection and generation numbers are arbitrary, as the fake grant does not look at
        // them.
        remote = RemoteBinding{.authz = authz, .connection_id = 4, .generation = 1};
      }
      Session s = make_session(start_registry(), std::make_shared<VisibleViewers>(), remote);
      auto wiring = co_await start(s);
      EXPECT_TRUE(wiring.has_value());
      EXPECT_EQ(drain(*s.outbox), c.frames);
    }(c));
  }
}

// The primary's row registered while the session's first workspace frame,
// built without it, waits for room in the outbox: the session's pusher still
// answers that publication, so the page learns of the row.
TEST(ReferenceControlStart, ARowPublishedWhileTheFirstWorkspaceFrameWaitsIsPushed) {
  // The stream rows are shared by the whole process. They are cleared before the test so that it
  // starts without a primary, and again after it so that the row it adds does not reach another
  // test.
  sm::testing::reset();
  auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace) -> rt::Task<void> {
    Session s;
    // Built by hand and not through `make_session`, because the workspace generation has to be in
    // the parts before the authority takes them.
    ReferenceControlParts parts = make_parts(s, start_registry(), std::make_shared<VisibleViewers>());
    parts.workspace = workspace;
    s.control = std::make_unique<ReferenceControl>(std::move(parts));
    // Room for one frame: the sources take it, and the workspace frame waits.
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(1);
    s.outbox.emplace(std::move(rx));
    ReferenceControl::Inputs inputs{.outbox = std::move(tx), .liveness_ready = s.ready};
    // Spawned, not awaited: with a single slot in the outbox, `initialize` cannot finish until
    // this test reads a frame, so awaiting it here would never return.
    auto initializing = rt::spawn(s.control->initialize(std::move(inputs)));
    while (s.outbox->len() < 1) co_await rt::sleep(std::chrono::milliseconds(1));
    // The full slot shows that the sources were sent; this pause lets `initialize` go on to the
    // workspace frame and block on it before the row appears.
    co_await rt::sleep(std::chrono::milliseconds(10));
    // The row must exist before the publication, since whoever is woken by the new generation
    // reads the rows as they are then.
    sm::register_primary(sm::SourceSel::display(1), "Built-in Display");
    workspace->publish();
    std::vector<std::string> first;
    // Taking the first frame frees the slot for the second, which arrives in a later turn, so the
    // outbox is drained repeatedly until both have come.
    while (first.size() < 2) {
      for (std::string& t : drain(*s.outbox)) first.push_back(std::move(t));
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(first, (std::vector<std::string>{"control:sources", "workspace"}));
    auto wiring = co_await std::move(initializing);
    // Two results are nested here: the outer one tells whether the spawned task ran to its end,
    // the inner one whether `initialize` succeeded. The pusher can be used only after both are
    // checked.
    EXPECT_TRUE(wiring && *wiring && (*wiring)->push);
    if (!wiring || !*wiring || !(*wiring)->push) co_return;
    // A pusher that began counting after the publication would see nothing new and wait. The
    // limit, five seconds of virtual time, turns that wait into a failed check.
    auto pushed = co_await rt::timeout(std::chrono::seconds(5), (*wiring)->push->changed());
    EXPECT_TRUE(pushed && *pushed) << "the row published meanwhile was never pushed";
    if (!pushed || !*pushed) co_return;
    const std::string text((*pushed)->begin() + 4, (*pushed)->end());
    EXPECT_NE(text.find(R"("sid":0)"), std::string::npos) << text;
  }(workspace));
  sm::testing::reset();
}

// The first workspace frame is built when it leaves the outbox: a row
// registered after it was queued is in it, so it can never arrive after a
// newer pushed list and put an older one back on the page.
TEST(ReferenceControlStart, TheFirstWorkspaceFrameListsTheRowsOfWhenItIsWritten) {
  // Same shared rows as in the test before: the start must find no primary, or the row could be in
  // the frame whenever that was built.
  sm::testing::reset();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s = make_session(start_registry(), std::make_shared<VisibleViewers>());
    auto wiring = co_await start(s);
    EXPECT_TRUE(wiring.has_value());
    // Registered when the frame is already queued but not yet read. The row can appear in it only
    // if the frame's content is made on reading.
    sm::register_primary(sm::SourceSel::display(1), "Built-in Display");
    std::optional<std::string> workspace;
    for (auto item = s.outbox->try_recv(); item; item = s.outbox->try_recv()) {
      if (const auto* current = std::get_if<SessionFrame::Workspace>(&item->item)) {
        // Builds the frame at this moment, as the push writer does when it takes the item, so it
        // lists the row added above.
        const FrameBuf frame = current->frame_current();
        workspace.emplace(frame.begin() + 4, frame.end());
      } else if (const auto* plain = std::get_if<SessionFrame::Frame>(&item->item)) {
        // A workspace frame queued ready-made is picked up as well. If the start ever sends one,
        // the test then fails on the absent row, which names the cause, and not on an absent
        // frame.
        const std::string text(plain->frame->begin() + 4, plain->frame->end());
        if (text.find(R"("t":"workspace")") != std::string::npos) workspace = text;
      }
    }
    EXPECT_TRUE(workspace.has_value());
    if (!workspace) co_return;
    EXPECT_NE(workspace->find(R"("sid":0)"), std::string::npos) << *workspace;
  }());
  sm::testing::reset();
}

// Fills the registry to its capacity, then starts one session more. The refusal has to come back
// as the error of `initialize` with nothing left behind: no visible viewer counted and no frame
// queued.
rt::Task<void> full_registry() {
  auto registry = start_registry();
  // Keeps the registrations alive until the end, so their places stay taken while the extra
  // session asks for one.
  std::vector<sr::Registration> held;
  for (std::size_t i = 0; i < sr::kCapacity; ++i) {
    auto reg = co_await registry->register_session(100 + i);
    if (reg) held.push_back(std::move(*reg));
  }
  auto viewers = std::make_shared<VisibleViewers>();
  Session s = make_session(registry, viewers);
  auto wiring = co_await start(s);
  EXPECT_FALSE(wiring.has_value());
  if (!wiring) EXPECT_EQ(wiring.error().text, std::string(kRegistryFull));
  // Nothing was sent and the session's count was given back.
  EXPECT_EQ(viewers->count(), 0u);
  EXPECT_TRUE(drain(*s.outbox).empty());
  // The refusal is told through the returned error; the authority does not end the session by
  // itself on this path.
  EXPECT_FALSE(s.shutdown->is_signalled());
}

TEST(ReferenceControlStart, AFullRegistryRefusesTheSessionAndGivesItsCountBack) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(full_registry());
}

// Ends the same session with the liveness flag set and unset. Both endings signal the shutdown
// handle, but the registry takes control away only from a session whose viewer had become ready.
TEST(ReferenceControlRetirement, RetiresRegistryControlOnlyOnceLivenessWasReadyAndAlwaysEndsTheSession) {
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "liveness ready" : "liveness not ready");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool ready) -> rt::Task<void> {
      auto registry = start_registry();
      Session s = make_session(registry, std::make_shared<VisibleViewers>());
      // Asked for before the start, as a later call is a fault; the object is then used after
      // `initialize` has registered the session.
      auto retirement = s.control->retirement(s.ready);
      auto wiring = co_await start(s);
      EXPECT_TRUE(wiring.has_value());
      const std::uint64_t id = *s.control->registry_session();
      EXPECT_TRUE(registry->is_controller(id));
      // Set after `initialize`, which shows that the flag is read when the control is retired and
      // not when the retirement is made.
      s.ready->store(ready);
      // The lease and the control task's entry both reach it: once.
      retirement->retire();
      retirement->retire();
      EXPECT_TRUE(s.shutdown->is_signalled());
      // Read with no await after the calls, so the registry must have let go of control by the
      // time `retire` returns.
      EXPECT_EQ(registry->is_controller(id), !ready);
    }(ready));
  }
}

// Each call out of its order is a fault of the caller.
TEST(ReferenceControlOrder, CallsOutOfOrderAreFaults) {
  // Each misuse is a coroutine of its own paired with the exact text of the fault it must raise.
  struct Case {
    const char* fault;
    std::function<rt::Task<void>(Session&)> misuse;
  };
  const std::vector<Case> cases = {
      {"initialize once",
       [](Session& s) -> rt::Task<void> {
         (void)co_await start(s);
         (void)co_await start(s);
       }},
      {"before initialize",
       [](Session& s) -> rt::Task<void> {
         (void)co_await start(s);
         (void)s.control->retirement(s.ready);
       }},
      {"initialized authority",
       [](Session& s) -> rt::Task<void> {
         Message claim(Message::Claim{});
         (void)s.control->dispatch(claim);
         // Makes this lambda a coroutine although it awaits nothing, so the fault is raised inside
         // the spawned task like the others.
         co_return;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Session s = make_session(start_registry(), std::make_shared<VisibleViewers>());
      // Run in a task of its own, so that the fault comes back as the join's error, where its text
      // can be compared, and does not end the test.
      auto joined = co_await rt::spawn(c.misuse(s));
      EXPECT_FALSE(joined.has_value());
      if (!joined) EXPECT_EQ(joined.error().text(), c.fault);
    }(c));
  }
}

// Two sessions on one registry: the first to start controls, the second rides. The visible count
// goes from 2 to 1 when the first hides, stays at 1 when that session is dropped, and reaches 0
// when the second goes.
rt::Task<void> controller_and_rider() {
  auto registry = start_registry();
  auto viewers = std::make_shared<VisibleViewers>();
  Session first = make_session(registry, viewers);
  Session second = make_session(registry, viewers);
  auto first_wiring = co_await start(first);
  auto second_wiring = co_await start(second);
  EXPECT_TRUE(first_wiring && second_wiring);
  if (!first_wiring || !second_wiring) co_return;
  (void)drain(*first.outbox);
  (void)drain(*second.outbox);
  EXPECT_EQ(viewers->count(), 2u);

  // The rider may not open a stream; its input goes back to the loop, which
  // gates it by the same permission.
  Message add(Message::StreamAdd{.op = "a1", .kind = "window", .id = 7});
  // A refusal is still an answer to the page. It comes as a task that has to be awaited before the
  // acknowledgement is in the outbox.
  Flow refused = second.control->dispatch(add);
  EXPECT_EQ(refused.kind(), Flow::Kind::wait);
  if (refused.kind() == Flow::Kind::wait) (void)co_await refused.take_task();
  EXPECT_EQ(drain(*second.outbox), std::vector<std::string>{"stream_ack"});
  // The loop asks this same permission for the input that dispatch hands back, so a rider's key
  // stops there.
  EXPECT_FALSE(second_wiring->permissions->may_act(true, *second.control->registry_session()));
  Message key(Message::Key{});
  EXPECT_EQ(second.control->dispatch(key).kind(), Flow::Kind::not_handled);

  // The controller's page hides: the rider takes control, and its own
  // role watch says so.
  Message hide(Message::Visible{.on = false});
  // Dispatch answers at once, but the hand-over goes through the registry's intents task. The
  // roles may be read only after the settling that follows.
  EXPECT_EQ(first.control->dispatch(hide).kind(), Flow::Kind::handled);
  co_await settle(registry);
  EXPECT_EQ(viewers->count(), 1u);
  EXPECT_TRUE(second_wiring->permissions->may_act(true, *second.control->registry_session()));
  EXPECT_EQ(second_wiring->role->borrow()->role, role_adapter::Role::controller);

  // Dropping a hidden session does not count it out again; dropping a
  // visible one does.
  first.control.reset();
  EXPECT_EQ(viewers->count(), 1u);
  second.control.reset();
  EXPECT_EQ(viewers->count(), 0u);
}

TEST(ReferenceControlDispatch, TheControllerActsTheRiderIsRefusedAndHidingHandsControlOn) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(controller_and_rider());
}

// The host's sources: two displays and a window.
class Sources final : public sm::CatalogProvider {
 public:
  std::vector<sm::CatalogEntry> catalog() const override {
    // Window 7 stays in this list whether or not it is on screen, which lets a case pick a listed
    // window that can no longer be aimed at. Window 9 is left out on purpose, for the refused
    // case.
    return {{.sel = sm::SourceSel::display(1), .label = "Built-in Display"},
            {.sel = sm::SourceSel::display(2), .label = "Studio Display"},
            {.sel = sm::SourceSel::window(7), .label = "Notes"}};
  }
  std::optional<sm::CatalogSnapshot> snapshot() const override { return std::nullopt; }
};

// Window 7, owned by process 42, when it is on screen.
class Windows final : public PointerTargets {
 public:
  explicit Windows(bool on_screen) : on_screen_(on_screen) {}
  std::optional<AimStream> get(std::uint32_t) override { return std::nullopt; }
  std::optional<std::uint32_t> input_version_of(std::uint32_t) override { return std::nullopt; }
  // Answers for window 7 alone, and only while it is on screen; otherwise there is nothing to
  // raise and no rectangle to aim input at.
  std::optional<WindowTarget> window_target(std::uint64_t window) override {
    if (!on_screen_ || window != 7) return std::nullopt;
    return WindowTarget{.owner_pid = 42, .bounds = {.x = 40, .y = 40, .w = 288, .h = 160}};
  }
  void raise_window(std::int32_t owner_pid, std::uint64_t window) override {
    raised.push_back(std::to_string(owner_pid) + "/" + std::to_string(window));
  }
  std::vector<std::string> raised;

 private:
  bool on_screen_;
};

// For each request, compares what the injector, the windows, the outbox, the workspace generation,
// the log and the primary's row show. An accepted request changes the row, publishes and sends the
// sources again; a refused one leaves them as they were.
TEST(ReferenceControlDispatch, SetSourceMovesThePrimaryAimsInputAtItAndResendsTheSources) {
  struct Case {
    const char* name;
    std::string kind;
    std::uint64_t id;
    bool controller;
    bool window_on_screen;
    std::vector<std::string> input;   // what the injector was told
    std::vector<std::string> raised;  // "pid/window"
    std::vector<std::string> frames;
    bool published;
    bool refused;  // logged "set_source refused"
  };
  // The window on screen is raised as "42/7" and input is aimed at its rectangle. Once it has left
  // the screen the primary still moves to it, but nothing is raised or aimed. A source that cannot
  // be picked is logged as refused, while a rider's request is dropped without that line.
  const std::vector<Case> cases = {
      {"a display", "display", 2, true, true, {"display 2"}, {}, {"control:sources"}, true, false},
      {"a window", "window", 7, true, true, {"rect 40,288"}, {"42/7"}, {"control:sources"}, true, false},
      {"a window gone from the screen", "window", 7, true, false, {}, {}, {"control:sources"}, true, false},
      {"not in the catalog", "window", 9, true, true, {}, {}, {}, false, true},
      {"an unknown kind", "tab", 1, true, true, {}, {}, {}, false, true},
      {"from a rider", "display", 2, false, true, {}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm::testing::reset();
    // The row starts on display 1, a source that none of the accepted cases asks for, so a move is
    // told apart from no change.
    sm::register_primary(sm::SourceSel::display(1), "Built-in Display");
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The receiver is global to the process, so it is put in place for each case and taken out
    // again before the case's log is judged.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto chains = std::make_shared<sm::testing::FakeChains>();
    auto catalog = std::make_shared<sm::SourceCatalog>();
    catalog->install(std::make_shared<Sources>());
    auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
    // Both sessions get the same ports, so either one's request would act on the same manager,
    // catalogue and workspace generation.
    StreamRequestPorts ports{
        .manager = std::make_shared<sm::StreamManager>(chains, std::make_shared<sm::testing::FakeRoutes>(),
                                                       std::make_shared<sm::testing::FakeBackend>(chains)),
        .catalog = catalog,
        .workspace = workspace};
    auto windows = std::make_shared<Windows>(c.window_on_screen);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c, StreamRequestPorts ports, std::shared_ptr<Windows> windows) -> rt::Task<void> {
      auto registry = start_registry();
      auto viewers = std::make_shared<VisibleViewers>();
      Session controller = make_session(registry, viewers, std::nullopt, ports, windows);
      Session rider = make_session(registry, viewers, std::nullopt, ports, windows);
      // Started first, so this session is the controller and the next one the rider.
      const auto controller_wiring = co_await start(controller);
      const auto rider_wiring = co_await start(rider);
      EXPECT_TRUE(controller_wiring && rider_wiring);
      Session& asking = c.controller ? controller : rider;
      (void)drain(*asking.outbox);
      const std::uint64_t before = ports.workspace->current();
      Message request(Message::SetSource{.kind = c.kind, .id = c.id});
      Flow flow = asking.control->dispatch(request);
      // Some requests are settled inside dispatch and others hand back a task with the remaining
      // work. The effects below are complete only after that task has run.
      if (flow.kind() == Flow::Kind::wait) {
        const ControlResult done = co_await flow.take_task();
        // A request that is turned down must not end the control loop, so the task succeeds in the
        // refused cases too.
        EXPECT_TRUE(done.has_value());
      }
      EXPECT_EQ(asking.sink->sent, c.input);
      EXPECT_EQ(windows->raised, c.raised);
      EXPECT_EQ(drain(*asking.outbox), c.frames);
      EXPECT_EQ(ports.workspace->current() != before, c.published);
    }(c, ports, windows));
    platform::log::testing::reset_global();
    EXPECT_EQ(log->count("set_source refused"), c.refused ? 1u : 0u) << ::testing::PrintToString(log->lines());
    // An accepted request leaves the row on the source that was asked for; in the other cases it
    // must still be display 1.
    const auto expected_primary =
        c.published ? (c.kind == "window" ? sm::SourceSel::window(c.id) : sm::SourceSel::display(c.id))
                    : sm::SourceSel::display(1);
    EXPECT_EQ(sm::get(sm::StreamId::PRIMARY)->source, expected_primary);
  }
  sm::testing::reset();
}

// The control task over a viewer's control stream: the viewer answers
// "control_ready" (or not), then stays silent or closes its stream.
TEST(ReferenceControlTask, ASilentPageEndsAfterTheGraceAndEveryEndingRetiresControlOnce) {
  using namespace std::chrono_literals;
  // Each case says what the viewer does and when the task must end, with which error, and whether
  // the registry's control went with it.
  struct Case {
    const char* name;
    bool ready;
    std::optional<rt::Duration> closes_at;  // none: silent from then on
    rt::Duration ends_at;
    std::optional<std::string> error;
    bool control_retired;  // the registry's control went with the session
  };
  // The silent page ends at 70 s: the lease runs out after 10 s, as the stalled-page test below
  // measures, and the session is then held for a grace of another 60 s. A page that closes its
  // stream ends at once, at 30 s, and without an error.
  const std::vector<Case> cases = {
      {"ready, then silent", true, std::nullopt, 70s, std::string(control_liveness::kLeaseExpired), true},
      {"ready, then closed", true, 30s, 30s, std::nullopt, true},
      {"never ready, then closed", false, 30s, 30s, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    stream_supervisor::Result result;
    rt::Duration took{};
    bool controller_after = false;
    // Lives outside the coroutine, so the shutdown handle can still be checked after the task and
    // the registry are gone.
    Session s;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto registry = start_registry();
      carrier::testing::MemoryCarrier carrier;
      auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
      // The binding exists only once the task has built its lease, while the viewer's script is
      // started earlier. The script waits on this channel until the branches are being built.
      auto [binding_tx, binding_rx] = rt::oneshot::channel<std::string>();
      auto [lease_tx, lease_rx] = rt::mpsc::channel<SessionFrame>(256);  // the lease's challenges, unread
      // Takes what it needs as parameters by value, so the copies live in the coroutine's own
      // frame for as long as the spawned task runs.
      auto script = [](carrier::testing::MemoryUniWriter writer, rt::oneshot::Receiver<std::string> binding_rx,
                       Case c) -> rt::Task<void> {
        auto binding = co_await std::move(binding_rx);
        if (!binding) co_return;
        const rt::Instant t0 = rt::now();
        if (c.ready) {
          (void)co_await writer.write(
              framed_json(R"({"t":"control_ready","version":1,"binding":")" + *binding + "\"}"));
        }
        // Returning here leaves the stream open, as the test still holds its own copy of the
        // writer. The host sees silence, not a close.
        if (!c.closes_at) co_return;
        co_await rt::sleep_until(t0 + *c.closes_at);
        (void)co_await writer.shutdown();
      };
      // Ends the script together with this block, should the control task finish first.
      rt::AbortOnDrop<void> viewer_task(rt::spawn(script(viewer.first, std::move(binding_rx), c)));
      const rt::Instant t0 = rt::now();
      std::optional<std::uint64_t> session;
      // Named: g++ 12 destroys an aggregate temporary inside a co_await
      // operand twice.
      ReferenceControlParts parts = make_parts(s, registry, std::make_shared<VisibleViewers>());
      ControlTaskInputs inputs;
      auto running = run_reference_control(
          carrier, std::move(parts), std::move(inputs),
          [&](ReferenceControlStart<carrier::testing::MemoryCarrier>& st) {
            (void)binding_tx.send(st.lease.binding());
            // Runs after `initialize`, so the owner cell already holds the registry session. It is
            // noted here to ask the registry about it once the task has ended; a role watch is
            // there only for a registered session.
            session = st.wiring.role ? std::optional<std::uint64_t>(s.shutdown->owner().load()) : std::nullopt;
            // The least the loop needs: the lease's outbox, an empty set of handlers and the
            // permissions. No push writer runs, so the first frames stay unsent and do not matter
            // to the timing.
            ControlBranches b;
            b.lease = st.lease.outbox(lease_tx);
            b.handlers = std::make_shared<MessageHandlers>();
            b.permissions = st.wiring.permissions;
            b.cid = st.wiring.connection_id;
            return b;
          });
      result = co_await std::move(running);
      took = rt::now() - t0;
      EXPECT_TRUE(session.has_value());
      // The registry is local to this coroutine, so its answer is taken now and compared outside.
      if (session) controller_after = registry->is_controller(*session);
    }());
    platform::log::testing::reset_global();
    // Exact equality works because virtual time moves from one timer to the next and does not run
    // on with the work done.
    EXPECT_EQ(took, c.ends_at);
    EXPECT_EQ(result.has_value(), !c.error.has_value());
    if (!result && c.error) EXPECT_EQ(result.error().text, *c.error);
    // The task's own line, beside the loop's account of its end.
    EXPECT_EQ(log->count("control ended: " + std::string(control_liveness::kLeaseExpired)), c.error ? 1u : 0u)
        << ::testing::PrintToString(log->lines());
    // A page that was never ready leaves the registry's control where it was, the same rule as in
    // the retirement test.
    EXPECT_EQ(controller_after, !c.control_retired);
    // The session itself ends with its control, however it ended.
    EXPECT_TRUE(s.shutdown->is_signalled());
  }
}

using carrier::testing::read_until;

// One viewer page: its carrier, its side of the control stream and the
// session's control task.
struct Page {
  // The control task keeps a reference to this carrier, so a page must stay in place and outlive
  // its task; the tests hold pages by pointer for that reason. It also has to be declared before
  // `viewer`, which is opened on it.
  carrier::testing::MemoryCarrier carrier;
  std::pair<carrier::testing::MemoryUniWriter, carrier::testing::MemoryUniReader> viewer =
      carrier.viewer_open_bi(carrier::LanePriority::Control);
  Session s;
  std::optional<rt::JoinHandle<stream_supervisor::Result>> task;

  void open(std::shared_ptr<sr::SessionRegistry> registry, std::shared_ptr<VisibleViewers> viewers,
            const rt::watch::Receiver<LadderState>& ladder) {
    ReferenceControlParts parts = make_parts(s, std::move(registry), std::move(viewers));
    ControlTaskInputs inputs;
    task.emplace(rt::spawn(run_reference_control(carrier, std::move(parts), std::move(inputs),
                                                 [ladder](ReferenceControlStart<carrier::testing::MemoryCarrier>& st) {
                                                   // The real branches, push writer included, so roles
                                                   // and first frames travel over the carrier. The
                                                   // ladder receiver is captured by copy because the
                                                   // spawned task outlives the call to `open`.
                                                   return reference_branches(st,
                                                                             ReferencePushSources{.ladder = ladder});
                                                 })));
  }
  // Takes the text by value: callers name the task first and await it later, when a temporary
  // string would already be gone.
  rt::Task<void> say(std::string json) { (void)co_await viewer.first.write(framed_json(json)); }
};

// The page's viewer closes its control stream: its session ends, and ends well.
rt::Task<void> leave(Page& page) {
  // Closing the viewer's side is the ordinary way for a session to end, so the task must finish
  // without an error. The handle is used up by the await and then cleared.
  auto closing = page.viewer.first.shutdown();
  (void)co_await std::move(closing);
  auto ended = co_await std::move(*page.task);
  EXPECT_TRUE(ended.has_value());
  page.task.reset();
}

bool holds(const std::vector<std::string>& frames, const std::string& text) {
  for (const std::string& f : frames) {
    if (f.find(text) != std::string::npos) return true;
  }
  return false;
}

// Follows control between two pages by the role frames they receive: the first page holds it,
// hiding passes it to the second, and a claim brings it back.
rt::Task<void> pages_over_the_wire() {
  auto registry = start_registry();
  auto viewers = std::make_shared<VisibleViewers>();
  auto [ladder_tx, ladder_rx] = rt::watch::channel(LadderState{});
  auto first = std::make_unique<Page>();
  auto second = std::make_unique<Page>();
  first->open(registry, viewers, ladder_rx);
  // Waiting for the workspace frame before the second page opens makes sure that the first one
  // registered first and so controls.
  const auto first_frames = co_await read_until(first->viewer.second, R"("t":"workspace")");
  second->open(registry, viewers, ladder_rx);
  const auto second_frames = co_await read_until(second->viewer.second, R"("t":"workspace")");

  // Each page hears its role, then the sources and the workspace.
  EXPECT_TRUE(holds(first_frames, R"({"t":"role","role":"controller","gen":1})"))
      << ::testing::PrintToString(first_frames);
  EXPECT_TRUE(holds(first_frames, R"("t":"sources")"));
  EXPECT_TRUE(holds(second_frames, R"({"t":"role","role":"rider","gen":1})"))
      << ::testing::PrintToString(second_frames);

  // The controller's page hides: the rider hears it controls, at g+2.
  auto hide = first->say(R"({"t":"vis","on":false})");
  co_await std::move(hide);
  // Reads on from where the earlier read stopped, so the role found here is a new frame and not
  // the one from the start.
  const auto handed = co_await read_until(second->viewer.second, R"("role":"controller")");
  EXPECT_TRUE(holds(handed, R"({"t":"role","role":"controller","gen":3})")) << ::testing::PrintToString(handed);

  // Shown again, "Take control" moves it back.
  auto show = first->say(R"({"t":"vis","on":true})");
  co_await std::move(show);
  auto take = first->say(R"({"t":"claim"})");
  co_await std::move(take);
  // Waits for the generation and not for the role's name: the hand-over was 3, and the claim must
  // raise it to 4.
  const auto back = co_await read_until(first->viewer.second, R"("gen":4)");
  EXPECT_TRUE(holds(back, R"({"t":"role","role":"controller","gen":4})")) << ::testing::PrintToString(back);

  // Both pages leave: their sessions end and give their counts back.
  for (Page* page : {first.get(), second.get()}) co_await leave(*page);
  first.reset();
  second.reset();
  EXPECT_EQ(viewers->count(), 0u);
}

TEST(ReferenceControlTask, PagesHearTheirRolesAndHidingOrClaimingMovesControlOverTheWire) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(pages_over_the_wire());
}

// The value of `"key":"..."` in a frame's JSON; empty when it has none.
std::string member(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const std::size_t at = json.find(open);
  if (at == std::string::npos) return {};
  const std::size_t from = at + open.size();
  return json.substr(from, json.find('"', from) - from);
}

// A controller whose page stalls (it reads nothing and answers nothing) on
// a still screen: once its lease runs out, the waiting page controls at
// once, while the stalled session is held in its grace; its pong brings it
// back as a rider.
rt::Task<void> stalled_controller(std::shared_ptr<platform::log::testing::RecordingReceiver> log) {
  using namespace std::chrono_literals;
  auto registry = start_registry();
  auto viewers = std::make_shared<VisibleViewers>();
  auto [ladder_tx, ladder_rx] = rt::watch::channel(LadderState{});
  auto first = std::make_unique<Page>();
  auto second = std::make_unique<Page>();
  first->open(registry, viewers, ladder_rx);
  const auto offer = co_await read_until(first->viewer.second, R"("t":"control_cap")");
  if (offer.empty()) {
    ADD_FAILURE() << "no lease offer";
    co_return;
  }
  // Reading stops at the offer, so the last frame returned is the one that carries the binding.
  const std::string binding = member(offer.back(), "binding");
  auto ready = first->say(R"({"t":"control_ready","version":1,"binding":")" + binding + "\"}");
  co_await std::move(ready);
  // The measure for the times below. The lease is answered once here and then left alone, which
  // starts the stall.
  const rt::Instant ready_at = rt::now();
  second->open(registry, viewers, ladder_rx);
  const auto riding = co_await read_until(second->viewer.second, R"("t":"workspace")");
  EXPECT_TRUE(holds(riding, R"({"t":"role","role":"rider","gen":1})")) << ::testing::PrintToString(riding);

  // Nobody sends anything from here on, so the virtual clock runs forward until the first page's
  // lease lapses and the registry hands control over.
  const auto handed = co_await read_until(second->viewer.second, R"("role":"controller")");
  EXPECT_TRUE(holds(handed, R"({"t":"role","role":"controller","gen":3})")) << ::testing::PrintToString(handed);
  EXPECT_EQ(rt::now() - ready_at, 10s) << "handed on when the lease ran out, not after the grace";
  EXPECT_FALSE(first->task->is_finished()) << "the stalled session is held in its grace";

  // The page wakes up 20 s into its stall: it reads what queued and answers
  // the newest challenge.
  co_await rt::sleep_until(ready_at + 20s);
  // The stalled page finds, among the frames queued for it, that it was made a rider at the same
  // generation 3 at which the other page took control.
  const auto queued = co_await read_until(first->viewer.second, R"("role":"rider")");
  EXPECT_TRUE(holds(queued, R"({"t":"role","role":"rider","gen":3})")) << ::testing::PrintToString(queued);
  std::string newest;
  // Several challenges may have queued during the stall. The loop takes them one after another
  // until nothing is left unread, so the id it keeps belongs to the newest.
  for (;;) {
    auto next = co_await read_until(first->viewer.second, R"("t":"control_challenge")");
    if (next.empty()) {
      ADD_FAILURE() << "no challenge";
      co_return;
    }
    newest = member(next.back(), "id");
    if (first->viewer.second.unread() == 0) break;
  }
  // The answer must name both the lease's binding and the challenge. It arrives 20 s into the
  // stall, within the 70 s after which the session would have ended.
  auto pong = first->say(R"({"t":"control_pong","binding":")" + binding + R"(","id":")" + newest + "\"}");
  co_await std::move(pong);
  // The loop hands the pong to the lease, which tells the registry.
  for (int turn = 0; turn < 10'000 && log->count("liveness renewed") == 0; ++turn) co_await rt::yield_now();
  auto probe = co_await registry->register_session(99);  // orders after the renewal
  EXPECT_TRUE(probe.has_value());
  // The waiting above yields and does not sleep, so the clock must still stand at 20 s; a later
  // time would mean that something slept in between.
  EXPECT_EQ(rt::now() - ready_at, 20s);
  EXPECT_FALSE(first->task->is_finished());
  // Renewing the lease keeps the session but does not give control back: the page that took over
  // goes on controlling.
  EXPECT_FALSE(registry->is_controller(first->s.shutdown->owner().load()));
  EXPECT_TRUE(registry->is_controller(second->s.shutdown->owner().load()));

  // The page that had lapsed ends as well as the other, which shows that the renewal left no error
  // behind.
  for (Page* page : {first.get(), second.get()}) co_await leave(*page);
}

TEST(ReferenceControlTask, AStalledControllersControlGoesToTheWaitingPageWhenItsLeaseRunsOut) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(stalled_controller(log));
  platform::log::testing::reset_global();
  // One lapse and one renewal, each logged once: the lease must not report the same change to the
  // registry again at later challenges.
  EXPECT_EQ(log->count("control released (liveness lapsed)"), 1u) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(log->count("liveness renewed"), 1u) << ::testing::PrintToString(log->lines());
}

}  // namespace
}  // namespace tavric_host::control::authority
