// Session ends through the runtime: an end offered to a session's terminal
// cell is taken by the drain and served before the lifecycle queue; a root
// the supervisor lost is offered its end; a mailbox whose observer is gone
// gets the notification its binding calls for.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-control/invariants/checks/checks.h"
#include "host-control/runtime/host_runtime.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

namespace oneshot = platform::runtime::oneshot;

class EndClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{++now_}; }
  ids::Timestamp observe() override { return ids::Timestamp{++now_}; }

 private:
  std::uint64_t now_ = 9'000;
};

std::unique_ptr<HostRuntime> ending_runtime() {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  return HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                 std::make_shared<EndClock>(), ports->bundle());
}

// Admits one session and serves its admission; the session stays activating.
ids::SessionId admitted(HostRuntime& runtime, std::uint64_t incarnation) {
  auto [reply, answer] = oneshot::channel<handles::ProvisionalAdmission>();
  EXPECT_TRUE(runtime.ingress()
                  .admissions
                  .try_send(handles::AdmissionRequest{
                      command::VerifiedAdmission{command::ConnectionId{incarnation},
                                                 ids::AuthorizationIncarnation{incarnation},
                                                 ids::AuthorizationRevision{1},
                                                 command::PrincipalKey("v" + std::to_string(incarnation)),
                                                 {},
                                                 {}},
                      std::nullopt,
                      {},
                      std::move(reply)})
                  .has_value());
  (void)runtime.drain_ingress();
  auto provisional = answer.try_recv();
  EXPECT_TRUE(provisional.has_value());
  const ids::SessionId session = runtime.admissions().handoffs().begin()->first;
  (void)std::move(*provisional).release();  // the halves it hands back are not needed here
  (void)runtime.run_round();
  EXPECT_TRUE(runtime.state().sessions.contains(session));
  return session;
}

std::vector<std::string_view> served_kinds(const HostRuntime& runtime) {
  std::vector<std::string_view> kinds;
  for (const auto* record : runtime.ring().records()) kinds.push_back(record->command.kind);
  return kinds;
}

TEST(RuntimeSessionEndTest, AHandedOverEndIsServedBeforeTheLifecycleQueueAndSpendsItsCell) {
  auto runtime = ending_runtime();
  const ids::SessionId session = admitted(*runtime, 41);
  const std::size_t before = runtime->ring().size();
  ASSERT_TRUE(
      runtime->ingress().policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}).has_value());
  const auto& cell = runtime->books().sessions.at(session).terminal;
  EXPECT_EQ(cell->offer(model::session::SessionEndCause::transport_ended()).outcome, handles::OfferOutcome::Stored);

  (void)runtime->run_round();
  EXPECT_FALSE(runtime->halt().has_value());
  const auto kinds = served_kinds(*runtime);
  ASSERT_GE(kinds.size(), before + 2);  // the end's own effects answer in later turns
  EXPECT_EQ(kinds[before], "SessionEnded");
  EXPECT_EQ(kinds[before + 1], "PrimaryMaintenance");
  EXPECT_TRUE(runtime->session_ends().deferred().empty());
  EXPECT_EQ(runtime->books().sessions.at(session).fence->state(), handles::IngressState::Revoked);
  // Spent: a later end is not taken again.
  EXPECT_EQ(cell->offer(model::session::SessionEndCause::logout()).outcome, handles::OfferOutcome::Dropped);
  (void)runtime->run_round();
  const auto all = served_kinds(*runtime);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string_view("SessionEnded")), 1);
}

// A root that ends revokes its session's fence from its own task, then offers
// its end; the record stands as it was until a turn serves that end. The
// custody sweep sampled in that window (the end offered, or taken and held
// for a later turn) finds the revoked fence accounted for; a revoked fence
// with no end held for its session is still a fault.
TEST(RuntimeSessionEndTest, AnEndNotYetServedAccountsForItsRevokedFence) {
  auto runtime = ending_runtime();
  const ids::SessionId session = admitted(*runtime, 43);
  const ids::SessionId bystander = admitted(*runtime, 44);
  const auto sweep = [&runtime] { return runtime->settler().custody_snapshot(); };
  const auto& books = runtime->books().sessions.at(session);
  books.fence->revoke();  // what the root's lifecycle handle does first
  {
    const auto now = sweep();
    const auto v = invariants::check_17_session_custody(runtime->state(), &now);
    ASSERT_TRUE(v.has_value()) << "a revoked fence with no end held is a fault";
    EXPECT_EQ(v->detail, "ingress fence disagrees with the session phase");
  }
  ASSERT_EQ(books.terminal->offer(model::session::SessionEndCause::transport_ended()).outcome,
            handles::OfferOutcome::Stored);
  const auto clean = [&](const char* when) {
    const auto now = sweep();
    EXPECT_EQ(now.revoked_sessions, std::set<ids::SessionId>{session}) << when;
    if (const auto v = invariants::check_17_session_custody(runtime->state(), &now)) {
      ADD_FAILURE() << when << ": " << v->detail;
    }
  };
  clean("offered to its cell");
  (void)runtime->drain_ingress();
  ASSERT_TRUE(runtime->session_ends().deferred().contains(session));
  clean("taken and held for a later turn");
  // Served: the record is terminating, and nothing is listed any more.
  (void)runtime->run_round();
  EXPECT_FALSE(runtime->halt().has_value());
  EXPECT_TRUE(runtime->session_ends().deferred().empty());
  const auto after = sweep();
  EXPECT_TRUE(after.revoked_sessions.empty());
  if (const auto v = invariants::check_17_session_custody(runtime->state(), &after)) ADD_FAILURE() << v->detail;
  EXPECT_TRUE(runtime->state().sessions.contains(bystander));
}

TEST(RuntimeSessionEndTest, TheLocalPhaseServesTheInputFactThenAHandedOverEndThenTheQueue) {
  auto runtime = ending_runtime();
  const ids::SessionId session = admitted(*runtime, 45);
  const std::size_t before = runtime->ring().size();
  // Placed in the opposite order to the one they are served in.
  ASSERT_TRUE(
      runtime->ingress().policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}).has_value());
  (void)runtime->books().sessions.at(session).terminal->offer(model::session::SessionEndCause::transport_ended());
  EXPECT_EQ(runtime->books().input_facts->report(command::InputQuarantineCause::WorkerFailed),
            handles::ReportOutcome::Stored);
  (void)runtime->run_round();
  EXPECT_FALSE(runtime->halt().has_value());
  const auto kinds = served_kinds(*runtime);
  ASSERT_GE(kinds.size(), before + 3);
  EXPECT_EQ(std::vector<std::string_view>(kinds.begin() + static_cast<std::ptrdiff_t>(before),
                                          kinds.begin() + static_cast<std::ptrdiff_t>(before) + 3),
            (std::vector<std::string_view>{"InputAuthorityQuarantined", "SessionEnded", "PrimaryMaintenance"}));
  EXPECT_FALSE(runtime->books().input_facts->peek_report().has_value());  // taken with its turn
}

TEST(RuntimeSessionEndTest, EndsOfSeveralSessionsAreServedInSessionOrder) {
  auto runtime = ending_runtime();
  const ids::SessionId first = admitted(*runtime, 51);
  const ids::SessionId second = admitted(*runtime, 52);
  const std::size_t before = runtime->ring().size();
  // Offered in the other order: the key decides, not the arrival.
  (void)runtime->books().sessions.at(second).terminal->offer(model::session::SessionEndCause::logout());
  (void)runtime->books().sessions.at(first).terminal->offer(model::session::SessionEndCause::transport_ended());
  (void)runtime->run_round();
  std::vector<std::optional<ids::SessionId>> ended;
  const auto records = runtime->ring().records();
  for (std::size_t i = before; i < records.size(); ++i) {
    if (records[i]->command.kind == "SessionEnded") ended.push_back(records[i]->command.session);
  }
  EXPECT_EQ(ended, (std::vector<std::optional<ids::SessionId>>{first, second}));
}

TEST(RuntimeSessionEndTest, ObserverLossesBecomeTheNotificationTheirBindingCallsFor) {
  auto runtime = ending_runtime();
  const ids::SessionId session = admitted(*runtime, 61);
  // The session's two sources: its transport and its session task.
  std::vector<std::pair<std::size_t, std::size_t>> posted;  // binding index, event index
  for (const auto& [source, mailbox] : runtime->books().mailboxes) mailbox->note_observer_lost();
  (void)runtime->drain_ingress();
  for (const auto& [source, mailbox] : runtime->books().mailboxes) {
    auto binding = mailbox->binding();
    ASSERT_TRUE(binding.has_value());
    auto terminal = mailbox->peek_terminal();
    ASSERT_TRUE(terminal.has_value()) << "the loss is a terminal notification, kept in the mailbox";
    posted.emplace_back(binding->index(), terminal->event.index());
  }
  const std::size_t transport = notification::NotificationBinding(notification::TransportBinding{session}).index();
  const std::size_t task = notification::NotificationBinding(notification::SessionTaskBinding{}).index();
  const std::size_t transport_lost = notification::BackendNotification(notification::TransportObserverLost{}).index();
  const std::size_t task_exited = notification::BackendNotification(notification::SessionTaskExited{}).index();
  EXPECT_EQ(posted,
            (std::vector<std::pair<std::size_t, std::size_t>>{{transport, transport_lost}, {task, task_exited}}));
}

// Once a session has ended and its root has joined, nothing of it is left
// in the runtime: not its two notification sources, its lanes record or
// its list of sources. Each ending that left them would grow the host by
// a session's worth, for as long as it runs.
TEST(RuntimeSessionEndTest, AnEndedSessionWhoseRootJoinedLeavesNothingBehind) {
  using model::session::SessionEndCause;
  struct Case {
    const char* name;
    SessionEndCause cause;
  };
  // Ends the host owns, so it stops the root itself.
  const Case cases[] = {{"transport ended", SessionEndCause::transport_ended()},
                        {"signed out", SessionEndCause::logout()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
    auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                           std::make_shared<EndClock>(), ports->bundle());
    (void)runtime->run_round();
    const auto mailboxes_before = runtime->books().mailboxes.size();
    const ids::SessionId session = admitted(*runtime, 71);
    ASSERT_EQ(runtime->books().mailboxes.size(), mailboxes_before + 2);
    ASSERT_TRUE(runtime->session_lanes().contains(session));

    ASSERT_EQ(runtime->books().sessions.at(session).terminal->offer(c.cause).outcome, handles::OfferOutcome::Stored);
    (void)runtime->run_round();
    ASSERT_EQ(ports->calls->roots.size(), 1U);
    auto& root = ports->calls->roots.front().second;
    EXPECT_TRUE(root.stop.is_set());
    std::move(root.root).exited();
    std::move(root.monitor).exited();
    for (int round = 0; round < 8 && runtime->books().sessions.contains(session); ++round) {
      (void)runtime->run_round();
    }
    ASSERT_FALSE(runtime->halt().has_value());
    ASSERT_FALSE(runtime->books().sessions.contains(session)) << "its books are retired";

    EXPECT_EQ(runtime->books().mailboxes.size(), mailboxes_before) << "both of its sources are gone";
    for (const auto& [source, mailbox] : runtime->books().mailboxes) {
      const auto binding = mailbox->binding();
      const auto* transport = binding ? std::get_if<notification::TransportBinding>(&*binding) : nullptr;
      EXPECT_TRUE(transport == nullptr || transport->session != session) << "its transport mailbox is kept";
    }
    EXPECT_FALSE(runtime->session_lanes().contains(session)) << "its lanes record is kept";
  }
}

// The custody the sweep checks, per ending: while a session runs, the
// snapshot's chain source books list its transport and session-task
// sources; once it has ended (an end the host owns, offered to its cell, or
// its admitter gone before it heard) and its root has gone,
// nothing of it is left there (no source, fence or task lease) and the
// custody checks hold. A book that kept an entry would fail here, and the
// sweep would halt a host that ran long enough.
TEST(RuntimeSessionEndTest, EveryEndingLeavesNoSourceFenceOrLeaseInTheCustodySnapshot) {
  using model::session::AuthorizationEndReason;
  using model::session::SessionEndCause;
  enum class Ending : std::uint8_t { Offered, AdmitterGone };
  struct Case {
    const char* name;
    Ending ending;
    SessionEndCause cause;
  };
  const Case cases[] = {
      {"transport ended", Ending::Offered, SessionEndCause::transport_ended()},
      {"signed out", Ending::Offered, SessionEndCause::logout()},
      {"grant revoked", Ending::Offered, SessionEndCause::authorization(AuthorizationEndReason::GrantRevoked)},
      {"admitter gone before it heard", Ending::AdmitterGone, SessionEndCause::transport_ended()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
    auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                           std::make_shared<EndClock>(), ports->bundle());
    (void)runtime->run_round();
    const auto before = runtime->settler().custody_snapshot();
    ASSERT_TRUE(before.chain_books_gathered);
    const auto gone = [&runtime, &before](const char* when) {
      const auto now = runtime->settler().custody_snapshot();
      EXPECT_EQ(now.runtime_mailboxes, before.runtime_mailboxes) << when;
      EXPECT_EQ(now.supervisor_sources, before.supervisor_sources) << when;
      EXPECT_EQ(now.chain_latches.size(), before.chain_latches.size()) << when;
      EXPECT_EQ(now.ingress_fences, before.ingress_fences) << when;
      EXPECT_EQ(now.task_leases, before.task_leases) << when;
      EXPECT_EQ(now.lane_grants, before.lane_grants) << when;
      EXPECT_EQ(now.applied_lanes, before.applied_lanes) << when;
      EXPECT_EQ(now.inflight_reconciles.size(), before.inflight_reconciles.size()) << when;
      for (const auto& v : invariants::run_checks(runtime->state(), &now)) {
        ADD_FAILURE() << when << ": " << v.check << ": " << v.detail;
      }
    };

    if (c.ending == Ending::AdmitterGone) {
      auto [reply, answer] = oneshot::channel<handles::ProvisionalAdmission>();
      ASSERT_TRUE(runtime->ingress()
                      .admissions
                      .try_send(handles::AdmissionRequest{command::VerifiedAdmission{command::ConnectionId{81},
                                                                                     ids::AuthorizationIncarnation{81},
                                                                                     ids::AuthorizationRevision{1},
                                                                                     command::PrincipalKey("gone"),
                                                                                     {},
                                                                                     {}},
                                                          std::nullopt,
                                                          {},
                                                          std::move(reply)})
                      .has_value());
      (void)runtime->drain_ingress();
      const auto live = runtime->settler().custody_snapshot();
      EXPECT_EQ(live.runtime_mailboxes.size(), before.runtime_mailboxes.size() + 2) << "its two sources";
      // The admitter drops what it was handed without releasing it.
      { auto dropped = answer.try_recv(); }
      (void)runtime->run_round();
      ASSERT_EQ(ports->calls->roots.size(), 1U);
      auto& root = ports->calls->roots.front().second;
      std::move(root.root).exited();
      std::move(root.monitor).exited();
      for (int round = 0; round < 8 && !runtime->books().sessions.empty(); ++round) (void)runtime->run_round();
      ASSERT_FALSE(runtime->halt().has_value());
      ASSERT_TRUE(runtime->books().sessions.empty()) << "its books are retired";
      gone("after the withdrawal");
      continue;
    }

    const ids::SessionId session = admitted(*runtime, 71);
    const auto live = runtime->settler().custody_snapshot();
    EXPECT_EQ(live.runtime_mailboxes.size(), before.runtime_mailboxes.size() + 2) << "its two sources";
    EXPECT_EQ(live.task_leases.size(), before.task_leases.size() + 1);
    ASSERT_EQ(ports->calls->roots.size(), 1U);
    auto& root = ports->calls->roots.front().second;
    ASSERT_EQ(runtime->books().sessions.at(session).terminal->offer(c.cause).outcome, handles::OfferOutcome::Stored);
    (void)runtime->run_round();
    EXPECT_TRUE(root.stop.is_set()) << "an end the host owns stops the root";
    std::move(root.root).exited();
    std::move(root.monitor).exited();
    for (int round = 0; round < 8 && runtime->books().sessions.contains(session); ++round) {
      (void)runtime->run_round();
    }
    ASSERT_FALSE(runtime->halt().has_value());
    ASSERT_FALSE(runtime->books().sessions.contains(session)) << "its books are retired";
    gone("after its end");
  }
}

// The egress lane books the sweep holds the state's lane cursor against:
// the lanes the runtime applied, the grants its egress fences admit and the
// reconciles it has in flight. A cursor and books that part ways halt the
// host; ones that agree, or a grant a reconcile still carries, do not.
TEST(RuntimeSessionEndTest, TheSweepHoldsTheLaneCursorToTheRuntimesLaneBooks) {
  using Lane = LaneBooks::Lane;
  const ids::StreamId primary{0};
  const ids::Generation generation{1};
  const ids::EgressLaneEpoch epoch{5};
  struct Case {
    const char* name;
    bool cursor;   // the state binds the lane
    bool applied;  // the runtime's book holds it as applied
    bool granted;  // the session's egress fence admits it
    bool carried;  // a reconcile in flight carries it
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"cursor and books agree", true, true, true, false, std::nullopt},
      {"a grant its reconcile still carries", false, false, true, true, std::nullopt},
      {"a cursor lane nothing applied", true, false, false, false, "a cursor lane the runtime never applied"},
      {"an applied lane the cursor lost", false, true, true, false, "a runtime-applied lane missing from the cursor"},
      {"a grant nothing carries", false, false, true, false, "a stale grant naming no current lane or provisional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = ending_runtime();
    (void)runtime->run_round();
    const ids::SessionId session = admitted(*runtime, 71);
    if (c.cursor) runtime->state().sessions.at(session).lanes[primary] = {epoch, generation};
    if (c.applied) runtime->books().lanes.applied[session] = {Lane{primary, generation, epoch}};
    if (c.granted) runtime->books().sessions.at(session).egress->advance({{primary, {generation, epoch}}}, {});
    if (c.carried) runtime->books().lanes.in_flight[ids::EffectId{900}] = {session, {Lane{primary, generation, epoch}}};

    const auto snapshot = runtime->settler().custody_snapshot();
    ASSERT_TRUE(snapshot.lane_books_gathered);
    std::optional<std::string> found;
    for (const auto& v : invariants::run_checks(runtime->state(), &snapshot)) {
      if (v.invariant == 9) found = v.detail;
    }
    EXPECT_EQ(found, c.detail);
  }
}

}  // namespace
}  // namespace tavric_host_control::runtime
