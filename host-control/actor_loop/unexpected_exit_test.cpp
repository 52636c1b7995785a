// An actor task that dies in the middle of a turn (a port call raises a
// fatal assertion while the turn's effects go out) leaves an unexpected exit
// in which nothing is left waiting: every activation endpoint the runtime
// held is closed unanswered, what producers had just placed in the ingress
// channels is taken out and counted, waiting diagnostics requests hear
// "closed", and every later producer is refused. All in virtual time.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

#include "host-control/actor_loop/actor.h"
#include "host-control/fault/fault.h"
#include "host-control/supervisor/testing/recording_ports.h"
#include "host-control/synthetic_world/clock.h"

namespace tavric_host_control::actor_loop {
namespace {

namespace rt = platform::runtime;
namespace pd = ports::dispatch;
using tavric_host_control::synthetic_world::MonotonicClock;

// The input route port fails (a fatal assertion in the actor's task) once
// armed; just before, `racing` lets producers place items as if from other
// threads, after the round's drain has run.
class FailingInputRoutes final : public pd::InputRoutePort {
 public:
  bool armed = false;
  std::function<void()> racing;
  pd::TaskHandle<pd::InputRoutesOutcome> reconcile(pd::ReconcileInputRoutesRequest /*request*/) override {
    if (armed) {
      if (racing) racing();
      fault::fatal("input route port failed mid-turn");
    }
    return std::move(pd::EffectTask<pd::InputRoutesOutcome>::make().handle);
  }
};

command::VerifiedAdmission viewer_of(std::uint64_t incarnation) {
  return command::VerifiedAdmission{command::ConnectionId{incarnation},
                                    ids::AuthorizationIncarnation{incarnation},
                                    ids::AuthorizationRevision{1},
                                    command::PrincipalKey("viewer-" + std::to_string(incarnation)),
                                    model::session::PermissionSet{true, true, true, true},
                                    {}};
}

// Whether the route was closed without a session: checked without waiting
// (a route still open loses to the yield and reads as not closed).
rt::Task<bool> closed_unanswered(handles::ActivationRoute route) {
  auto raced = co_await rt::select_biased(std::move(route).activated(), rt::yield_now());
  if (raced.index() != 0) co_return false;
  const auto& got = std::get<0>(raced);
  co_return !got.has_value() && got.error() == handles::ActivationClosed::Refused;
}

template <typename T>
bool closed_empty(rt::oneshot::Receiver<T>& answer) {
  auto got = answer.try_recv();
  return !got && got.error() == rt::oneshot::TryRecvError::closed;
}

struct ExitSeen {
  std::optional<ActorStatus> status;
  std::vector<bool> routes_closed;      // pending handoff, runnable, served mid-turn
  bool raced_admission_closed = false;  // placed in the channel, never answered
  bool raced_observe_closed = false;    // placed in the channel, never answered
  bool later_command_refused = false;
  bool later_observe_refused = false;
  std::optional<runtime::UnexpectedCustody> custody;
  std::string dump;
};

TEST(UnexpectedExitTest, AnActorThatDiesMidTurnLeavesNothingWaiting) {
  ExitSeen seen;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](ExitSeen& seen) -> rt::Task<void> {
    auto recording = std::make_shared<supervisor::testing::RecordingPorts>();
    auto failing = std::make_shared<FailingInputRoutes>();
    pd::HostPorts ports = recording->bundle();
    ports.input_routes = failing;
    auto actor = spawn_host_actor(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                  std::make_shared<MonotonicClock>(rt::now()), std::move(ports));

    // Three admissions answered; none released yet.
    auto waiting = co_await actor.admissions().admit_with_presentation(viewer_of(11), std::nullopt, std::any());
    auto served = co_await actor.admissions().admit_with_presentation(viewer_of(12), std::nullopt, std::any());
    auto queued = co_await actor.admissions().admit_with_presentation(viewer_of(13), std::nullopt, std::any());
    if (!waiting || !queued || !served) {
      ADD_FAILURE() << "every admission is answered";
      co_return;
    }

    // Producers that race the failing turn: one of each kind of ingress.
    auto [observe_reply, observe_answer] = rt::oneshot::channel<journal::dump::DumpDocument>();
    auto [admission_reply, admission_answer] = rt::oneshot::channel<handles::ProvisionalAdmission>();
    failing->racing = [&actor, &observe_reply, &admission_reply] {
      EXPECT_TRUE(actor.observe.try_send(ObserveRequest{std::move(observe_reply)}).has_value());
      EXPECT_TRUE(actor.ingress.admissions
                      .try_send(handles::AdmissionRequest{viewer_of(14), std::nullopt, {}, std::move(admission_reply)})
                      .has_value());
      EXPECT_TRUE(actor.ingress.commands
                      .try_send(command::SessionCommandEnvelope{ids::SessionId{1}, ids::Timestamp{1},
                                                                command::ListCatalog{}, ids::ReplyTarget{900}})
                      .has_value());
      EXPECT_TRUE(actor.ingress.policy.try_send(runtime::PolicyIntent{command::PrimaryMaintenance{}, std::nullopt})
                      .has_value());
    };
    failing->armed = true;

    // Released admissions are served in the order they were answered, one
    // per round. The first served grants input: its release dispatches the
    // input routes and dies there. The other released one waits behind it;
    // the first answered is never released.
    auto [queued_revocation, queued_reply, queued_route] = std::move(*queued).release();
    auto [served_revocation, served_reply, served_route] = std::move(*served).release();
    actor.wake->signal();

    seen.status = co_await actor.wait();
    auto [waiting_revocation, waiting_reply, waiting_route] = std::move(*waiting).release();
    // One await a statement: g++ 12 refuses a braced list beside a co_await.
    const bool waiting_closed = co_await closed_unanswered(std::move(waiting_route));
    const bool queued_closed = co_await closed_unanswered(std::move(queued_route));
    const bool served_closed = co_await closed_unanswered(std::move(served_route));
    seen.routes_closed = {waiting_closed, queued_closed, served_closed};
    seen.raced_admission_closed = closed_empty(admission_answer);
    seen.raced_observe_closed = closed_empty(observe_answer);

    auto [late_reply, late_answer] = rt::oneshot::channel<journal::dump::DumpDocument>();
    seen.later_observe_refused = !actor.observe.try_send(ObserveRequest{std::move(late_reply)}).has_value();
    seen.later_command_refused =
        !actor.ingress.commands
             .try_send(command::SessionCommandEnvelope{ids::SessionId{1}, ids::Timestamp{2}, command::ListCatalog{},
                                                       ids::ReplyTarget{901}})
             .has_value();

    // The diagnostics still answer, from the exit record.
    auto document = co_await actor.dump();
    if (document && *document) seen.dump = journal::dump::to_json(**document);

    ActorExit exit = co_await actor.join();
    if (auto* unexpected = std::get_if<UnexpectedExit>(&exit); unexpected != nullptr && unexpected->runtime) {
      seen.custody = unexpected->runtime->unexpected_custody();
    }
  }(seen));

  ASSERT_TRUE(seen.status.has_value());
  EXPECT_EQ(seen.status->kind, ActorStatus::Kind::Unexpected);
  EXPECT_EQ(seen.routes_closed, (std::vector<bool>{true, true, true}))
      << "the pending handoff's, the runnable admission's and the served session's activations all close";
  EXPECT_TRUE(seen.raced_admission_closed);
  EXPECT_TRUE(seen.raced_observe_closed);
  EXPECT_TRUE(seen.later_command_refused);
  EXPECT_TRUE(seen.later_observe_refused);

  ASSERT_TRUE(seen.custody.has_value());
  EXPECT_EQ(seen.custody->sealed_endpoints, 3U);
  ASSERT_EQ(seen.custody->sealed_admissions.size(), 1U);
  EXPECT_EQ(seen.custody->sealed_admissions.front().admission.authorization_incarnation,
            ids::AuthorizationIncarnation{14});
  ASSERT_EQ(seen.custody->commands.size(), 1U);
  EXPECT_EQ(seen.custody->commands.front().outcome, command::CommandOutcomeTarget{ids::ReplyTarget{900}});
  EXPECT_EQ(seen.custody->intents.size(), 1U);
  EXPECT_EQ(seen.custody->observe_requests, 1U);
  EXPECT_TRUE(seen.custody->defects.empty());

  EXPECT_NE(seen.dump.find(R"("unexpected":{"raw_admissions":1,"session_commands":1,"policy":1,"observe_dropped":1,)"
                           R"("sealed_activations":3,)"),
            std::string::npos)
      << seen.dump;
}

}  // namespace
}  // namespace tavric_host_control::actor_loop
