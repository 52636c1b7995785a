// Scripted and randomised scenarios of the domain reducers, run through the
// real pipeline: classification, reservation from a real effect budget,
// materialisation and commit.
#include "host-control/actor/reducers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "host-control/actor/consequences.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/pipeline.h"
#include "host-control/actor/primary.h"

namespace tavric_host_control::actor {
namespace {

namespace c = effect::completion;
namespace r = effect::request;
namespace ph = model::stream::phase;
using model::host::ControlAuthority;
using model::session::SessionPhase;

constexpr std::uint64_t kStart = 1'000'000;

model::host::BootFacts boot() {
  model::host::BootFacts facts;
  facts.advertised_max_streams = 4;
  facts.primary_label = "Main display";
  return facts;
}

// Drives items through the pipeline the way a turn does, and keeps every
// effect the reducers issued until the test completes it.
class Harness {
 public:
  Harness() : state(boot()) {}

  outcome::Decision serve(Envelope item) {
    auto classified = classify_ref(state, item, now, reducers);
    auto reserved = ReservedRegistrations::reserve(budget, classified.slots.optional, classified.slots.lifecycle);
    EXPECT_TRUE(reserved.has_value());
    if (!reserved) return {};
    EgressGrowth growth = consequences::egress_growth_upper(state);
    growth.insert(growth.end(), classified.egress_growth.begin(), classified.egress_growth.end());
    for (const auto& [session, sid] : growth) {
      reserved->grant_lane_epoch(session, sid, ids::EgressLaneEpoch{next_lane_epoch++});
    }
    auto prepared = materialize(std::move(classified), std::move(item));
    EXPECT_TRUE(prepared.has_value());
    auto committed = actor::commit(state, std::move(*prepared), std::move(*reserved), now, reducers);
    EXPECT_TRUE(committed.remaining.reclaim(budget).has_value());
    if (!allow_findings) {
      EXPECT_TRUE(committed.findings.empty()) << committed.findings.front().check;
    }
    for (auto& issued : committed.decision.effects) outstanding.push_back(issued);
    for (const auto& [target, reply] : committed.decision.replies) {
      EXPECT_TRUE(answered.insert(target.value()).second) << "reply " << target.value() << " answered twice";
    }
    return std::move(committed.decision);
  }

  outcome::Decision admit(std::uint64_t id, model::session::PermissionSet permissions = all_permissions()) {
    command::AdmitSession admit{ids::SessionId{id}, {}, std::nullopt, {}, ids::SessionTaskLease{id}};
    admit.admission.permissions = permissions;
    admit.admission.authorization_incarnation = ids::AuthorizationIncarnation{id};
    admit.slot = model::resources::SessionSlotPermit{id};
    issued.insert(reply(id));
    return serve(LifecycleEnvelope{admit, command::CommandOutcomeTarget{ids::ReplyTarget{reply(id)}}});
  }

  outcome::Decision command(std::uint64_t id, command::SessionCommand cmd, bool wire = false) {
    command::CommandOutcomeTarget target = ids::ReceiptTarget{next_target++};
    if (wire) {
      target = ids::ReplyTarget{next_target++};
      issued.insert(std::get<ids::ReplyTarget>(target).value());
    }
    return serve(command::SessionCommandEnvelope{ids::SessionId{id}, now, std::move(cmd), target});
  }

  outcome::Decision end(std::uint64_t id, model::session::SessionEndCause cause) {
    return serve(LifecycleEnvelope{command::SessionEnded{ids::SessionId{id}, cause}, std::nullopt});
  }

  outcome::Decision root_exit(std::uint64_t id) {
    return serve(notification::BackendNotificationEnvelope{
        {},
        {},
        notification::SessionTaskBinding{ids::SessionId{id}, ids::SessionTaskLease{id}},
        std::nullopt,
        notification::SessionTaskExited{}});
  }

  // Takes the first outstanding effect whose request is an R.
  template <typename R>
  std::optional<std::pair<ids::EffectId, R>> take() {
    for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
      if (auto* request = std::get_if<R>(&it->request)) {
        auto out = std::make_pair(it->id, *request);
        budget.release(it->registration);
        outstanding.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  // Answers an effect as its port would.
  outcome::Decision complete(const effect::Effect& issued) {
    return std::visit(
        [&](const auto& request) -> outcome::Decision {
          using R = std::decay_t<decltype(request)>;
          if constexpr (std::is_same_v<R, r::ReconcileInputRoutes>) {
            return serve(effect::Completion{
                c::InputRoutesApplied{issued.id, request.revision, request.authority_epoch, request.operation}});
          } else if constexpr (std::is_same_v<R, r::NeutralizeInputAuthority>) {
            return serve(effect::Completion{c::InputNeutralized{issued.id, request.session, request.operation,
                                                                request.authority_epoch,
                                                                effect::InputNeutralizationDisposition::Neutralized}});
          } else if constexpr (std::is_same_v<R, r::ReconcileEgress>) {
            return serve(effect::Completion{
                c::ForwardersReconciled{issued.id, request.owner, request.generation, request.lanes}});
          } else if constexpr (std::is_same_v<R, r::StartChain>) {
            return serve(effect::Completion{
                c::ChainStarted{issued.id, request.sid, request.generation, ids::ChainLease{issued.id.value() + 1},
                                request.source.value_or(model::stream::SourceSel::display(0)),
                                model::stream::ChainActivity::running(), request.operation, request.stop_epoch,
                                request.secure_epoch, ids::ReadinessEpisodeId{issued.id.value() + 1}}});
          } else if constexpr (std::is_same_v<R, r::ScheduleDeadline>) {
            now = std::max(now, request.due);
            return serve(effect::Completion{c::DeadlineElapsed{issued.id, request.deadline, request.owner}});
          } else {
            return {};
          }
        },
        issued.request);
  }

  // Completes every outstanding effect but the deadlines, until none is left.
  void drain() {
    for (;;) {
      auto it = std::find_if(outstanding.begin(), outstanding.end(), [](const auto& issued) {
        return !std::holds_alternative<r::ScheduleDeadline>(issued.request);
      });
      if (it == outstanding.end()) return;
      auto issued = *it;
      outstanding.erase(it);
      budget.release(issued.registration);
      complete(issued);
    }
  }

  // Forgets every outstanding effect, as if its port never answered.
  void drop_all() {
    for (const auto& issued : outstanding) budget.release(issued.registration);
    outstanding.clear();
  }

  // True when a decision asks for nothing beyond ending the session's ingress and egress.
  static bool stops_nothing_else(const outcome::Decision& decision) { return decision.effects.empty(); }

  static model::session::PermissionSet all_permissions() { return {true, true, true, true}; }
  static std::uint64_t reply(std::uint64_t session) { return 1'000'000 + session; }

  const model::session::SessionRecord& session(std::uint64_t id) const { return state.sessions.at(ids::SessionId{id}); }

  HostReducers reducers;
  model::resources::EffectBudget budget;
  HostState state;
  ids::Timestamp now{kStart};
  std::uint64_t next_target = 1;
  std::uint64_t next_lane_epoch = 1;
  std::vector<effect::Effect> outstanding;
  std::set<std::uint64_t> answered;
  std::set<std::uint64_t> issued;  // wire replies owed
  bool allow_findings = false;
};

bool has_reply(const outcome::Decision& decision, std::uint64_t target) {
  return std::any_of(decision.replies.begin(), decision.replies.end(),
                     [&](const auto& reply) { return reply.first.value() == target; });
}

template <typename R>
std::size_t count_effects(const outcome::Decision& decision) {
  return std::count_if(decision.effects.begin(), decision.effects.end(),
                       [](const auto& issued) { return std::holds_alternative<R>(issued.request); });
}

TEST(ReducerScenario, FirstViewerStaysActivatingUntilItsGrantApplies) {
  Harness h;
  auto admitted = h.admit(1);
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  EXPECT_FALSE(has_reply(admitted, Harness::reply(1)));
  EXPECT_TRUE(h.state.control.is_transferring());
  EXPECT_EQ(h.state.control.desired, ids::SessionId{1});

  auto grant = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->second.grant);
  EXPECT_EQ(grant->second.controller, ids::SessionId{1});
  auto deadline = h.take<r::ScheduleDeadline>();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->second.due.value(), kStart + 3'000'000);

  // A completion without its transfer never completes the grant.
  auto stale = h.serve(effect::Completion{
      c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch, std::nullopt}});
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  ASSERT_EQ(stale.diagnostics.size(), 1u);
  EXPECT_EQ(stale.diagnostics[0].text, "InputRoutesApplied");

  auto applied = h.serve(effect::Completion{c::InputRoutesApplied{
      grant->first, grant->second.revision, grant->second.authority_epoch, grant->second.operation}});
  EXPECT_EQ(h.session(1).phase, SessionPhase::Live);
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{1}));
  ASSERT_TRUE(has_reply(applied, Harness::reply(1)));
  EXPECT_TRUE(std::any_of(applied.directives.begin(), applied.directives.end(), [&](const auto& d) {
    auto* cancel = std::get_if<effect::directive::CancelDeadline>(&d);
    return cancel && cancel->deadline == deadline->second.deadline;
  }));

  // A second viewer admitted under a stable controller is live at once.
  auto second = h.admit(2);
  EXPECT_EQ(h.session(2).phase, SessionPhase::Live);
  EXPECT_TRUE(has_reply(second, Harness::reply(2)));
}

TEST(ReducerScenario, ClaimRevokesNeutralisesThenGrants) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.admit(2);
  h.outstanding.clear();

  h.command(2, command::ClaimControl{});
  ASSERT_TRUE(h.state.control.is_transferring());
  EXPECT_EQ(h.state.control.retiring, ids::SessionId{1});
  EXPECT_EQ(h.state.control.desired, ids::SessionId{2});
  auto revoke = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(revoke);
  EXPECT_FALSE(revoke->second.grant);
  EXPECT_FALSE(revoke->second.controller);

  // The revocation with another route revision is stale.
  auto wrong = h.serve(effect::Completion{
      c::InputRoutesApplied{revoke->first, ids::InputRouteRevision{revoke->second.revision.value() + 100},
                            revoke->second.authority_epoch, revoke->second.operation}});
  ASSERT_EQ(wrong.diagnostics.size(), 1u);
  EXPECT_EQ(wrong.diagnostics[0].text, "no-controller InputRoutesApplied");

  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  auto neutralize = h.take<r::NeutralizeInputAuthority>();
  ASSERT_TRUE(neutralize);
  EXPECT_EQ(neutralize->second.session, ids::SessionId{1});

  h.serve(effect::Completion{c::InputNeutralized{neutralize->first, ids::SessionId{1}, neutralize->second.operation,
                                                 neutralize->second.authority_epoch}});
  auto regrant = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(regrant);
  EXPECT_TRUE(regrant->second.grant);
  EXPECT_EQ(regrant->second.controller, ids::SessionId{2});

  h.serve(effect::Completion{c::InputRoutesApplied{regrant->first, regrant->second.revision,
                                                   regrant->second.authority_epoch, regrant->second.operation}});
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

TEST(ReducerScenario, TransferDeadlineVacatesControl) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  auto deadline = h.take<r::ScheduleDeadline>();
  ASSERT_TRUE(grant && deadline);
  h.now = deadline->second.due;
  auto timeout = h.serve(
      effect::Completion{c::DeadlineElapsed{deadline->first, deadline->second.deadline, deadline->second.owner}});
  // The activating session never got control: it ends, and its admission is refused.
  EXPECT_TRUE(h.session(1).is_terminating());
  EXPECT_TRUE(has_reply(timeout, Harness::reply(1)));
  EXPECT_FALSE(h.state.control.desired);
  auto revoke = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(revoke);
  EXPECT_FALSE(revoke->second.grant);

  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  EXPECT_TRUE(h.state.control.is_vacant());
  // Nothing names the ended session once its root is joined: it is removed.
  h.root_exit(1);
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));
}

TEST(ReducerScenario, DeadlineOfARetargetedTransferIsStale) {
  Harness h;
  h.admit(1);
  auto first = h.take<r::ScheduleDeadline>();
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.admit(2);
  h.command(2, command::ClaimControl{});  // revokes 1, then grants 2 under a new deadline
  h.drain();
  auto renewed = h.take<r::ScheduleDeadline>();  // the transfer's first deadline
  ASSERT_TRUE(first && renewed);
  auto stale =
      h.serve(effect::Completion{c::DeadlineElapsed{first->first, first->second.deadline, first->second.owner}});
  ASSERT_EQ(stale.diagnostics.size(), 1u);
  EXPECT_EQ(stale.diagnostics[0].text, "ControlTransfer deadline");
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

TEST(ReducerScenario, ClaimCannotOrphanAnActivatingSession) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.admit(2);
  h.end(1, model::session::SessionEndCause::logout());  // the controller leaves: 2 is elected
  h.admit(3);                                           // admitted while 2 is desired: live at once
  EXPECT_EQ(h.session(3).phase, SessionPhase::Live);
  h.end(2, model::session::SessionEndCause::logout());  // the desired session leaves: nobody desired
  h.admit(4);                                           // becomes desired, still Activating
  ASSERT_EQ(h.session(4).phase, SessionPhase::Activating);
  auto claim = h.command(3, command::ClaimControl{});
  ASSERT_EQ(claim.receipts.size(), 1u);
  EXPECT_EQ(claim.receipts[0].second.refusal, outcome::Refusal::ControlTransferPending);
  EXPECT_EQ(h.state.control.desired, ids::SessionId{4});
}

// A primary that is live, so that subscriptions have something to deliver.
void make_primary_active(Harness& h) {
  h.state.primary().phase =
      ph::Active{model::stream::SourceClaim::of(model::stream::SourceSel::display(0)), ids::ChainLease{1}, false};
}

// Admits a live controller with a latched multistream wire.
void live_viewer(Harness& h, std::uint64_t id, std::uint32_t streams) {
  h.admit(id);
  if (auto grant = h.take<r::ReconcileInputRoutes>()) {
    h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision,
                                                     grant->second.authority_epoch, grant->second.operation}});
  }
  h.command(id, command::CapabilityLatched{true, streams});
}

TEST(ReducerScenario, SubscriptionLimitsAndDeadline) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);
  ASSERT_EQ(h.session(1).peak_max_streams, 4u);
  h.drain();
  h.drop_all();

  struct Case {
    std::vector<std::uint32_t> sids;
    outcome::WireReason refusal;
  };
  const Case cases[] = {
      {std::vector<std::uint32_t>(33, 0), outcome::WireReason::TooMany},  // even when they are duplicates
  };
  for (const Case& c : cases) {
    auto refused = h.command(1, command::SetSubscription{ids::ClientOperationId{"a"}, c.sids}, true);
    ASSERT_EQ(refused.replies.size(), 1u);
    EXPECT_EQ(std::get<outcome::StreamAck>(refused.replies[0].second).reason, c.refusal);
  }

  // 32 duplicates of one deliverable sid are one subscription.
  auto accepted =
      h.command(1, command::SetSubscription{ids::ClientOperationId{"b"}, std::vector<std::uint32_t>(32, 0)}, true);
  EXPECT_TRUE(accepted.replies.empty());
  auto deadline = h.take<r::ScheduleDeadline>();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->second.due.value(), h.now.value() + 15'000'000);

  auto busy = h.command(1, command::SetSubscription{ids::ClientOperationId{"c"}, {0}}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(busy.replies.at(0).second).reason, outcome::WireReason::Busy);

  auto reconcile = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(reconcile);
  auto settled = h.serve(effect::Completion{c::ForwardersReconciled{
      reconcile->first, ids::SessionId{1}, reconcile->second.generation, reconcile->second.lanes}});
  ASSERT_EQ(settled.replies.size(), 1u);
  const auto& ack = std::get<outcome::StreamAck>(settled.replies[0].second);
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(ack.sids, std::vector<ids::StreamId>{ids::kPrimaryStream});
  EXPECT_FALSE(h.session(1).pending_subscription);
}

TEST(ReducerScenario, SessionEndAnswersEveryPendingOutcome) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);
  h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, {0}}, true);
  ASSERT_TRUE(h.session(1).pending_subscription);
  const auto pending_reply = h.session(1).pending_subscription->reply->value();
  // A second session is admitted while the first still controls: it goes live.
  h.admit(2);

  auto ended = h.end(1, model::session::SessionEndCause::logout());
  EXPECT_TRUE(has_reply(ended, pending_reply));
  EXPECT_TRUE(std::any_of(ended.directives.begin(), ended.directives.end(),
                          [](const auto& d) { return std::holds_alternative<effect::directive::StopSessionTask>(d); }));
  // The controller ended: its routes are revoked on the way to the sole survivor.
  EXPECT_EQ(h.state.control.retiring, ids::SessionId{1});
  EXPECT_EQ(h.state.control.desired, ids::SessionId{2});
  auto again = h.end(1, model::session::SessionEndCause::logout());
  EXPECT_EQ(again.diagnostics.at(0).text, "session already Terminating");

  // The record stays while control clean-up still names it.
  h.root_exit(1);
  const std::vector<lifecycle::FinalizationBlocker> cleanup = {
      {lifecycle::FinalizationBlocker::Kind::ControlCleanup, std::nullopt}};
  EXPECT_EQ(lifecycle::finalization_blockers(h.state, ids::SessionId{1}), cleanup);
  h.drain();
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

TEST(ReducerScenario, CapabilityLatchCapsAndThrottles) {
  struct Case {
    std::uint32_t advertised;
    std::uint32_t host_streams;
    std::uint32_t latched;
  };
  for (const Case& c : {Case{0, 4, 1}, Case{100, 64, 32}, Case{20, 4, 4}}) {
    Harness h;
    h.state.secondary_capacity = c.host_streams - 1;
    live_viewer(h, 1, c.advertised);
    EXPECT_EQ(h.session(1).advertised_max_streams, c.latched) << c.advertised;
  }
  Harness h;
  h.state.secondary_capacity = 31;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.now = ids::Timestamp{kStart};
  for (std::uint32_t cap : {2u, 3u, 4u, 5u}) {
    h.command(1, command::CapabilityLatched{true, cap});
    EXPECT_EQ(h.session(1).advertised_max_streams, cap);
  }
  h.command(1, command::CapabilityLatched{true, 6});
  EXPECT_EQ(h.session(1).advertised_max_streams, 5u);
  h.now = ids::Timestamp{kStart + 500'000};
  h.command(1, command::CapabilityLatched{true, 7});
  EXPECT_EQ(h.session(1).advertised_max_streams, 7u);
}

// Random admissions, claims, visibility changes, subscriptions, ends and
// effect completions; after every step the control authority and the
// session table must agree, and nothing may be answered twice.
TEST(ReducerScenario, RandomisedScenarioKeepsInvariants) {
  for (std::uint32_t seed : {1u, 7u, 42u, 1001u}) {
    Harness h;
    // Odd seeds start with a live primary; the others bootstrap it on demand.
    if (seed % 2 == 1) make_primary_active(h);
    std::mt19937 rng(seed);
    std::uint64_t next_session = 1;
    auto pick = [&]() -> std::uint64_t {
      if (h.state.sessions.empty()) return 0;
      auto it = h.state.sessions.begin();
      std::advance(it, rng() % h.state.sessions.size());
      return it->first.value();
    };
    for (int step = 0; step < 3000; ++step) {
      h.now = ids::Timestamp{h.now.value() + rng() % 200'000};
      const std::uint64_t target = pick();
      outcome::Decision decision;
      const auto action = rng() % 10;
      switch (action) {
        case 0:
          if (h.state.sessions.size() < 6) decision = h.admit(next_session++);
          break;
        case 1:
          if (target) decision = h.command(target, command::ClaimControl{});
          break;
        case 2:
          if (target) decision = h.command(target, command::SessionVisibilityChanged{rng() % 2 == 0});
          break;
        case 3:
          if (target)
            decision = h.command(target, command::CapabilityLatched{true, static_cast<std::uint32_t>(1 + rng() % 4)});
          break;
        case 4:
          if (target) {
            decision = h.command(target, command::SetSubscription{ids::ClientOperationId{"op"}, {0}}, true);
          }
          break;
        case 5:
          if (target) decision = h.end(target, model::session::SessionEndCause::transport_ended());
          break;
        case 6:
          if (target) decision = h.root_exit(target);
          break;
        case 7:
          if (const auto* confirming = h.state.primary().phase.get_if<ph::PrimaryConfirming>()) {
            decision = h.serve(notification::BackendNotificationEnvelope{
                {},
                {},
                notification::ChainBinding{ids::kPrimaryStream, h.state.primary().generation, confirming->lease},
                confirming->episode,
                notification::PrimarySourceRegistered{model::stream::SourceSel::display(0), ""}});
            break;
          }
          [[fallthrough]];
        default:
          if (!h.outstanding.empty()) {
            const std::size_t index = rng() % h.outstanding.size();
            auto issued = h.outstanding[index];
            h.outstanding.erase(h.outstanding.begin() + static_cast<std::ptrdiff_t>(index));
            h.budget.release(issued.registration);
            decision = h.complete(issued);
          }
      }
      ASSERT_FALSE(decision.fatal) << "seed " << seed << " step " << step << ": " << decision.fatal->text;
      const auto& control = h.state.control;
      if (control.is_stable()) {
        ASSERT_TRUE(h.state.sessions.contains(*control.controller));
        ASSERT_TRUE(h.session(control.controller->value()).is_live()) << "seed " << seed << " step " << step;
      }
      if (control.is_transferring() && control.desired) {
        ASSERT_TRUE(h.state.sessions.contains(*control.desired));
        ASSERT_FALSE(h.session(control.desired->value()).is_terminating());
      }
      for (const auto& [id, session] : h.state.sessions) {
        if (session.phase == SessionPhase::Activating) {
          ASSERT_TRUE(control.desires(id)) << "seed " << seed << " step " << step << " session " << id.value();
        }
        if (session.is_terminating()) {
          ASSERT_FALSE(session.pending_subscription);
          ASSERT_FALSE(session.admission_reply);
        }
      }
    }
    // Every session ends and every port answers: nothing is left waiting.
    std::vector<std::uint64_t> remaining;
    remaining.reserve(h.state.sessions.size());
    for (const auto& entry : h.state.sessions) remaining.push_back(entry.first.value());
    for (std::uint64_t id : remaining) {
      ASSERT_FALSE(h.end(id, model::session::SessionEndCause::host_shutdown()).fatal);
      ASSERT_FALSE(h.root_exit(id).fatal);
    }
    while (!h.outstanding.empty()) {
      auto issued = h.outstanding.front();
      h.outstanding.erase(h.outstanding.begin());
      h.budget.release(issued.registration);
      ASSERT_FALSE(h.complete(issued).fatal);
    }
    EXPECT_TRUE(h.state.sessions.empty()) << "seed " << seed;
    EXPECT_TRUE(h.state.control.is_vacant()) << "seed " << seed;
    EXPECT_EQ(h.answered, h.issued) << "seed " << seed;
    EXPECT_GT(next_session, 20u) << "the scenario admitted too few sessions to mean much";
    EXPECT_FALSE(h.state.primary().phase.is<ph::PrimaryDetached>()) << "seed " << seed << ": the primary never started";
  }
}

// Puts a Live session straight into the table, as an earlier admission would have.
model::session::SessionRecord& put_live(Harness& h, std::uint64_t id, bool visible = true) {
  auto& record = h.state.sessions[ids::SessionId{id}];
  record.phase = SessionPhase::Live;
  record.visible = visible;
  record.task = ids::SessionTaskLease{id};
  record.incarnation = ids::AuthorizationIncarnation{id};
  record.permissions = Harness::all_permissions();
  return record;
}

void make_stable(Harness& h, std::uint64_t controller) {
  h.state.control.kind = ControlAuthority::Kind::Stable;
  h.state.control.controller = ids::SessionId{controller};
  h.state.control.authority_epoch = *h.state.next_authority_epoch.mint();
}

TEST(ControlReducer, ClaimOutcomes) {
  struct Case {
    const char* name;
    std::uint64_t claimant;
    bool wire;
    std::optional<outcome::Refusal> refusal;
    std::optional<outcome::WireReason> reason;
  };
  const Case cases[] = {
      {"hidden, receipt", 2, false, outcome::Refusal::NotController, std::nullopt},
      {"hidden, reply", 2, true, std::nullopt, outcome::WireReason::Internal},
      {"unknown, receipt", 9, false, outcome::Refusal::SessionTerminal, std::nullopt},
      {"unknown, reply", 9, true, std::nullopt, outcome::WireReason::SessionGone},
      {"the controller itself", 1, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    put_live(h, 1);
    put_live(h, 2, /*visible=*/false);
    make_stable(h, 1);
    auto decision = h.command(c.claimant, command::ClaimControl{}, c.wire);
    EXPECT_TRUE(decision.effects.empty()) << c.name;
    EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{1})) << c.name;
    if (c.wire) {
      ASSERT_EQ(decision.replies.size(), 1u) << c.name;
      const auto& ack = std::get<outcome::WorkspaceAck>(decision.replies[0].second);
      EXPECT_EQ(ack.reason, c.reason) << c.name;
      EXPECT_EQ(ack.ok, !c.reason.has_value()) << c.name;
    } else {
      ASSERT_EQ(decision.receipts.size(), 1u) << c.name;
      EXPECT_EQ(decision.receipts[0].second.refusal, c.refusal) << c.name;
    }
  }
}

TEST(ControlReducer, VacantPromotionNeedsExactlyOneVisibleSession) {
  struct Case {
    const char* name;
    std::uint64_t changing;
    std::optional<std::uint64_t> promoted;
    bool second_visible;
    bool visible;
  };
  const Case cases[] = {
      {"the other hides: one left visible", 2, 1, true, false},
      {"both visible after a show", 1, std::nullopt, true, true},
      {"the only hidden one shows: two visible", 2, std::nullopt, false, true},
      {"the only visible one hides", 1, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    Harness h;
    put_live(h, 1);
    put_live(h, 2, c.second_visible);
    h.command(c.changing, command::SessionVisibilityChanged{c.visible});
    if (c.promoted) {
      EXPECT_EQ(h.state.control.desired, ids::SessionId{*c.promoted}) << c.name;
    } else {
      EXPECT_TRUE(h.state.control.is_vacant()) << c.name;
    }
  }
  // A claim while Vacant promotes the claimant even with others visible.
  Harness h;
  put_live(h, 1);
  put_live(h, 2);
  h.command(2, command::ClaimControl{});
  EXPECT_EQ(h.state.control.desired, ids::SessionId{2});
}

TEST(ControlReducer, StreamVisibility) {
  Harness h;
  put_live(h, 1);
  auto superseded = h.command(1, command::StreamVisibilityChanged{ids::kPrimaryStream, ids::Generation{5}, false});
  EXPECT_EQ(superseded.receipts.at(0).second.refusal, outcome::Refusal::Superseded);
  auto unknown = h.command(1, command::StreamVisibilityChanged{ids::StreamId{7}, ids::Generation{0}, false});
  EXPECT_EQ(unknown.receipts.at(0).second.refusal, outcome::Refusal::NoSuchStream);
  h.command(1, command::StreamVisibilityChanged{ids::kPrimaryStream, ids::Generation{0}, false});
  EXPECT_EQ(h.session(1).hidden_streams.size(), 1u);
}

TEST(ControlReducer, LatchCutsAnExplicitSubscription) {
  Harness h;
  put_live(h, 1).subscription =
      model::session::SubscriptionMode::of({ids::StreamId{0}, ids::StreamId{3}, ids::StreamId{5}});
  h.session(1);
  h.state.sessions.at(ids::SessionId{1}).advertised_max_streams = 4;
  h.command(1, command::CapabilityLatched{true, 2});
  EXPECT_EQ(h.session(1).subscription.explicit_sids, (std::vector<ids::StreamId>{ids::StreamId{0}, ids::StreamId{3}}));
}

TEST(CleanupTransfer, SurvivorElection) {
  struct Case {
    const char* name;
    int others_visible;
    bool survivor;
    std::uint64_t epochs;
  };
  for (const Case& c :
       {Case{"one survivor", 1, true, 2}, Case{"two others: nobody", 2, false, 1}, Case{"alone", 0, false, 1}}) {
    Harness h;
    put_live(h, 1);
    for (int i = 0; i < c.others_visible; ++i) put_live(h, 2 + i);
    make_stable(h, 1);
    const auto epochs_before = h.state.next_authority_epoch.next_raw();
    const auto revisions_before = h.state.next_route_revision.next_raw();
    h.end(1, model::session::SessionEndCause::logout());
    EXPECT_EQ(h.state.control.retiring, ids::SessionId{1}) << c.name;
    EXPECT_EQ(h.state.control.desired.has_value(), c.survivor) << c.name;
    EXPECT_EQ(h.state.next_authority_epoch.next_raw() - epochs_before, c.epochs) << c.name;
    EXPECT_EQ(h.state.next_route_revision.next_raw() - revisions_before, c.epochs) << c.name;
    h.drain();
    if (c.survivor) {
      EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2})) << c.name;
    } else {
      EXPECT_TRUE(h.state.control.is_vacant()) << c.name;
    }
  }
}

TEST(CleanupTransfer, DesiredHiddenBeforeNeutralisationVacates) {
  Harness h;
  put_live(h, 1);
  put_live(h, 2);
  make_stable(h, 1);
  h.command(2, command::ClaimControl{});
  auto revoke = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  auto neutralize = h.take<r::NeutralizeInputAuthority>();
  h.command(2, command::SessionVisibilityChanged{false});
  EXPECT_FALSE(h.state.control.desired);
  const auto deadline = h.state.control.deadline;
  auto done = h.serve(effect::Completion{c::InputNeutralized{
      neutralize->first, ids::SessionId{1}, neutralize->second.operation, neutralize->second.authority_epoch}});
  EXPECT_TRUE(h.state.control.is_vacant());
  EXPECT_TRUE(std::any_of(done.directives.begin(), done.directives.end(), [&](const auto& d) {
    auto* cancel = std::get_if<effect::directive::CancelDeadline>(&d);
    return cancel && cancel->deadline == deadline;
  }));
}

TEST(AdmissionReducer, DuplicateAndDefectiveAdmissionsAreAnsweredAndReleased) {
  Harness h;
  h.admit(1);
  const auto before = h.session(1).phase;
  auto duplicate = h.admit(1);
  ASSERT_EQ(duplicate.replies.size(), 1u);
  EXPECT_EQ(std::get<outcome::AdmissionRefused>(duplicate.replies[0].second).refusal,
            outcome::Refusal::SessionTerminal);
  EXPECT_TRUE(std::holds_alternative<effect::directive::ReleaseSessionSlot>(duplicate.directives.at(0)));
  EXPECT_EQ(h.session(1).phase, before);

  command::AdmitSession admit{ids::SessionId{5}, {}, std::nullopt, {}, ids::SessionTaskLease{5}};
  auto defective = h.serve(LifecycleEnvelope{admit, std::nullopt});
  EXPECT_EQ(defective.diagnostics.at(0).text, "admission without a reply target");
  EXPECT_TRUE(std::holds_alternative<effect::directive::ReleaseSessionSlot>(defective.directives.at(0)));
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{5}));
}

// Until the host-policy domain exists its items are still classified into
// their own arms, so they materialise and are answered instead of halting
// the actor as a materialisation defect.
TEST(HostPolicyReducer, ItemsOfTheUnbuiltDomainAreAnsweredNotHalted) {
  struct Case {
    const char* name;
    command::LifecycleCommand command;
    std::optional<command::CommandOutcomeTarget> outcome;
    bool fatal;
    bool refused_receipt;
    bool stop_reply;
  };
  const std::vector<Case> cases{
      {"host stop with a receipt", command::HostStop{}, command::CommandOutcomeTarget{ids::ReceiptTarget{90}}, false,
       true, false},
      {"host stop with a reply", command::HostStop{}, command::CommandOutcomeTarget{ids::ReplyTarget{91}}, false, false,
       true},
      {"host stop unanswered", command::HostStop{}, std::nullopt, false, false, false},
      {"secure desktop goes away", command::SecureDesktopChanged{false}, std::nullopt, false, false, false},
      // Streaming on would show the secure desktop: the actor must stop.
      {"secure desktop comes up", command::SecureDesktopChanged{true}, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto streams_before = h.state.streams.size();
    auto decision = h.serve(LifecycleEnvelope{c.command, c.outcome});
    EXPECT_EQ(decision.fatal.has_value(), c.fatal) << c.name;
    EXPECT_EQ(decision.receipts.size(), c.refused_receipt ? 1U : 0U) << c.name;
    if (c.refused_receipt && !decision.receipts.empty()) {
      EXPECT_EQ(decision.receipts[0].second.kind, outcome::ReceiptOutcome::Kind::Refused) << c.name;
    }
    EXPECT_EQ(decision.replies.size(), c.stop_reply ? 1U : 0U) << c.name;
    if (c.stop_reply && !decision.replies.empty()) {
      // Honest: nothing was stopped.
      EXPECT_EQ(std::get<outcome::StopFinished>(decision.replies[0].second).stopped, 0U) << c.name;
    }
    EXPECT_EQ(h.state.streams.size(), streams_before) << c.name;
    EXPECT_FALSE(h.state.secure_desktop_active) << c.name;
  }
}

// A chain's reports about the primary stream, applied to its row. Each case
// starts from the given phase with the chain on lease 5.
TEST(StreamEventsReducer, ChainReportsMoveTheRowOrLeaveANote) {
  using model::stream::BackendPauseReason;
  using model::stream::ChainActivity;
  using model::stream::SourceClaim;
  using model::stream::SourceSel;
  const SourceClaim claim = SourceClaim::of(SourceSel::display(0));
  const ids::ChainLease lease{5};
  struct Case {
    const char* name;
    model::stream::StreamPhase from;
    notification::BackendNotification event;
    std::optional<ids::ReadinessEpisodeId> episode;
    bool secure_overlay;
    std::string_view phase_after;
    std::optional<std::string_view> note;
    ids::ChainLease chain_lease = ids::ChainLease{5};
  };
  const std::vector<Case> cases{
      {"a pause pauses", ph::Active{claim, lease, false},
       notification::ChainPauseStateChanged{ChainActivity::paused(BackendPauseReason::Minimized)}, std::nullopt, false,
       "Paused", std::nullopt},
      {"running again waits for a frame", ph::Paused{claim, lease, false, BackendPauseReason::Minimized},
       notification::ChainPauseStateChanged{ChainActivity::running()}, ids::ReadinessEpisodeId{7}, false, "Resuming",
       std::nullopt},
      {"the awaited frame makes it active", ph::Resuming{claim, lease, ids::ReadinessEpisodeId{7}, false},
       notification::ChainProducing{}, ids::ReadinessEpisodeId{7}, false, "Active", std::nullopt},
      {"no resume under the secure overlay", ph::Resuming{claim, lease, ids::ReadinessEpisodeId{7}, false},
       notification::ChainProducing{}, ids::ReadinessEpisodeId{7}, true, "Resuming",
       "resume withheld by secure overlay"},
      {"a producing report without its episode", ph::Resuming{claim, lease, ids::ReadinessEpisodeId{7}, false},
       notification::ChainProducing{}, std::nullopt, false, "Resuming", std::nullopt},
      {"another chain's report is stale", ph::Active{claim, lease, false},
       notification::ChainPauseStateChanged{ChainActivity::paused(BackendPauseReason::Minimized)}, std::nullopt, false,
       "Active", "chain evidence not current", ids::ChainLease{6}},
      {"a paused frame of an older secure epoch is stale",
       ph::Paused{claim, lease, false, BackendPauseReason::Minimized},
       notification::ChainPausedProducing{ids::SecureEpoch{9}}, std::nullopt, false, "Paused",
       "chain evidence not current"},
      {"the chain ends", ph::Active{claim, lease, false},
       notification::ChainTerminated{
           model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)},
       std::nullopt, false, "PrimaryDetached", std::nullopt},
      {"its observer is lost", ph::Active{claim, lease, false}, notification::NotificationSourceLost{}, std::nullopt,
       false, "PrimaryDetached", std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    auto& row = h.state.streams.at(ids::kPrimaryStream);
    row.phase = c.from;
    h.state.secure_desktop_active = c.secure_overlay;
    auto decision = h.serve(notification::BackendNotificationEnvelope{
        ids::NotificationSourceId{3}, ids::NotificationSequence{1},
        notification::ChainBinding{ids::kPrimaryStream, row.generation, c.chain_lease}, c.episode, c.event});
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
    ASSERT_TRUE(h.state.streams.contains(ids::kPrimaryStream)) << c.name;
    EXPECT_EQ(h.state.streams.at(ids::kPrimaryStream).phase.name(), c.phase_after) << c.name;
    if (c.note) {
      const bool noted = std::any_of(decision.diagnostics.begin(), decision.diagnostics.end(),
                                     [&](const auto& note) { return note.text == *c.note; });
      EXPECT_TRUE(noted) << c.name << ": " << *c.note;
    }
  }
}

TEST(AdmissionReducer, GrantIsReissuedWhenAimableStreamsDrift) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  make_primary_active(h);  // sid 0 became aimable while the routes were applied
  auto reissued = h.serve(effect::Completion{c::InputRoutesApplied{
      grant->first, grant->second.revision, grant->second.authority_epoch, grant->second.operation}});
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  auto again = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(again);
  EXPECT_GT(again->second.revision, grant->second.revision);
  EXPECT_EQ(again->second.aimable, std::vector<ids::StreamId>{ids::kPrimaryStream});
  EXPECT_EQ(reissued.diagnostics.at(0).text, "grant re-issued: admissibility drifted during apply");
  h.serve(effect::Completion{c::InputRoutesApplied{again->first, again->second.revision, again->second.authority_epoch,
                                                   again->second.operation}});
  EXPECT_TRUE(h.session(1).is_live());
}

bool stops_task(const outcome::Decision& decision) {
  return std::any_of(decision.directives.begin(), decision.directives.end(),
                     [](const auto& d) { return std::holds_alternative<effect::directive::StopSessionTask>(d); });
}

TEST(LifecycleReducer, EndsAndRootExits) {
  {
    Harness h;
    put_live(h, 1);
    auto exited = h.root_exit(1);
    EXPECT_FALSE(stops_task(exited));
    EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));  // ended, joined and swept in one commit
  }
  {
    Harness h;
    put_live(h, 1);
    auto ended =
        h.end(1, model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::ControlEnded));
    EXPECT_FALSE(stops_task(ended));
    EXPECT_TRUE(h.stops_nothing_else(ended));
  }
  {
    Harness h;
    put_live(h, 1);
    auto stale = h.serve(notification::BackendNotificationEnvelope{
        {},
        {},
        notification::SessionTaskBinding{ids::SessionId{1}, ids::SessionTaskLease{77}},
        std::nullopt,
        notification::SessionTaskExited{}});
    EXPECT_EQ(stale.diagnostics.at(0).text, "SessionTaskExited lease");
    EXPECT_TRUE(h.session(1).is_live());
  }
}

TEST(LifecycleReducer, AuthorizationChangeEndsOnlyTheMatchingRevision) {
  Harness h;
  put_live(h, 1).authorization_revision = ids::AuthorizationRevision{3};
  auto stale = h.serve(LifecycleEnvelope{command::AuthorizationChanged{ids::SessionId{1},
                                                                       ids::AuthorizationIncarnation{1},
                                                                       ids::AuthorizationRevision{2},
                                                                       ids::AuthorizationRevision{4},
                                                                       {}},
                                         std::nullopt});
  EXPECT_EQ(stale.diagnostics.at(0).text, "AuthorizationChanged revision mismatch");
  auto ended =
      h.serve(LifecycleEnvelope{command::AuthorizationChanged{ids::SessionId{1},
                                                              ids::AuthorizationIncarnation{1},
                                                              ids::AuthorizationRevision{3},
                                                              ids::AuthorizationRevision{4},
                                                              {model::session::AuthorizationEndReason::GrantRevoked}},
                                std::nullopt});
  EXPECT_TRUE(stops_task(ended));
  EXPECT_EQ(h.session(1).end_cause,
            model::session::SessionEndCause::authorization(model::session::AuthorizationEndReason::GrantRevoked));
}

TEST(LifecycleReducer, PendingCatalogOperationKeepsTheRecord) {
  Harness h;
  put_live(h, 1);
  h.state.catalog_operations[ids::OperationToken{40}] = {ids::SessionId{1}, std::nullopt};
  h.root_exit(1);
  ASSERT_TRUE(h.state.sessions.contains(ids::SessionId{1}));
  const std::vector<lifecycle::FinalizationBlocker> blockers = {
      {lifecycle::FinalizationBlocker::Kind::SessionCurrentCatalog, 40}};
  EXPECT_EQ(lifecycle::finalization_blockers(h.state, ids::SessionId{1}), blockers);
  h.state.catalog_operations.clear();
  h.root_exit(1);  // any later commit sweeps it
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));
}

TEST(DeliveryReducer, Focus) {
  Harness h;
  make_primary_active(h);
  put_live(h, 1).lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{1}, ids::Generation{0}};
  put_live(h, 2).lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{2}, ids::Generation{0}};
  make_stable(h, 1);
  auto refused = h.command(2, command::SetFocus{ids::ClientOperationId{"f"}, ids::kPrimaryStream}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(refused.replies.at(0).second).reason, outcome::WireReason::NotAuthorized);
  auto no_lane = h.command(1, command::SetFocus{ids::ClientOperationId{"f"}, ids::StreamId{3}}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(no_lane.replies.at(0).second).reason, outcome::WireReason::NoSuchStream);
  for (int i = 0; i < 20; ++i) {
    auto ok = h.command(1, command::SetFocus{ids::ClientOperationId{"f"}, ids::kPrimaryStream}, true);
    ASSERT_TRUE(std::get<outcome::StreamAck>(ok.replies.at(0).second).ok) << i;
  }
  auto limited = h.command(1, command::SetFocus{ids::ClientOperationId{"f"}, ids::kPrimaryStream}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(limited.replies.at(0).second).reason, outcome::WireReason::RateLimited);
}

TEST(DeliveryReducer, ChangingSubscriptionsSpendTokensEvenWhenBusy) {
  Harness h;
  make_primary_active(h);
  auto& record = put_live(h, 1);
  record.wire_multistream_latched = true;
  record.advertised_max_streams = 4;
  record.subscription = model::session::SubscriptionMode::secondaries();
  std::vector<std::optional<outcome::WireReason>> reasons;
  for (int i = 0; i < 5; ++i) {
    // First sid 0, then nothing: each differs from the subscription the first one set.
    std::vector<std::uint32_t> sids;
    if (i == 0) sids = {0};
    auto decision = h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, sids}, true);
    reasons.push_back(decision.replies.empty() ? std::nullopt
                                               : std::get<outcome::StreamAck>(decision.replies[0].second).reason);
  }
  using W = outcome::WireReason;
  // The first is accepted; the next three are Busy but pay; the fifth has no token left.
  const std::vector<std::optional<W>> expected = {std::nullopt, W::Busy, W::Busy, W::Busy, W::RateLimited};
  EXPECT_EQ(reasons, expected);
  // Repeating the pending list is Busy without paying.
  h.state.sessions.at(ids::SessionId{1}).caps.tokens = 0.0;
  auto repeat = h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, {0}}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(repeat.replies.at(0).second).reason, W::Busy);
}

TEST(DeliveryReducer, SubscriptionQueuedBehindAReconcileIsAcknowledgedAfterBoth) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);  // its activation left a reconcile in flight
  ASSERT_TRUE(h.session(1).in_flight_reconcile);
  auto accepted = h.command(1, command::SetSubscription{ids::ClientOperationId{"q"}, {0}}, true);
  EXPECT_EQ(count_effects<r::ReconcileEgress>(accepted), 0u);
  EXPECT_EQ(count_effects<r::ScheduleDeadline>(accepted), 1u);
  auto first = h.take<r::ReconcileEgress>();
  auto settled = h.serve(effect::Completion{
      c::ForwardersReconciled{first->first, ids::SessionId{1}, first->second.generation, first->second.lanes}});
  EXPECT_TRUE(settled.replies.empty());
  auto second = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(second);
  auto acknowledged = h.serve(effect::Completion{
      c::ForwardersReconciled{second->first, ids::SessionId{1}, second->second.generation, second->second.lanes}});
  ASSERT_EQ(acknowledged.replies.size(), 1u);
  EXPECT_TRUE(std::get<outcome::StreamAck>(acknowledged.replies[0].second).ok);
}

TEST(DeliveryReducer, FailuresAndLaneEndsEndTheSession) {
  {
    Harness h;
    make_primary_active(h);
    live_viewer(h, 1, 4);
    auto reconcile = h.take<r::ReconcileEgress>();
    auto failed = h.serve(effect::Completion{c::EgressReconcileFailed{
        reconcile->first, ids::SessionId{1}, ids::SessionTaskLease{1}, reconcile->second.generation, "gone"}});
    EXPECT_TRUE(h.session(1).is_terminating());
    EXPECT_EQ(h.session(1).end_cause,
              model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::MediaEnded));
  }
  {
    Harness h;
    make_primary_active(h);
    put_live(h, 1).lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{6}, ids::Generation{0}};
    auto lane = [&](std::uint64_t epoch) {
      return h.serve(notification::BackendNotificationEnvelope{
          {},
          {},
          notification::EgressLaneBinding{ids::SessionId{1}, ids::kPrimaryStream, ids::Generation{0},
                                          ids::EgressLaneEpoch{epoch}},
          std::nullopt,
          notification::EgressLaneTerminated{{model::stream::EgressLaneEndReason::Kind::SourceClosed, ""}}});
    };
    h.allow_findings = true;
    auto old = lane(5);  // an old lane epoch: nothing ends
    EXPECT_TRUE(h.session(1).is_live());
    EXPECT_EQ(old.violations, std::vector<std::string_view>{"egress lane terminal"});
    lane(6);  // sid 0's source closed: the session ends
    EXPECT_TRUE(h.session(1).is_terminating());
  }
}

TEST(PrimaryStream, FirstViewerBootstrapsThePrimaryAndReceivesIt) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  auto granted = h.serve(effect::Completion{c::InputRoutesApplied{
      grant->first, grant->second.revision, grant->second.authority_epoch, grant->second.operation}});
  ASSERT_EQ(count_effects<r::StartChain>(granted), 1u);
  auto start = h.take<r::StartChain>();
  ASSERT_TRUE(h.state.primary().phase.is<ph::PrimaryStarting>());

  // A start answered for another operation is stale.
  auto stale = h.serve(effect::Completion{c::ChainStarted{start->first,
                                                          ids::kPrimaryStream,
                                                          ids::Generation{0},
                                                          ids::ChainLease{3},
                                                          model::stream::SourceSel::display(0),
                                                          model::stream::ChainActivity::running(),
                                                          ids::OperationToken{999},
                                                          {},
                                                          {},
                                                          ids::ReadinessEpisodeId{1}}});
  EXPECT_EQ(stale.diagnostics.at(0).text, "primary completion");

  h.serve(effect::Completion{c::ChainStarted{start->first,
                                             ids::kPrimaryStream,
                                             ids::Generation{0},
                                             ids::ChainLease{3},
                                             model::stream::SourceSel::display(0),
                                             model::stream::ChainActivity::running(),
                                             start->second.operation,
                                             {},
                                             {},
                                             ids::ReadinessEpisodeId{1}}});
  ASSERT_TRUE(h.state.primary().phase.is<ph::PrimaryConfirming>());
  auto registered = h.serve(notification::BackendNotificationEnvelope{
      {},
      {},
      notification::ChainBinding{ids::kPrimaryStream, ids::Generation{0}, ids::ChainLease{3}},
      ids::ReadinessEpisodeId{1},
      notification::PrimarySourceRegistered{model::stream::SourceSel::display(0), "Built-in display"}});
  EXPECT_TRUE(h.state.primary().phase.is<ph::Active>());
  EXPECT_EQ(h.state.primary().label, "Built-in display");
  auto reconcile = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(reconcile);
  EXPECT_EQ(reconcile->second.target.size(), 1u);
  EXPECT_EQ(reconcile->second.target[0].first, ids::kPrimaryStream);
}

TEST(PrimaryStream, FailedBootstrapWaitsForTheNextDemandRevision) {
  Harness h;
  put_live(h, 1);
  make_stable(h, 1);
  h.admit(2);  // demand moves on and a bootstrap begins
  auto start = h.take<r::StartChain>();
  ASSERT_TRUE(start);
  h.serve(effect::Completion{
      c::ChainStartFailed{start->first,
                          ids::kPrimaryStream,
                          ids::Generation{0},
                          start->second.operation,
                          {},
                          {},
                          model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)}});
  EXPECT_TRUE(h.state.primary().phase.is<ph::PrimaryDetached>());
  EXPECT_FALSE(primary::bootstrap_due(h.state));
  h.admit(3);  // a new admission is a new demand revision: retried
  EXPECT_TRUE(h.take<r::StartChain>());
}
}  // namespace
}  // namespace tavric_host_control::actor
