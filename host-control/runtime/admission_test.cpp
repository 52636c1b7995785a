// Admissions through the runtime: the drain answers each with a provisional
// admission, a released one is served one per round, and one that is
// abandoned, dropped or revoked before its turn gives its slot and books
// back and is recorded as refused, never lost.
#include "host-control/runtime/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"

#include "host-control/invariants/checks/checks.h"
#include "host-control/runtime/host_runtime.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

namespace oneshot = platform::runtime::oneshot;

class StepClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{++now_}; }
  ids::Timestamp observe() override { return ids::Timestamp{++now_}; }

 private:
  std::uint64_t now_ = 5'000;
};

std::unique_ptr<HostRuntime> admitting_runtime(const std::shared_ptr<supervisor::testing::RecordingPorts>& ports =
                                                   std::make_shared<supervisor::testing::RecordingPorts>()) {
  return HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                 std::make_shared<StepClock>(), ports->bundle());
}

command::VerifiedAdmission admission_of(std::uint64_t incarnation) {
  return command::VerifiedAdmission{command::ConnectionId{incarnation},
                                    ids::AuthorizationIncarnation{incarnation},
                                    ids::AuthorizationRevision{1},
                                    command::PrincipalKey("viewer-" + std::to_string(incarnation)),
                                    {},
                                    {}};
}

// Places a request as the admission handle does; the answer comes on the receiver.
oneshot::Receiver<handles::ProvisionalAdmission> request_admission(HostRuntime& runtime, std::uint64_t incarnation) {
  auto [reply, answer] = oneshot::channel<handles::ProvisionalAdmission>();
  auto sent = runtime.ingress().admissions.try_send(
      handles::AdmissionRequest{admission_of(incarnation), std::nullopt, {}, std::move(reply)});
  EXPECT_TRUE(sent.has_value());
  return std::move(answer);
}

std::optional<handles::ProvisionalAdmission> answer_of(oneshot::Receiver<handles::ProvisionalAdmission>& answer) {
  auto got = answer.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

TEST(RuntimeAdmissionTest, AReleasedAdmissionIsServedAndItsSessionRecorded) {
  auto runtime = admitting_runtime();
  auto answer = request_admission(*runtime, 11);
  (void)runtime->run_round();
  auto provisional = answer_of(answer);
  ASSERT_TRUE(provisional.has_value());
  ASSERT_EQ(runtime->admissions().handoffs().size(), 1U);
  const ids::SessionId session = runtime->admissions().handoffs().begin()->first;
  EXPECT_EQ(runtime->supervisor().free_session_slots(), supervisor::EffectSupervisor::kSessionSlots - 1);
  EXPECT_EQ(runtime->books().sessions.at(session).fence->state(), handles::IngressState::Pending);
  EXPECT_EQ(runtime->books().mailboxes.size(), 2U);  // the transport's and the session task's sources
  EXPECT_FALSE(runtime->state().sessions.contains(session));

  auto taken = std::move(*provisional).release();
  (void)runtime->run_round();
  EXPECT_TRUE(runtime->admissions().handoffs().empty());
  EXPECT_TRUE(runtime->admissions().runnable().empty());
  EXPECT_FALSE(runtime->halt().has_value());
  ASSERT_TRUE(runtime->state().sessions.contains(session));
  // Nobody controls input yet: the session waits, activating, for its grant.
  EXPECT_EQ(runtime->state().sessions.at(session).phase, model::session::SessionPhase::Activating);
  EXPECT_EQ(runtime->books().sessions.at(session).fence->state(), handles::IngressState::Pending);
}

TEST(RuntimeAdmissionTest, OneAdmissionIsServedPerRound) {
  auto runtime = admitting_runtime();
  auto first = request_admission(*runtime, 11);
  auto second = request_admission(*runtime, 12);
  (void)runtime->drain_ingress();
  std::vector<std::tuple<handles::SessionRevocationHandle, handles::WireReplyRoute, handles::ActivationRoute>> held;
  for (auto* answer : {&first, &second}) {
    auto provisional = answer_of(*answer);
    ASSERT_TRUE(provisional.has_value());
    held.push_back(std::move(*provisional).release());
  }
  (void)runtime->run_round();
  EXPECT_EQ(runtime->state().sessions.size(), 1U);
  EXPECT_EQ(runtime->admissions().runnable().size(), 1U);
  (void)runtime->run_round();
  EXPECT_EQ(runtime->state().sessions.size(), 2U);
  EXPECT_TRUE(runtime->admissions().runnable().empty());
}

// One admission still with its admitter, one released and waiting for its
// turn, one served and waiting for its session's ingress to open: the
// capture names each endpoint's place, open while its admitter listens.
TEST(RuntimeAdmissionTest, TheCaptureShowsWhereEachActivationEndpointWaits) {
  using Kind = journal::dump::ActivationPosition::Kind;
  auto runtime = admitting_runtime();
  auto served = request_admission(*runtime, 11);
  auto queued = request_admission(*runtime, 12);
  auto held_back = request_admission(*runtime, 13);
  (void)runtime->drain_ingress();
  std::vector<std::tuple<handles::SessionRevocationHandle, handles::WireReplyRoute, handles::ActivationRoute>> routes;
  for (auto* answer : {&served, &queued}) {
    auto provisional = answer_of(*answer);
    ASSERT_TRUE(provisional.has_value());
    routes.push_back(std::move(*provisional).release());
  }
  auto still_deciding = answer_of(held_back);
  ASSERT_TRUE(still_deciding.has_value());
  (void)runtime->run_round();
  ASSERT_EQ(runtime->state().sessions.size(), 1U);
  const ids::SessionId first = runtime->state().sessions.begin()->first;

  const auto positions = runtime->diagnostic_capture().sections.activations;
  std::vector<Kind> kinds;
  kinds.reserve(positions.size());
  for (const auto& position : positions) kinds.push_back(position.position.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Pending, Kind::Runnable, Kind::PendingActivation}));
  for (const auto& position : positions) EXPECT_TRUE(position.endpoint_open);
  EXPECT_TRUE(positions[0].envelope_retained);
  EXPECT_FALSE(positions[2].envelope_retained);
  EXPECT_EQ(positions[2].reserved.session, first);
  EXPECT_NE(positions[0].reserved.session, positions[1].reserved.session);

  routes.clear();  // the admitters stop listening
  for (const auto& position : runtime->diagnostic_capture().sections.activations) {
    EXPECT_EQ(position.endpoint_open, position.position.kind == Kind::Pending)
        << static_cast<int>(position.position.kind);
  }
}

// Every way an admission can end before its turn hands back what it held.
TEST(RuntimeAdmissionTest, AnAdmissionEndedBeforeItsTurnIsReleasedAndRecordedRefused) {
  enum class End : std::uint8_t { Abandoned, ProvisionalDropped, AnswerDropped, RevokedAfterRelease };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the admitter abandons it", End::Abandoned},
      {"the provisional admission is dropped untaken", End::ProvisionalDropped},
      {"the admitter is gone before the answer", End::AnswerDropped},
      {"the authorisation is revoked after the release", End::RevokedAfterRelease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
    auto runtime = admitting_runtime(ports);
    auto answer = request_admission(*runtime, 21);
    if (c.end == End::AnswerDropped) answer.close();
    (void)runtime->drain_ingress();
    std::optional<handles::WireReplyRoute> reply;
    if (c.end != End::AnswerDropped) {
      auto provisional = answer_of(answer);
      ASSERT_TRUE(provisional.has_value());
      if (c.end == End::Abandoned) {
        (void)std::move(*provisional).abandon();
      } else if (c.end == End::RevokedAfterRelease) {
        auto [revocation, route, activation] = std::move(*provisional).release();
        reply.emplace(std::move(route));
        (void)runtime->drain_ingress();  // runnable now
        EXPECT_EQ(runtime->admissions().runnable().size(), 1U);
        (void)revocation.revoke_authorization(ids::AuthorizationRevision{2},
                                              model::session::AuthorizationEndReason::GrantRevoked);
      }
    }
    (void)runtime->run_round();
    (void)runtime->run_round();
    // The root registered at admission is told to stop and holds the
    // withdrawal (its slot and books) until both its lives have ended.
    ASSERT_EQ(ports->calls->roots.size(), 1U);
    auto& [registration, root] = ports->calls->roots.front();
    EXPECT_TRUE(root.stop.is_set());
    EXPECT_FALSE(root.activation.is_set());
    EXPECT_EQ(runtime->admissions().withdrawn().size(), 1U);
    EXPECT_EQ(runtime->supervisor().free_session_slots(), supervisor::EffectSupervisor::kSessionSlots - 1);
    std::move(root.root).exited();
    (void)runtime->run_round();
    EXPECT_EQ(runtime->admissions().withdrawn().size(), 1U) << "its monitor still runs";
    std::move(root.monitor).exited();
    (void)runtime->run_round();  // the withdrawal releases on the next drain
    EXPECT_TRUE(runtime->supervisor().session_tasks().empty());
    EXPECT_FALSE(runtime->halt().has_value());
    EXPECT_TRUE(runtime->admissions().handoffs().empty());
    EXPECT_TRUE(runtime->admissions().runnable().empty());
    EXPECT_TRUE(runtime->admissions().withdrawn().empty());
    EXPECT_TRUE(runtime->state().sessions.empty());
    EXPECT_TRUE(runtime->books().sessions.empty());
    EXPECT_TRUE(runtime->books().mailboxes.empty());
    EXPECT_EQ(runtime->supervisor().free_session_slots(), supervisor::EffectSupervisor::kSessionSlots);
    ASSERT_EQ(runtime->admissions().refused().size(), 1U);
    EXPECT_EQ(runtime->admissions().refused()[0], admission_of(21));
    if (reply) {
      // Refused before its turn: the admitter is told so, not left waiting.
      std::optional<outcome::Reply> got;
      auto wait = [&]() -> platform::runtime::Task<void> {
        auto answered = co_await std::move(*reply).reply();
        if (answered) got = *answered;
      };
      auto rt = ::platform::runtime::Runtime::virtual_time();
      rt.block_on(wait());
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(std::holds_alternative<outcome::AdmissionRefused>(*got));
    }
  }
}

// A newer connection resuming a session is admitted while its predecessor
// is still ending, so the custody sweep can run while the newcomer's task is
// registered and its record does not exist yet. That admission is the
// runtime's, named in the snapshot, and the sweep passes over it: a sweep that
// took it for a leaked task would halt the host for every viewer.
TEST(RuntimeAdmissionTest, AnAdmissionHeldBeforeItsRecordKeepsTheCustodySweepClean) {
  enum class Held : std::uint8_t { WithItsAdmitter, ReleasedAndWaiting, WithdrawnWhileItsRootRuns };
  struct Case {
    const char* name;
    Held held;
  };
  const Case cases[] = {
      {"answered, still with its admitter", Held::WithItsAdmitter},
      {"released, its turn not yet served", Held::ReleasedAndWaiting},
      {"withdrawn, its root still running", Held::WithdrawnWhileItsRootRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
    auto runtime = admitting_runtime(ports);
    auto ends = runtime->ingress();

    // The predecessor: admitted and served.
    auto first = request_admission(*runtime, 31);
    (void)runtime->drain_ingress();
    auto first_provisional = answer_of(first);
    ASSERT_TRUE(first_provisional.has_value());
    const ids::SessionId predecessor = runtime->admissions().handoffs().begin()->first;
    auto first_routes = std::move(*first_provisional).release();
    (void)runtime->run_round();
    ASSERT_TRUE(runtime->state().sessions.contains(predecessor));

    // The newer connection's admission, held by the runtime before its turn.
    auto second = request_admission(*runtime, 32);
    (void)runtime->drain_ingress();
    auto second_provisional = answer_of(second);
    ASSERT_TRUE(second_provisional.has_value());
    ASSERT_EQ(runtime->admissions().handoffs().size(), 1U);
    const ids::SessionId newcomer = runtime->admissions().handoffs().begin()->first;
    const auto task =
        std::get<command::AdmitSession>(runtime->admissions().handoffs().begin()->second.envelope.command).task;
    std::optional<std::tuple<handles::SessionRevocationHandle, handles::WireReplyRoute, handles::ActivationRoute>>
        second_routes;
    if (c.held == Held::ReleasedAndWaiting) {
      second_routes.emplace(std::move(*second_provisional).release());
      (void)runtime->drain_ingress();
      ASSERT_EQ(runtime->admissions().runnable().size(), 1U);
    } else if (c.held == Held::WithdrawnWhileItsRootRuns) {
      (void)std::move(*second_provisional).abandon();
      (void)runtime->drain_ingress();
      ASSERT_EQ(runtime->admissions().withdrawn().size(), 1U);
    }

    const std::vector<std::pair<ids::SessionId, ids::SessionTaskLease>> reserved{{newcomer, task}};
    // Session custody over the books as they stand, the newcomer held where it is.
    const auto now = runtime->settler().custody_snapshot();
    EXPECT_EQ(now.reserved_admissions, reserved);
    if (const auto v = invariants::check_17_session_custody(runtime->state(), &now)) {
      ADD_FAILURE() << "custody violation " << v->check << ": " << v->detail;
    }
    // A released admission is served by the next round; the others stay held
    // while the predecessor ends and commits run on to the sampled sweep.
    if (c.held == Held::ReleasedAndWaiting) continue;

    // The predecessor's connection is closed under it; its root then ends.
    ASSERT_EQ(runtime->books()
                  .sessions.at(predecessor)
                  .terminal->offer(model::session::SessionEndCause::transport_ended())
                  .outcome,
              handles::OfferOutcome::Stored);
    (void)runtime->run_round();
    ASSERT_EQ(ports->calls->roots.size(), 2U);
    auto& predecessor_root = ports->calls->roots.front().second;
    EXPECT_TRUE(predecessor_root.stop.is_set());
    std::move(predecessor_root.root).exited();
    std::move(predecessor_root.monitor).exited();
    while (runtime->settler().disposed_commits() <= 64 && !runtime->halt()) {
      ASSERT_TRUE(ends.policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}).has_value());
      (void)runtime->run_round();
    }
    for (const auto& v : runtime->settler().recorded_violations()) {
      ADD_FAILURE() << "custody violation " << v.check << ": " << v.detail;
    }
    EXPECT_FALSE(runtime->halt().has_value());
    EXPECT_FALSE(runtime->books().gates->is_closed());
    EXPECT_FALSE(runtime->state().sessions.contains(predecessor)) << "its end was served and its root joined";
    EXPECT_FALSE(runtime->books().sessions.contains(predecessor));
    EXPECT_FALSE(runtime->state().sessions.contains(newcomer));
    const auto& custody = runtime->settler().last_custody();
    ASSERT_TRUE(custody.has_value());
    EXPECT_EQ(custody->reserved_admissions, reserved);
  }
}

TEST(RuntimeAdmissionTest, AdmissionsBeyondTheCustodyBoundStayInTheirChannel) {
  auto runtime = admitting_runtime();
  std::vector<oneshot::Receiver<handles::ProvisionalAdmission>> answers;
  for (std::uint64_t i = 0; i < Budgets::kAdmissionCustody; ++i) answers.push_back(request_admission(*runtime, i + 1));
  (void)runtime->drain_ingress();
  EXPECT_EQ(runtime->admissions().handoffs().size(), Budgets::kAdmissionCustody);
  auto late = request_admission(*runtime, 1'000);
  (void)runtime->drain_ingress();
  EXPECT_EQ(runtime->admissions().handoffs().size(), Budgets::kAdmissionCustody);
  EXPECT_FALSE(answer_of(late).has_value());  // waiting, not refused
  EXPECT_TRUE(runtime->admissions().refused().empty());
}

TEST(RuntimeAdmissionTest, SealingAnEndpointTwiceCountsItOnce) {
  auto [sender, receiver] = oneshot::channel<handles::ActivatedSession>();
  ActivationEndpoint endpoint{false, std::move(sender)};
  std::size_t sealed = 0;
  seal(endpoint, sealed);
  seal(endpoint, sealed);
  EXPECT_EQ(sealed, 1U);
  EXPECT_TRUE(endpoint.sealed);
  auto got = receiver.try_recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), oneshot::TryRecvError::closed);  // the waiting session task hears
}

// An endpoint whose sender went on to the admission turn is sealed and
// counted there; the runnable admission it came from is only marked, so an
// unexpected end counts each activation once.
TEST(RuntimeAdmissionTest, AnEndpointHandedOnIsMarkedButNotCounted) {
  ActivationEndpoint handed_on{false, std::nullopt};
  std::size_t sealed = 0;
  seal(handed_on, sealed);
  EXPECT_EQ(sealed, 0U);
  EXPECT_TRUE(handed_on.sealed);
}

TEST(RuntimeAdmissionTest, AnUnexpectedEndSealsEveryHeldActivationEndpoint) {
  auto runtime = admitting_runtime();
  auto pending = request_admission(*runtime, 31);
  auto runnable = request_admission(*runtime, 32);
  (void)runtime->drain_ingress();
  auto kept = answer_of(pending);
  auto released = answer_of(runnable);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(released.has_value());
  auto taken = std::move(*released).release();
  (void)runtime->drain_ingress();
  ASSERT_EQ(runtime->admissions().runnable().size(), 1U);
  ASSERT_EQ(runtime->admissions().handoffs().size(), 1U);
  EXPECT_EQ(runtime->seal_activation_endpoints(), 2U);
  EXPECT_EQ(runtime->seal_activation_endpoints(), 0U);  // already sealed
}

TEST(RuntimeAdmissionTest, PublicationsReachTheirSessionsLanesAndTheHostSurface) {
  std::map<ids::SessionId, SessionLanes> lanes;
  PublicationSurface surface;
  const ids::SessionId session{4};
  EXPECT_TRUE(
      route_publication(outcome::publication::RoleSnapshot{session, true, ids::AuthorityEpoch{2}}, lanes, surface));
  EXPECT_TRUE(route_publication(outcome::publication::HostStatus{{}, 1, 0, false, false}, lanes, surface));
  // The quality decision reaches the session's lanes: the session's
  // allocation claims install a decision only while this channel carries it.
  EXPECT_TRUE(route_publication(
      outcome::publication::QualityPolicy{session, ids::StreamId{2}, ids::QualityRevision{7}, ids::AuthorityEpoch{2}},
      lanes, surface));
  auto receivers = lanes.at(session).subscribe();
  const auto quality = *receivers.quality.borrow();
  ASSERT_TRUE(quality.has_value());
  EXPECT_EQ(quality->focus, ids::StreamId{2});
  EXPECT_EQ(quality->revision, ids::QualityRevision{7});
  const auto role = *receivers.role.borrow();
  ASSERT_TRUE(role.has_value());
  EXPECT_TRUE(role->controller);
  EXPECT_FALSE(receivers.subscriptions.borrow()->has_value());  // never published: still empty
  const auto status = *surface.host_status().borrow();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->live_sessions, 1U);
}

// Every result cell taken while slots stay free: custody no longer adds up,
// so the next reservation that needs a slot is a capacity defect.
void break_cells(HostRuntime& runtime) {
  auto& budget = runtime.budget();
  for (const std::size_t cell : budget.cells().plan_take(budget.cells().free_count())) budget.cells().take(cell);
  // A recycled registration brings its own cell: none is left to bring one.
  budget.recycled(model::resources::EffectClass::Optional).clear();
  budget.recycled(model::resources::EffectClass::Lifecycle).clear();
}

TEST(RuntimeAdmissionTest, AnAdmissionMetByACapacityDefectStaysForTheHaltsCustody) {
  auto runtime = admitting_runtime();
  auto answer = request_admission(*runtime, 11);
  (void)runtime->run_round();
  auto provisional = answer_of(answer);
  ASSERT_TRUE(provisional.has_value());
  auto taken = std::move(*provisional).release();
  break_cells(*runtime);

  const auto round = runtime->run_round();

  EXPECT_TRUE(round.halted);
  EXPECT_TRUE(runtime->books().gates->is_closed());
  EXPECT_FALSE(runtime->halt().has_value());  // a defect, not a halt cause
  ASSERT_TRUE(runtime->engine().turn());
  EXPECT_EQ(runtime->engine().turn()->tag(), ServicingPhaseTag::ReserveRefused);
  EXPECT_EQ(runtime->engine().turn()->position, ServicingPosition::AdmissionHead);
  // Not served, so not dropped: the admission and its endpoint wait for the drain.
  ASSERT_EQ(runtime->admissions().runnable().size(), 1U);
  EXPECT_TRUE(runtime->admissions().runnable().front().endpoint.sender.has_value());
  EXPECT_TRUE(runtime->state().sessions.empty());
}

TEST(RuntimeAdmissionTest, AnAdmittedSessionsRootIsRegisteredWithItsLifecycleHandleAndTransportSink) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = admitting_runtime(ports);
  auto answer = request_admission(*runtime, 11);
  (void)runtime->run_round();
  ASSERT_TRUE(answer_of(answer).has_value());
  ASSERT_EQ(runtime->books().task_sessions.size(), 1U);
  const auto [task, session] = *runtime->books().task_sessions.begin();

  // Registered once, on the session-root port, when the session was
  // admitted: supervised but inert until the admission commits.
  ASSERT_EQ(ports->calls->roots.size(), 1U);
  const auto& registered = ports->calls->roots.front().first;
  EXPECT_EQ(registered.session, session);
  EXPECT_EQ(registered.task, task);
  EXPECT_NE(registered.lifecycle, nullptr);
  EXPECT_NE(registered.transport, nullptr);
  ASSERT_EQ(runtime->supervisor().session_tasks().size(), 1U);
  EXPECT_EQ(runtime->supervisor().session_tasks().begin()->first, task);
  EXPECT_EQ(runtime->supervisor().session_tasks().begin()->second.state, supervisor::SessionTaskState::Inert);
  std::shared_ptr<handles::SourceMailbox> transport_mailbox;
  for (const auto& [source, mailbox] : runtime->books().mailboxes) {
    const auto binding = mailbox->binding();
    if (binding && std::holds_alternative<notification::TransportBinding>(*binding)) transport_mailbox = mailbox;
  }
  ASSERT_NE(transport_mailbox, nullptr);

  EXPECT_FALSE(runtime->root_registration(ids::SessionTaskLease{task.value() + 1}, std::nullopt).has_value());
  auto registration = runtime->root_registration(task, std::nullopt);
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->session, session);
  EXPECT_EQ(registration->task, task);
  ASSERT_NE(registration->lifecycle, nullptr);
  ASSERT_NE(registration->transport, nullptr);

  // The sink belongs to the transport's own mailbox: dropped unused it loses
  // the observer; its notice posts the terminal, after which a drop says nothing.
  runtime->root_registration(task, std::nullopt)->transport.reset();
  EXPECT_TRUE(transport_mailbox->take_observer_loss().has_value());
  EXPECT_FALSE(transport_mailbox->has_unreduced_terminal());
  EXPECT_TRUE(registration->transport->transport_ended().has_value());
  EXPECT_TRUE(transport_mailbox->has_unreduced_terminal());
  registration->transport.reset();
  EXPECT_FALSE(transport_mailbox->take_observer_loss().has_value());

  // The handle ends the session through its fence and terminal cell.
  const SessionBooks& books = runtime->books().sessions.at(session);
  EXPECT_FALSE(books.terminal->holds_cause());
  const auto ended =
      std::move(*registration->lifecycle)
          .end(model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::MediaEnded));
  EXPECT_FALSE(ended.handed_back.has_value());
  EXPECT_TRUE(books.terminal->holds_cause());
  EXPECT_EQ(books.fence->state(), handles::IngressState::Revoked);
}

// An input port whose route reconciles stay in flight: the grant to the
// first viewer has not applied yet.
class PendingInputRoutes final : public ports::dispatch::InputRoutePort {
 public:
  ports::dispatch::TaskHandle<ports::dispatch::InputRoutesOutcome> reconcile(
      ports::dispatch::ReconcileInputRoutesRequest) override {
    auto task = ports::dispatch::EffectTask<ports::dispatch::InputRoutesOutcome>::make();
    pending.push_back(std::move(task.completer));
    return std::move(task.handle);
  }
  std::vector<ports::dispatch::TaskCompleter<ports::dispatch::InputRoutesOutcome>> pending;
};

TEST(RuntimeAdmissionTest, TheFirstViewerBeforeItsGrantAppliesKeepsTheCustodySweepClean) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto input = std::make_shared<PendingInputRoutes>();
  auto bundle = ports->bundle();
  bundle.input_routes = input;
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<StepClock>(), std::move(bundle));
  auto answer = request_admission(*runtime, 91);
  (void)runtime->drain_ingress();
  auto provisional = answer_of(answer);
  ASSERT_TRUE(provisional.has_value());
  auto routes = std::move(*provisional).release();
  (void)runtime->run_round();
  ASSERT_EQ(runtime->state().sessions.size(), 1U);
  ASSERT_FALSE(input->pending.empty()) << "the grant is on its way";
  auto ends = runtime->ingress();
  while (runtime->settler().disposed_commits() <= 64 && !runtime->halt()) {
    ASSERT_TRUE(ends.policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}).has_value());
    (void)runtime->run_round();
  }
  for (const auto& v : runtime->settler().recorded_violations()) {
    ADD_FAILURE() << "custody violation " << v.check << ": " << v.detail;
  }
  EXPECT_FALSE(runtime->halt().has_value());
}

}  // namespace
}  // namespace tavric_host_control::runtime
