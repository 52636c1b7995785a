// A viewer's stream and window-resize requests end to end: the viewer's frames travel an
// in-memory carrier into the session's control task, the actor authority
// turns them into commands for a real host-control actor on the synthetic
// ports ("caps" commits the latched multistream wire first; egress
// reconciles are applied at once), and the push writer writes the actor's
// answer back to the viewer. With a capture side that runs every chain it
// is asked to start, the primary stream goes live once its chain registers
// its display, and a subscription to it lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/actor_loop/actor.h"
#include "host-control/outcome/decision.h"
#include "host-control/synthetic_world/synthetic.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/testing/actor_session.h"
#include "host/viewer_control/control/testing/applying_egress.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_control/control/testing/running_chains.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using namespace std::chrono_literals;
using testing::admit_viewer;
using testing::spawn_actor;
using testing::stop_actor;
using testing::viewer_admission;

#define E2E_ASSERT(c)               \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

struct LocalViewerPush final : PushPermissions {
  bool is_control_principal() const override { return true; }
  bool is_remote() const override { return false; }
  bool console_only() const override { return false; }
};

// Reads the viewer's side of the control stream until a frame whose "t" is
// `kind`; every frame read on the way is kept in `seen`.
rt::Task<std::optional<std::string>> read_until(carrier::testing::MemoryUniReader& reader, std::string_view kind,
                                                std::vector<std::string>& seen) {
  // Keys come in the frame's own order ("t" first in most, sorted in some).
  const std::string tag = "\"t\":\"" + std::string(kind) + "\"";
  for (;;) {
    auto head = co_await reader.read_exact(4);
    if (!head) co_return std::nullopt;
    const std::size_t n =
        (std::size_t{(*head)[0]} << 24) | (std::size_t{(*head)[1]} << 16) | (std::size_t{(*head)[2]} << 8) | (*head)[3];
    auto json = co_await reader.read_exact(n);
    if (!json) co_return std::nullopt;
    seen.emplace_back(json->begin(), json->end());
    if (seen.back().find(tag) != std::string::npos) co_return seen.back();
  }
}

// The workspace row state of an active stream.
constexpr std::uint8_t kActiveRow = 5;

// Waits until the host's workspace lists the primary stream as active.
rt::Task<bool> primary_active(rt::watch::Receiver<std::optional<hc::outcome::publication::Workspace>> workspace) {
  for (;;) {
    const std::optional<hc::outcome::publication::Workspace> seen = *workspace.borrow_and_update();
    if (seen && std::any_of(seen->rows.begin(), seen->rows.end(), [](const auto& row) {
          return row.sid == hc::ids::kPrimaryStream && row.state == kActiveRow;
        })) {
      co_return true;
    }
    if (!(co_await workspace.changed())) co_return false;
  }
}

// The session's control task over an in-memory carrier, as the viewer sees
// it from its end of the control stream. The push writer answers a local
// control principal; the ladder and the logout stay as they start.
struct ViewerOnCarrier {
  using Start = ControlStart<carrier::testing::MemoryCarrier, ActorControl, SessionFrame>;

  carrier::testing::MemoryCarrier carrier;
  std::pair<carrier::testing::MemoryUniWriter, carrier::testing::MemoryUniReader> viewer =
      carrier.viewer_open_bi(carrier::LanePriority::Control);
  // Shared by the authority under test and the control task's branches.
  std::shared_ptr<testing::FixedPermissions> permissions = std::make_shared<testing::FixedPermissions>();
  std::pair<rt::watch::Sender<LadderState>, rt::watch::Receiver<LadderState>> ladder =
      rt::watch::channel<LadderState>(LadderState{});
  std::pair<rt::oneshot::Sender<std::monostate>, rt::oneshot::Receiver<std::monostate>> logout =
      rt::oneshot::channel<std::monostate>();

  // The authority's parts for `session` when the viewer may act and its
  // multistream wire is latched.
  ActorControlParts acting(std::shared_ptr<tavric_host_control::handles::SessionHandle> session) const {
    return ActorControlParts{.session = std::move(session),
                             .may_act = [] { return true; },
                             .wire_latched = [] { return true; },
                             .permissions = permissions};
  }

  // Spawns the control task with `actor` as its authority; with
  // `workspace_push` the push writer also sends the actor's workspace
  // publications. Once: the branches take the ladder and the logout.
  rt::JoinHandle<ControlResult> start(ActorControl& actor, bool workspace_push = false) {
    auto branches = [this, workspace_push](Start& s) {
      PushInputs push{.outbox = std::move(*s.outbox_rx),
                      .ladder = std::move(ladder.second),
                      .permissions = std::make_shared<const LocalViewerPush>(),
                      .logout = std::move(logout.second)};
      if (workspace_push) push.workspace = std::move(s.wiring.push);
      ControlBranches b;
      b.push = push_over_lane(std::move(s.writer), std::move(push));
      b.handlers = std::make_shared<testing::RecordingHandlers>();
      b.permissions = permissions;
      return b;
    };
    return rt::spawn(run_control_with_authority<SessionFrame>(carrier, actor, ControlTaskInputs{}, branches));
  }
};

struct E2eCase {
  std::string name;
  std::vector<std::string> viewer;  // frames, in order, before the wait for "stream_ack"
  std::string ack;
  // The capture side runs the primary chain and it registers its display
  // before the viewer's first frame; otherwise the chain's start is held.
  bool primary_live = false;
};

TEST(ActorControlEndToEnd, StreamSubAfterTheWireIsLatchedIsAcceptedThroughTheCarrier) {
  using tavric_host_control::synthetic_world::SyntheticWorld;
  const std::string caps = R"({"t":"caps","multistream":true,"max_streams":4})";
  const std::vector<E2eCase> cases = {
      // Accepted; no lane is listed yet, since the primary chain's start is
      // still held by the synthetic world.
      {"latched first",
       {caps, R"({"t":"stream_sub","op":"sub-1","sids":[0]})"},
       R"({"t":"stream_ack","op":"sub-1","ok":true,"sids":[],"reason":""})"},
      {"focus after caps",
       {caps, R"({"t":"stream_focus","op":"f-1","sid":0})"},
       R"({"t":"stream_ack","op":"f-1","ok":false,"sids":[],"reason":"no_such_stream"})"},
      // Enabling the primary capture puts sid 0 in the controller's
      // subscription, answered at once whether or not its chain runs yet.
      {"primary capture after caps",
       {caps, R"({"t":"primary_capture","op":"p-1","enabled":true})"},
       R"({"t":"stream_ack","op":"p-1","ok":true,"sids":[0],"reason":""})"},
      {"before caps",
       {R"({"t":"stream_sub","op":"sub-1","sids":[0]})"},
       R"({"t":"stream_ack","op":"sub-1","ok":false,"sids":[],"reason":"no_multistream_wire"})"},
      // The primary stream is live: the subscription carries it at once.
      {"primary live",
       {caps, R"({"t":"stream_sub","op":"sub-1","sids":[0]})"},
       R"({"t":"stream_ack","op":"sub-1","ok":true,"sids":[0],"reason":""})",
       true},
      {"primary live, subscribed with a stream that does not exist",
       {caps, R"({"t":"stream_sub","op":"sub-2","sids":[0,7]})"},
       R"({"t":"stream_ack","op":"sub-2","ok":true,"sids":[0],"reason":""})",
       true},
      {"primary live, before caps",
       {R"({"t":"stream_sub","op":"sub-1","sids":[0]})"},
       R"({"t":"stream_ack","op":"sub-1","ok":false,"sids":[],"reason":"no_multistream_wire"})",
       true},
  };
  for (const E2eCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    std::optional<std::string> ack;
    std::vector<std::string> seen;
    ControlResult ended = std::unexpected(ControlError{"not run"});
    runtime.block_on([&]() -> rt::Task<void> {
      auto world = std::make_shared<SyntheticWorld>();
      auto chains = std::make_shared<testing::RunningChains>(world);
      auto ports = testing::applying_egress_ports(world);
      if (c.primary_live) ports.chains = chains;
      auto actor_host = spawn_actor(std::move(ports));
      auto admitted = co_await admit_viewer(actor_host, viewer_admission(21));
      E2E_ASSERT(admitted.has_value());
      if (c.primary_live) {
        E2E_ASSERT(chains->starts() == 1);
        E2E_ASSERT(chains->register_primary());
        E2E_ASSERT(actor_host.watches.has_value());
        E2E_ASSERT((co_await rt::timeout(10s, primary_active(actor_host.watches->workspace))).value_or(false));
      }

      ViewerOnCarrier lane;
      ActorControl actor(lane.acting(admitted->activated.handle));
      auto control = lane.start(actor);

      for (const std::string& json : c.viewer) (void)co_await lane.viewer.first.write(framed_json(json));
      auto got = co_await rt::timeout(10s, read_until(lane.viewer.second, "stream_ack", seen));
      if (got) ack = *got;

      (void)co_await lane.viewer.first.shutdown();  // the viewer closes: the control task ends
      auto result = co_await std::move(control);
      if (result.has_value()) ended = *result;

      co_await stop_actor(actor_host);
    }());
    EXPECT_EQ(ack.value_or("(none)"), c.ack) << "frames seen: " << ::testing::PrintToString(seen);
    EXPECT_TRUE(ended.has_value()) << ended.error().text;
  }
}

// A lane's end reaches the actor through the sink its binding carries: the
// primary lane failing ends the session (a viewer whose only picture lane is
// gone would otherwise watch a frozen picture for as long as it stays), so
// the session's ingress is revoked.
TEST(ActorControlEndToEnd, AFailedPrimaryLaneEndsItsSession) {
  using tavric_host_control::handles::IngressState;
  using tavric_host_control::synthetic_world::SyntheticWorld;
  using Reason = tavric_host_control::model::stream::EgressLaneEndReason;
  const std::string caps = R"({"t":"caps","multistream":true,"max_streams":4})";
  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::optional<std::string> ack;
  std::vector<std::string> seen;
  std::optional<IngressState> before;
  std::optional<IngressState> after;
  runtime.block_on([&]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto chains = std::make_shared<testing::RunningChains>(world);
    auto egress = std::make_shared<testing::ApplyingEgress>();
    auto ports = testing::applying_egress_ports(world, egress);
    ports.chains = chains;
    auto actor_host = spawn_actor(std::move(ports));
    auto admitted = co_await admit_viewer(actor_host, viewer_admission(21));
    E2E_ASSERT(admitted.has_value());
    E2E_ASSERT(chains->register_primary());
    E2E_ASSERT(actor_host.watches.has_value());
    E2E_ASSERT((co_await rt::timeout(10s, primary_active(actor_host.watches->workspace))).value_or(false));

    ViewerOnCarrier lane;
    ActorControl actor(lane.acting(admitted->activated.handle));
    auto control = lane.start(actor);
    (void)co_await lane.viewer.first.write(framed_json(caps));
    (void)co_await lane.viewer.first.write(framed_json(R"({"t":"stream_sub","op":"sub-1","sids":[0]})"));
    ack = (co_await rt::timeout(10s, read_until(lane.viewer.second, "stream_ack", seen))).value_or(std::nullopt);
    co_await rt::sleep(100ms);
    before = admitted->activated.fence->state();

    E2E_ASSERT(!egress->held.empty());
    const auto& bound = egress->held.back();
    E2E_ASSERT(bound.sid == tavric_host_control::ids::kPrimaryStream && bound.sink != nullptr);
    E2E_ASSERT(bound.sink->lane_terminated(Reason{Reason::Kind::TransportFailed, "unstarted carrier park"}));
    co_await rt::sleep(100ms);
    after = admitted->activated.fence->state();

    (void)co_await lane.viewer.first.shutdown();
    (void)co_await std::move(control);
    co_await stop_actor(actor_host);
  }());
  EXPECT_EQ(ack.value_or("(none)"), R"({"t":"stream_ack","op":"sub-1","ok":true,"sids":[0],"reason":""})");
  EXPECT_EQ(before, std::optional(IngressState::Open));
  EXPECT_EQ(after, std::optional(IngressState::Revoked));
}

// An input owner that applies every resize as asked and counts them.
class ApplyingOwner final : public ActorInputOwner {
 public:
  rt::Task<bool> submit_wait_received(std::vector<input::ClientMessage>, rt::Instant, std::uint32_t, bool) override {
    co_return true;
  }
  rt::Task<bool> submit_wait(std::vector<input::ClientMessage> batch, rt::oneshot::Sender<ResizeOutcome> reply,
                             std::uint32_t, bool) override {
    const auto* resize = batch.empty() ? nullptr : batch.front().get_if<input::ClientMessage::WindowResize>();
    if (resize == nullptr) co_return false;
    ++applied;
    (void)reply.send(ResizeApplied{resize->w, resize->h});
    co_return true;
  }
  int applied = 0;
};

TEST(ActorControlEndToEnd, WindowResizeThroughTheCarrierIsOneAttemptPerTwoHundredMilliseconds) {
  using tavric_host_control::synthetic_world::SyntheticWorld;
  auto resize = [](const std::string& op) {
    return R"({"t":"window_resize","op":")" + op + R"(","sid":3,"gen":2,"w":800,"h":600})";
  };
  auto applied = [](const std::string& op) {
    return R"({"constrained":false,"gen":2,"h":600,"ok":true,"op":")" + op +
           R"(","sid":3,"t":"window_resize_ack","w":800})";
  };
  const std::string limited =
      R"({"gen":2,"ok":false,"op":"r-2","reason":"rate_limited","sid":3,"t":"window_resize_ack"})";
  struct Step {
    rt::Duration after;  // since the previous request
    std::string op;
    std::string ack;
  };
  // 0 ms applied; 100 ms limited; 199 ms after the first still limited;
  // 200 ms after the first applied again.
  const std::vector<Step> steps = {
      {0ms, "r-1", applied("r-1")}, {100ms, "r-2", limited}, {99ms, "r-2", limited}, {1ms, "r-3", applied("r-3")}};
  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::vector<std::string> acks;
  std::vector<std::string> seen;
  auto owner = std::make_shared<ApplyingOwner>();
  runtime.block_on([&]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto actor_host = spawn_actor(testing::applying_egress_ports(world));
    auto admitted = co_await admit_viewer(actor_host, viewer_admission(21));
    E2E_ASSERT(admitted.has_value());

    ViewerOnCarrier lane;
    ActorControlParts parts = lane.acting(admitted->activated.handle);
    parts.input = owner;
    ActorControl actor(std::move(parts));
    auto control = lane.start(actor);

    for (const Step& step : steps) {
      co_await rt::sleep(step.after);
      (void)co_await lane.viewer.first.write(framed_json(resize(step.op)));
      auto got = co_await rt::timeout(10s, read_until(lane.viewer.second, "window_resize_ack", seen));
      acks.push_back(got && *got ? **got : "(none)");
    }

    (void)co_await lane.viewer.first.shutdown();
    (void)co_await std::move(control);
    co_await stop_actor(actor_host);
  }());
  ASSERT_EQ(acks.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(acks[i], steps[i].ack) << "frames seen: " << ::testing::PrintToString(seen);
  }
  EXPECT_EQ(owner->applied, 2) << "a limited request never reaches the input owner";
}

// The actor's own workspace publication reaches the viewer: the
// subscription queued by initialize frames what the actor shows when the
// writer takes it, and the push writer's workspace source (the authority's
// ActorPush over the host watch) sends the next publication — the primary
// stream going live once its chain registers its display.
TEST(ActorControlEndToEnd, TheActorsWorkspacePublicationsReachTheViewer) {
  using tavric_host_control::synthetic_world::SyntheticWorld;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::vector<std::string> workspaces;
  std::vector<std::string> seen;
  runtime.block_on([&]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto chains = std::make_shared<testing::RunningChains>(world);
    auto ports = testing::applying_egress_ports(world);
    ports.chains = chains;
    auto actor_host = spawn_actor(std::move(ports));
    E2E_ASSERT(actor_host.watches.has_value());
    auto admitted = co_await admit_viewer(actor_host, viewer_admission(21));
    E2E_ASSERT(admitted.has_value());

    ViewerOnCarrier lane;
    ActorControl actor(ActorControlParts{.session = admitted->activated.handle,
                                         .workspace = actor_host.watches->workspace,
                                         .permissions = lane.permissions});
    auto control = lane.start(actor, /*workspace_push=*/true);

    auto first = co_await rt::timeout(10s, read_until(lane.viewer.second, "workspace", seen));
    if (first && *first) workspaces.push_back(**first);
    E2E_ASSERT(chains->register_primary());
    for (int i = 0; i < 4 && (workspaces.empty() || workspaces.back().find(R"("state":"active")") == std::string::npos);
         ++i) {
      auto next = co_await rt::timeout(10s, read_until(lane.viewer.second, "workspace", seen));
      if (!next || !*next) break;
      workspaces.push_back(**next);
    }

    (void)co_await lane.viewer.first.shutdown();
    (void)co_await std::move(control);
    co_await stop_actor(actor_host);
  }());
  ASSERT_GE(workspaces.size(), 2U) << ::testing::PrintToString(seen);
  EXPECT_EQ(workspaces.front(), R"({"t":"workspace","streams":[]})") << "the primary is not listed while it starts";
  EXPECT_EQ(workspaces.back(),
            R"({"t":"workspace","streams":[{"sid":0,"gen":0,"state":"active","kind":"display","id":0,)"
            R"("label":"Main display"}]})");
}

// A session whose root gave the authority its retirement runs the control
// liveness lease without the caller building its branch: the viewer is
// offered the lease on the control stream, and the end of the control runs
// the root's retirement once.
TEST(ActorControlEndToEnd, ASessionRootsRetirementBringsTheLease) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  int retired = 0;
  std::optional<std::string> offer;
  std::vector<std::string> seen;
  runtime.block_on([&]() -> rt::Task<void> {
    ViewerOnCarrier lane;
    ActorControl actor(ActorControlParts{.permissions = lane.permissions,
                                         .retirement = control_liveness::Retirement::make([&] { ++retired; })});
    auto control = lane.start(actor);
    // The offer's members are in byte order, so "t" is not first: read for
    // a while and look.
    (void)co_await rt::timeout(3s, read_until(lane.viewer.second, "none", seen));
    for (const std::string& frame : seen) {
      if (frame.find(R"("t":"control_cap")") != std::string::npos) offer = frame;
    }
    (void)co_await lane.viewer.first.shutdown();
    (void)co_await std::move(control);
  }());
  EXPECT_TRUE(offer.has_value()) << ::testing::PrintToString(seen);
  EXPECT_EQ(retired, 1);
}

}  // namespace
}  // namespace tavric_host::control::authority
