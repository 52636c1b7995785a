// Sessions through a real host-control actor on the synthetic ports, with the
// role adapter as its input ports: direct admission of the local owner,
// remote admission through an in-memory authorisation bridge, activation,
// the monitor, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/actor_loop/actor.h"
#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"
#include "host/sessions/actor_session/admission.h"
#include "host/sessions/actor_session/testing/recording_display.h"
#include "host/sessions/actor_session/testing/synthetic_actor.h"
#include "host/viewer_control/role_adapter/testing/fakes.h"
#include "host/web/authz/testing/memory_authz.h"

namespace tavric_host::actor_session {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using namespace std::chrono_literals;
using authz::RegistryKey;
using authz::testing::MemoryAuthz;
using authz::testing::ScriptedRenewal;
using role_adapter::Role;

#define SESSION_ASSERT(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

constexpr RegistryKey kViewer{7, 1};

// The actor of the tests, with the remote viewer's admission.
struct ActorRig : testing::SyntheticActor {
  ActorAdmission remote(std::shared_ptr<MemoryAuthz> authz, std::uint64_t connection) const {
    return ActorAdmission{std::move(authz),
                          kViewer,
                          actor.admissions(),
                          hc::command::VerifiedAdmission{hc::command::ConnectionId{connection},
                                                         hc::ids::AuthorizationIncarnation{connection},
                                                         hc::ids::AuthorizationRevision{1},
                                                         hc::command::PrincipalKey("viewer@example.org"),
                                                         {},
                                                         {}},
                          std::nullopt,
                          roles};
  }
};

LocalOwner owner() {
  return LocalOwner{"alice", hc::command::ConnectionId{1}, hc::ids::AuthorizationIncarnation{1},
                    hc::ids::AuthorizationRevision{1}};
}

// The local owner: admitted directly, activated once the actor commits the
// session (first in, so controller), counted while it lives and let go on drop.
TEST(ActorSessionTest, TheLocalOwnerIsAdmittedDirectlyActivatedCountedAndReleasedOnDrop) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ActorRig rig;
    auto counts = std::make_shared<testing::DisplayCounts>();
    const auto active = std::make_shared<ActiveSessions>();
    const auto before = active->count();

    auto admitted = co_await Admitted::direct_with_startup(owner(), std::nullopt, rig.actor.admissions(), rig.roles);
    SESSION_ASSERT(admitted.has_value());
    EXPECT_FALSE(admitted->monitor.is_authorised());
    EXPECT_FALSE(admitted->authz);
    // The root is told which session it attaches to before activation.
    const auto admitted_as = admitted->monitor.session();
    SESSION_ASSERT(admitted_as.has_value());
    auto [activation, monitor] = std::move(*admitted).split(40, testing::recording_display(counts), active);
    auto session = co_await RootActivation::activated(std::move(activation));
    SESSION_ASSERT(session.has_value());
    EXPECT_EQ(session->session(), *admitted_as);

    EXPECT_EQ(session->role().borrow()->role, Role::controller);
    EXPECT_EQ(active->count(), before + 1);
    EXPECT_EQ(counts->live(), 1);
    const bool live = co_await rig.until_live(1);
    EXPECT_TRUE(live);
    auto entry = rig.roles.session(session->session());
    EXPECT_TRUE(entry && entry->has_publisher && entry->identity == 40);
    // The session object speaks to the actor: the visibility of a stream
    // generation the session was never given is refused by the actor itself,
    // not before it.
    const hc::ids::StreamId primary{0};
    const hc::ids::Generation never_given{9};
    auto hidden = co_await session->stream_visibility_changed(primary, never_given, false);
    EXPECT_TRUE(!hidden && std::holds_alternative<hc::handles::Refused>(hidden.error()));

    const auto id = session->session();
    session.reset();
    EXPECT_EQ(active->count(), before);
    EXPECT_EQ(counts->live(), 0);
    entry = rig.roles.session(id);
    EXPECT_TRUE(entry && !entry->has_publisher);

    auto stop = stream_supervisor::StopSignal::create();
    stop->trigger();
    const std::uint8_t stopped = co_await SessionMonitor::run(std::move(monitor), 10s, stop);
    EXPECT_EQ(stopped, 255);
    co_await rig.stop();
  }());
}

// The session root awaits the actor's commit on the activation route itself
// and builds the session from it: registered with the role adapter at the
// committed role, counted and holding the display until it is dropped.
TEST(ActorSessionTest, ASessionBuiltFromACommitTheRootAwaitedIsRegisteredAndCounted) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ActorRig rig;
    auto counts = std::make_shared<testing::DisplayCounts>();
    const auto active = std::make_shared<ActiveSessions>();
    const auto before = active->count();
    auto admitted = co_await Admitted::direct_with_startup(owner(), std::nullopt, rig.actor.admissions(), rig.roles);
    SESSION_ASSERT(admitted.has_value());
    const auto admitted_as = admitted->monitor.session();
    SESSION_ASSERT(admitted_as.has_value());
    auto reply = co_await std::move(admitted->activation).activated();
    SESSION_ASSERT(reply.has_value());
    EXPECT_EQ(admitted->monitor.task_lease(), reply->fence->task());
    {
      ActorSession session = ActorSession::from_commit(
          SessionParts{rig.roles, nullptr, 41, testing::recording_display(counts), active}, std::move(*reply));
      EXPECT_EQ(session.session(), *admitted_as);
      EXPECT_EQ(session.role().borrow()->role, Role::controller);
      EXPECT_EQ(active->count(), before + 1);
      EXPECT_EQ(counts->live(), 1);
      auto entry = rig.roles.session(session.session());
      EXPECT_TRUE(entry && entry->has_publisher && entry->identity == 41);
    }
    EXPECT_EQ(active->count(), before);
    EXPECT_EQ(counts->live(), 0);
    co_await rig.stop();
  }());
}

// Control changes hands between two local sessions: the newcomer's claim
// promotes it at once, and the former controller sees its demotion only after
// the actor's neutralisation of its input went through the role adapter.
TEST(ActorSessionTest, AClaimOfControlMovesTheRolesThroughTheAdapter) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ActorRig rig;
    std::vector<ActorSession> sessions;
    for (std::uint64_t n : {1, 2}) {
      LocalOwner who = owner();
      who.name = n == 1 ? "alice" : "bob";
      who.connection = hc::command::ConnectionId{n};
      auto admitted = co_await Admitted::direct_with_startup(who, std::nullopt, rig.actor.admissions(), rig.roles);
      SESSION_ASSERT(admitted.has_value());
      auto [activation, monitor] = std::move(*admitted).split(40 + n, nullptr);
      auto session = co_await RootActivation::activated(std::move(activation));
      SESSION_ASSERT(session.has_value());
      sessions.push_back(std::move(*session));
    }
    EXPECT_EQ(sessions[0].role().borrow()->role, Role::controller);
    EXPECT_EQ(sessions[1].role().borrow()->role, Role::rider);

    const hc::command::ClaimControl claim{};
    auto claimed = co_await sessions[1].handle()->submit_intent(claim);
    EXPECT_TRUE(claimed.has_value());
    auto settled = co_await rt::timeout(5s, [](ActorSession& former, ActorSession& next) -> rt::Task<void> {
      while (former.role().borrow()->role != Role::rider || next.role().borrow()->role != Role::controller) {
        if (next.role().borrow()->role != Role::controller) {
          if (!co_await next.role().changed()) co_return;
        } else if (!co_await former.role().changed()) {
          co_return;
        }
      }
    }(sessions[0], sessions[1]));
    EXPECT_TRUE(settled.has_value());
    EXPECT_EQ(sessions[0].role().borrow()->role, Role::rider);
    EXPECT_EQ(sessions[1].role().borrow()->role, Role::controller);
    const auto calls = rig.world->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), tavric_host_control::synthetic_world::SyntheticCall::Neutralize),
              calls.end())
        << "the former controller's input was neutralised";
    EXPECT_TRUE(rig.roles.held_demotions().empty());
    sessions.clear();
    co_await rig.stop();
  }());
}

TEST(ActorSessionTest, RemoteAdmissionRefusals) {
  struct Case {
    std::string name;
    std::string refusal;
    bool principal_left;
  };
  const std::vector<Case> cases = {
      {"signed out before custody", "Bridge(NotLive)", false},
      {"another admission holds the principal", "Bridge(AlreadyBridged)", true},
      {"the actor's ingress is closed", "Bridge(NotDelivered)", false},
      {"signed out before the bridge is released", "Abandoned(AbandonedBridge { lease_released: false })", false},
      {"expired before the bridge is released", "Abandoned(AbandonedBridge { lease_released: true })", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      ActorRig rig;
      auto authz = std::make_shared<MemoryAuthz>();
      if (c.name != "signed out before custody") authz->sign_in(kViewer, 30s);
      if (c.name == "another admission holds the principal") (void)authz->take_custody(kViewer);
      if (c.name == "the actor's ingress is closed") co_await rig.stop();
      if (c.name == "signed out before the bridge is released") {
        authz->before_release = [&] { authz->sign_out(kViewer); };
      }
      if (c.name == "expired before the bridge is released") {
        authz->before_release = [&] { authz->sign_in(kViewer, 0s); };
      }
      auto admitted = co_await ActorAdmission::admit_with_startup(rig.remote(authz, 3));
      SESSION_ASSERT(!admitted.has_value());
      EXPECT_EQ(admitted.error().debug(), c.refusal);
      EXPECT_EQ(authz->principal(kViewer).has_value(), c.principal_left);
      if (c.name != "the actor's ingress is closed") {
        const bool none = co_await rig.until_live(0);
        EXPECT_TRUE(none) << "an abandoned admission leaves no session";
        co_await rig.stop();
      }
    }());
  }
}

// An actor that takes the admission but drops it without an answer (it is
// halting): the remote path answers RefusedAtRuntime and gives the
// principal's entry back.
TEST(ActorSessionTest, AnAdmissionDroppedUnansweredIsRefusedAtRuntime) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::mpsc::channel<hc::handles::AdmissionRequest>(hc::handles::AdmissionHandle::kChannelCapacity);
    hc::handles::AdmissionHandle admissions(hc::handles::IngressGates::open(), std::move(tx),
                                            std::make_shared<hc::handles::RuntimeWake>());
    auto dropper = rt::spawn([](rt::mpsc::Receiver<hc::handles::AdmissionRequest> queue) -> rt::Task<void> {
      (void)co_await queue.recv();  // taken, then dropped with its reply cell
    }(std::move(rx)));
    auto authz = std::make_shared<MemoryAuthz>();
    authz->sign_in(kViewer, 30s);
    auto journal = std::make_shared<role_adapter::testing::Journal>();
    auto roles =
        role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(),
                                           std::make_shared<role_adapter::testing::RecordingInput>(journal), true);
    // Named, not braced in the call: g++ 12 destroys a braced temporary of a
    // co_await expression twice.
    ActorAdmission remote{authz, kViewer, admissions, hc::command::VerifiedAdmission{}, std::nullopt, roles};
    auto admitted = co_await ActorAdmission::admit_with_startup(std::move(remote));
    SESSION_ASSERT(!admitted.has_value());
    EXPECT_EQ(admitted.error().debug(), "Bridge(RefusedAtRuntime)");
    EXPECT_FALSE(authz->principal(kViewer).has_value());
    (void)co_await std::move(dropper);
  }());
}

TEST(ActorSessionTest, ALocalOwnerRefusedByAStoppedActorGetsTheActorsRefusal) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ActorRig rig;
    co_await rig.stop();
    auto admitted = co_await Admitted::direct_with_startup(owner(), std::nullopt, rig.actor.admissions(), rig.roles);
    SESSION_ASSERT(!admitted.has_value());
    const auto* undelivered = std::get_if<hc::handles::NotDelivered>(&admitted.error());
    SESSION_ASSERT(undelivered != nullptr);
    EXPECT_EQ(undelivered->admission.principal, hc::command::PrincipalKey("local-owner:alice"));
    EXPECT_EQ(undelivered->admission.permissions, (hc::model::session::PermissionSet{true, true, true, true}));
  }());
}

// The monitor of a remote session, from activation to its end. Renewals
// start on the 10 s ticks; `takes` is how long the grant store needs.
TEST(ActorSessionTest, TheMonitorEndsARemoteSessionWhoseAuthorisationLapses) {
  struct Case {
    std::string name;
    std::chrono::seconds lifetime;
    std::vector<ScriptedRenewal> renewals;
    std::optional<std::chrono::seconds> stop_at;
    std::uint8_t result;
    std::chrono::seconds ended_at;
  };
  const std::vector<Case> cases = {
      {"the grant expires between ticks", 25s, {{100s, 255, 0s}, {100s, 255, 0s}}, std::nullopt, 0, 25s},
      {"a renewal fails", 60s, {{1s, 1, 0s}}, std::nullopt, 0, 11s},
      {"renewals keep it alive until it stops", 15s, {{1s, 255, 15s}, {1s, 255, 15s}, {1s, 255, 15s}}, 35s, 255, 35s},
      // A grant store slower than the tick still renews: the renewal started
      // at 10 s answers at 22 s (the grant then runs to 52 s) instead of
      // being dropped by the tick at 20 s, which would let it lapse at 25 s.
      {"a slow renewal still renews", 25s, {{12s, 255, 30s}, {12s, 255, 30s}}, 40s, 255, 40s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      ActorRig rig;
      auto authz = std::make_shared<MemoryAuthz>();
      authz->sign_in(kViewer, c.lifetime);
      for (const ScriptedRenewal& r : c.renewals) authz->script_renewal(kViewer, r);

      auto admitted = co_await ActorAdmission::admit_with_startup(rig.remote(authz, 4));
      SESSION_ASSERT(admitted.has_value());
      EXPECT_TRUE(admitted->monitor.is_authorised());
      auto [activation, monitor] = std::move(*admitted).split(41, nullptr);
      auto session = co_await RootActivation::activated(std::move(activation));
      SESSION_ASSERT(session.has_value());
      const bool live = co_await rig.until_live(1);
      EXPECT_TRUE(live);

      auto stop = stream_supervisor::StopSignal::create();
      const auto started = rt::now();
      std::optional<rt::JoinHandle<void>> stopper;
      if (c.stop_at) {
        stopper.emplace(
            rt::spawn([](std::shared_ptr<stream_supervisor::StopSignal> s, std::chrono::seconds at) -> rt::Task<void> {
              co_await rt::sleep(at);
              s->trigger();
            }(stop, *c.stop_at)));
      }
      const std::uint8_t result = co_await SessionMonitor::run(std::move(monitor), 10s, stop);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rt::now() - started), c.ended_at);
      EXPECT_FALSE(authz->principal(kViewer).has_value()) << "the principal's entry is released either way";
      if (c.result != 255) {
        const bool ended = co_await rig.until_live(0);
        EXPECT_TRUE(ended) << "the actor ended the session";
      }
      session.reset();
      co_await rig.stop();
    }());
  }
}

}  // namespace
}  // namespace tavric_host::actor_session
