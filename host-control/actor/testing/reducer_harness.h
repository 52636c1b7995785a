// The reducers' test harness: drives items through the real pipeline the way
// a turn does (classification, reservation from a real effect budget,
// materialisation and commit) and keeps the effects the reducers issued.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "host-control/actor/consequences.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/pipeline.h"
#include "host-control/actor/primary.h"
#include "host-control/actor/reducers.h"

namespace tavric_host_control::actor::testing {

namespace c = effect::completion;
namespace r = effect::request;
namespace ph = model::stream::phase;
using model::host::ControlAuthority;
using model::session::SessionPhase;

// The harness clock starts here instead of at zero, and tests compute due times from it: a bound
// of 3'000'000 armed at the start is due at 4'000'000.
inline constexpr std::uint64_t kStart = 1'000'000;

inline model::host::BootFacts boot() {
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

  // Runs one whole turn for one item. The slots are reserved before the commit, so the reducers
  // work only with what classification sized, and the unused part goes back to the budget at the
  // end.
  outcome::Decision serve(Envelope item) {
    // Classification reads the item by reference; the item itself is moved only when it is
    // materialised below.
    auto classified = classify_ref(state, item, now, reducers);
    auto reserved = ReservedRegistrations::reserve(budget, classified.slots.optional, classified.slots.lifecycle);
    EXPECT_TRUE(reserved.has_value());
    // EXPECT_TRUE records a failure but carries on, so this return is what keeps the empty
    // optional from being dereferenced further down.
    if (!reserved) return {};
    // Two sources of lane growth are joined: the bound computed from the state and the one
    // classification found for this item. Each pair in the joined list is granted an epoch before
    // the commit can need it.
    EgressGrowth growth = consequences::egress_growth_upper(state);
    growth.insert(growth.end(), classified.egress_growth.begin(), classified.egress_growth.end());
    for (const auto& [session, sid] : growth) {
      // The counter only rises, so no epoch value is handed out twice within one harness.
      reserved->grant_lane_epoch(session, sid, ids::EgressLaneEpoch{next_lane_epoch++});
    }
    auto prepared = materialize(std::move(classified), std::move(item));
    EXPECT_TRUE(prepared.has_value());
    auto committed = actor::commit(state, std::move(*prepared), std::move(*reserved), now, reducers);
    EXPECT_TRUE(committed.remaining.reclaim(budget).has_value());
    if (!allow_findings) {
      // The front() call is evaluated only when the expectation fails, because gtest skips the
      // streamed operands on success. An empty list is therefore not dereferenced.
      EXPECT_TRUE(committed.findings.empty()) << committed.findings.front().check;
    }
    // The effects are copied, not moved, since the returned decision must still hold them for the
    // test's own counts.
    for (auto& issued : committed.decision.effects) outstanding.push_back(issued);
    // By now the outstanding list includes this turn's effects, but the replies have not yet been
    // entered in answered.
    if (after_turn) after_turn(state, committed.decision);
    for (const auto& [target, reply] : committed.decision.replies) {
      // The set lives as long as the harness, so a second reply to the same target is caught even
      // many turns later. Receipts are not tracked here.
      EXPECT_TRUE(answered.insert(target.value()).second) << "reply " << target.value() << " answered twice";
    }
    // The decision is a member of a local, which a plain return would copy, hence the explicit
    // move.
    return std::move(committed.decision);
  }

  // One number serves as session id, task lease, authorization incarnation and slot. The helpers
  // put_live and root_exit rely on the same convention, so their leases match.
  outcome::Decision admit(std::uint64_t id, model::session::PermissionSet permissions = all_permissions()) {
    command::AdmitSession admit{ids::SessionId{id}, {}, std::nullopt, {}, ids::SessionTaskLease{id}};
    admit.admission.permissions = permissions;
    admit.admission.authorization_incarnation = ids::AuthorizationIncarnation{id};
    admit.slot = model::resources::SessionSlotPermit{id};
    // Entered before the turn runs, so an after_turn hook that compares issued with answered
    // already knows this reply is owed.
    issued.insert(reply(id));
    return serve(LifecycleEnvelope{admit, command::CommandOutcomeTarget{ids::ReplyTarget{reply(id)}}});
  }

  outcome::Decision command(std::uint64_t id, command::SessionCommand cmd, bool wire = false) {
    // A receipt number is drawn even for a wire command, which then draws again for its reply.
    // With next_target at 5, a receipt command uses 5, while a wire command skips 5, uses 6 and
    // leaves 7.
    command::CommandOutcomeTarget target = ids::ReceiptTarget{next_target++};
    if (wire) {
      target = ids::ReplyTarget{next_target++};
      issued.insert(std::get<ids::ReplyTarget>(target).value());
    }
    return serve(command::SessionCommandEnvelope{ids::SessionId{id}, now, std::move(cmd), target});
  }

  outcome::Decision end(std::uint64_t id, model::session::SessionEndCause cause) {
    // No outcome target is passed, so nobody is owed an answer for this item.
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
    // The search follows issue order, so with several requests of one type the oldest is taken.
    // The caller then owns it: its slot is released and drain will not see it.
    for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
      if (auto* request = std::get_if<R>(&it->request)) {
        // Copied before the erase, since the request pointer refers to the element being removed.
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
    // Reads only the id and the request. It neither removes the effect from outstanding nor
    // releases its slot, so the caller must have done both.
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
            // Lease and readiness episode are derived from the effect id, so two chains started by
            // different effects get different ones. Effect 12 yields lease 13 and episode 13.
            return serve(effect::Completion{
                c::ChainStarted{issued.id, request.sid, request.generation, ids::ChainLease{issued.id.value() + 1},
                                request.source.value_or(model::stream::SourceSel::display(0)),
                                model::stream::ChainActivity::running(), request.operation, request.stop_epoch,
                                request.secure_epoch, ids::ReadinessEpisodeId{issued.id.value() + 1}}});
          } else if constexpr (std::is_same_v<R, r::ScheduleDeadline>) {
            // Jumps the clock to the due time but never backwards: a deadline already past leaves
            // the time as it is.
            now = std::max(now, request.due);
            return serve(effect::Completion{c::DeadlineElapsed{issued.id, request.deadline, request.owner}});
          } else {
            // Requests without a branch above, such as StopChain or RetargetChain, get no
            // completion and no turn is served.
            return {};
          }
        },
        issued.request);
  }

  // Completes every outstanding effect but the deadlines, until none is left.
  void drain() {
    for (;;) {
      // The search restarts on each pass because completing an effect may append new ones and
      // invalidate the iterator. The loop ends once completions stop issuing anything but
      // deadlines.
      auto it = std::find_if(outstanding.begin(), outstanding.end(), [](const auto& issued) {
        return !std::holds_alternative<r::ScheduleDeadline>(issued.request);
      });
      if (it == outstanding.end()) return;
      auto issued = *it;
      outstanding.erase(it);
      // The slot is returned before completing, so the turn that follows can reserve it again.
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
  // The offset keeps admission replies apart from the small numbers drawn from next_target:
  // session 1 is answered on 1'000'001.
  static std::uint64_t reply(std::uint64_t session) { return 1'000'000 + session; }

  const model::session::SessionRecord& session(std::uint64_t id) const { return state.sessions.at(ids::SessionId{id}); }

  HostReducers reducers;
  model::resources::EffectBudget budget;
  HostState state;
  ids::Timestamp now{kStart};
  std::uint64_t next_target = 1;
  std::uint64_t next_lane_epoch = 1;
  // Each entry here still holds its registration in the budget, so whatever removes one must
  // release that as well.
  std::vector<effect::Effect> outstanding;
  std::set<std::uint64_t> answered;
  std::set<std::uint64_t> issued;  // wire replies owed
  bool allow_findings = false;
  // Runs after every committed turn, with the state it left.
  std::function<void(const HostState&, const outcome::Decision&)> after_turn;
};

inline bool has_reply(const outcome::Decision& decision, std::uint64_t target) {
  return std::any_of(decision.replies.begin(), decision.replies.end(),
                     [&](const auto& reply) { return reply.first.value() == target; });
}

template <typename R>
inline std::size_t count_effects(const outcome::Decision& decision) {
  return std::count_if(decision.effects.begin(), decision.effects.end(),
                       [](const auto& issued) { return std::holds_alternative<R>(issued.request); });
}

// A primary that is live, so that subscriptions have something to deliver.
inline void make_primary_active(Harness& h) {
  // Written straight into the state with no turn served, so no start effect is issued for this
  // chain.
  h.state.primary().phase =
      ph::Active{model::stream::SourceClaim::of(model::stream::SourceSel::display(0)), ids::ChainLease{1}, false};
}

// Admits a live controller with a latched multistream wire.
inline void live_viewer(Harness& h, std::uint64_t id, std::uint32_t streams) {
  h.admit(id);
  // Plays the input port's answer by echoing the request's own revision, epoch and operation. The
  // step is skipped if the admission issued no such request.
  if (auto grant = h.take<r::ReconcileInputRoutes>()) {
    h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision,
                                                     grant->second.authority_epoch, grant->second.operation}});
  }
  h.command(id, command::CapabilityLatched{true, streams});
}

// Puts a Live session straight into the table, as an earlier admission would have.
inline model::session::SessionRecord& put_live(Harness& h, std::uint64_t id, bool visible = true) {
  // Creates the record when the id is new and overwrites these fields when it exists. No turn
  // runs, so no reply is owed and control is not touched.
  auto& record = h.state.sessions[ids::SessionId{id}];
  record.phase = SessionPhase::Live;
  record.visible = visible;
  record.task = ids::SessionTaskLease{id};
  record.incarnation = ids::AuthorizationIncarnation{id};
  record.permissions = Harness::all_permissions();
  return record;
}

inline void make_stable(Harness& h, std::uint64_t controller) {
  h.state.control.kind = ControlAuthority::Kind::Stable;
  h.state.control.controller = ids::SessionId{controller};
  // Minted from the state's own counter and not a literal, so epochs handed out later continue
  // from it.
  h.state.control.authority_epoch = *h.state.next_authority_epoch.mint();
}

inline bool stops_task(const outcome::Decision& decision) {
  return std::any_of(decision.directives.begin(), decision.directives.end(),
                     [](const auto& d) { return std::holds_alternative<effect::directive::StopSessionTask>(d); });
}

}  // namespace tavric_host_control::actor::testing
