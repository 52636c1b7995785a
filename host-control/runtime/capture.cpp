// The runtime's diagnostic capture: the journal and the runtime's own
// sections, read between rounds.
#include <algorithm>
#include <array>

#include "host-control/actor/lifecycle.h"
#include "host-control/invariants/checks/checks.h"
#include "host-control/runtime/diagnostics.h"
#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

namespace {

namespace dump = journal::dump;

dump::HaltSummary summary_of(const RuntimeHalt& halt) {
  return std::visit(
      [](const auto& cause) {
        using C = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<C, ShutdownHalt>) {
          return dump::HaltSummary::shutdown_halt();
        } else if constexpr (std::is_same_v<C, FatalDisposition>) {
          switch (cause.cause) {
            case FatalDisposition::Cause::TrustedIngressDefect:
              return dump::HaltSummary::fatal(dump::HaltCause::TrustedIngressDefect);
            case FatalDisposition::Cause::NotificationTerminalUnplaceable:
              return dump::HaltSummary::fatal(dump::HaltCause::NotificationTerminalUnplaceable);
            case FatalDisposition::Cause::Disposition: break;
          }
          auto summary = dump::HaltSummary::fatal(dump::HaltCause::Disposition);
          summary.reason = cause.reason;
          return summary;
        } else if constexpr (std::is_same_v<C, handles::ClockRegression>) {
          auto summary = dump::HaltSummary::fatal(dump::HaltCause::ClockRegression);
          summary.last = cause.last.value();
          summary.observed = cause.observed.value();
          return summary;
        } else if constexpr (std::is_same_v<C, LifecycleReserveExhausted>) {
          return dump::HaltSummary::fatal(dump::HaltCause::LifecycleReserveExhausted);
        } else {
          static_assert(std::is_same_v<C, RuntimeIdentityExhausted>);
          auto summary = dump::HaltSummary::fatal(dump::HaltCause::RuntimeIdentityExhausted);
          summary.identity = std::string(cause.counter);
          return summary;
        }
      },
      halt);
}

dump::UnexpectedSealProjection unexpected_seal_projection(const UnexpectedCustody& custody) {
  dump::UnexpectedSealProjection projection;
  projection.raw_admissions = custody.sealed_admissions.size();
  projection.session_commands = custody.commands.size();
  projection.policy = custody.intents.size();
  projection.observe_dropped = custody.observe_requests;
  projection.sealed_activations = custody.sealed_endpoints;
  projection.signalled_input_recovery_commits = custody.stopped.recovery_commits_closed;
  projection.signalled_effects = custody.stopped.effect_tasks_stopped;
  projection.signalled_chain_workers = custody.stopped.chain_workers_stopped;
  projection.signalled_deadlines = custody.stopped.deadlines_cancelled;
  projection.signalled_session_tasks = custody.stopped.session_roots_stopped;
  projection.poisoned_doors = custody.defects;
  return projection;
}

dump::SessionPhaseTag session_phase_tag(model::session::SessionPhase phase) {
  switch (phase) {
    case model::session::SessionPhase::Activating: return dump::SessionPhaseTag::Activating;
    case model::session::SessionPhase::Live: return dump::SessionPhaseTag::Live;
    case model::session::SessionPhase::Terminating: return dump::SessionPhaseTag::Terminating;
  }
  return dump::SessionPhaseTag::Terminating;
}

dump::IngressFenceTag fence_tag(handles::IngressState state) {
  switch (state) {
    case handles::IngressState::Pending: return dump::IngressFenceTag::Pending;
    case handles::IngressState::Open: return dump::IngressFenceTag::Open;
    case handles::IngressState::Revoked: return dump::IngressFenceTag::Revoked;
  }
  return dump::IngressFenceTag::Revoked;
}

// The cap a session's delivery is derived under: one stream until it
// latched the multistream wire.
std::uint32_t effective_max_streams(const model::session::SessionRecord& record) {
  if (!record.wire_multistream_latched) return 1;
  return std::max<std::uint32_t>(record.advertised_max_streams, 1);
}

// Sessions (with their ingress fences read once each), their delivery
// cursors and lanes, and the stream rows, each in identifier order.
void capture_host_state(const model::host::HostState& state, RuntimeBooks& books, dump::Sections& sections) {
  for (const auto& [id, record] : state.sessions) {
    dump::SessionProjection session;
    session.session = id;
    session.effective_max_streams = effective_max_streams(record);
    session.phase = session_phase_tag(record.phase);
    session.visible = record.visible;
    if (const auto& pending = record.pending_subscription) {
      session.pending_subscription =
          dump::PendingSubscriptionProjection{pending->generation, pending->deadline, pending->reply};
      sections.deferred.single_flight.push_back(
          dump::SingleFlight{dump::SingleFlight::Kind::PendingSubscription, id, {}, {}});
    }
    if (record.in_flight_reconcile) {
      session.in_flight_reconcile = record.in_flight_reconcile->effect;
      sections.lanes.inflight_reconciles.emplace_back(id, record.in_flight_reconcile->effect);
    }
    session.dirty_delivery = record.dirty_delivery.has_value();
    if (session.dirty_delivery) {
      sections.deferred.single_flight.push_back(
          dump::SingleFlight{dump::SingleFlight::Kind::DirtyDelivery, id, {}, {}});
    }
    if (const auto found = books.sessions.find(id); found != books.sessions.end() && found->second.fence) {
      auto& fence = *found->second.fence;
      const auto tag = fence_tag(fence.state());
      session.ingress_fence = tag;
      sections.fences.ingress.push_back(
          dump::IngressFence{id, fence.task(), fence.authorization_incarnation(), fence.authorization_revision(), tag});
    }
    for (const auto& [sid, lane] : record.lanes) sections.lanes.applied.emplace_back(id, sid, lane.generation);
    sections.sessions.push_back(session);
  }
  for (const auto& [sid, row] : state.streams) {
    sections.streams.push_back(
        dump::StreamProjection{sid, row.generation, row.owner, row.phase.name(), row.source, row.phase.operation()});
  }
}

dump::ArmedEpisode armed_of(const handles::ArmedEpisode& armed) {
  using Q = dump::ArmedEpisode::Qualify;
  Q qualify = Q::Producing;
  if (armed.kind == handles::ArmKind::Keyframe) qualify = Q::Keyframe;
  if (armed.kind == handles::ArmKind::PrimaryRegistered) qualify = Q::PrimaryRegistration;
  return dump::ArmedEpisode{armed.episode, qualify, armed.provenance};
}

std::optional<dump::ClaimProjection> claim_of(const std::optional<handles::ClaimSnapshot>& claim) {
  if (!claim) return std::nullopt;
  return dump::ClaimProjection{claim->episode, claim->invalidated, claim->settled};
}

// Each mailbox read once: its projection, and the terminal it still owes.
void capture_mailboxes(const std::map<ids::NotificationSourceId, std::shared_ptr<handles::SourceMailbox>>& mailboxes,
                       dump::Sections& sections) {
  for (const auto& [source, mailbox] : mailboxes) {
    const auto snap = mailbox->observe();
    dump::MailboxProjection projection;
    projection.source = source;
    projection.binding = snap.binding;
    projection.bound = snap.bound;
    projection.last_sequence = snap.last_accepted;
    if (snap.armed) projection.armed = armed_of(*snap.armed);
    projection.closed = snap.closed;
    projection.terminated = snap.disqualified;
    projection.terminal_present = snap.terminal_full;
    projection.activity_present = snap.activity_full;
    projection.readiness_present = snap.readiness_full;
    projection.readiness_claim = claim_of(snap.readiness_claim);
    projection.terminal_claim = claim_of(snap.terminal_claim);
    projection.observer_loss_owed = snap.observer_lost;
    sections.mailboxes.push_back(projection);
    if (snap.terminal) sections.owed_terminals.owed.push_back(owed_terminal_of(source, *snap.terminal));
  }
}

// The effect families by their place in the request variant.
constexpr std::array<std::string_view, std::variant_size_v<effect::EffectRequest>> kFamilies{
    "EnumerateCatalog",        "StartChain",
    "RetargetChain",           "StopChain",
    "ReconcileEgress",         "ReconcileInputRoutes",
    "RetireInputRoute",        "NeutralizeInputAuthority",
    "RecoverInputAuthority",   "ReconcileQualityPolicy",
    "AdvanceChainSecureEpoch", "RequestKeyframe",
    "ScheduleDeadline"};

journal::DispatchSummary dispatch_of(const supervisor::DispatchKind& kind) {
  journal::DispatchSummary summary;
  summary.kind = static_cast<journal::DispatchKind>(kind.tag);
  if (kind.session) {
    summary.session = kind.session->session;
    summary.task = kind.session->generation;
  }
  return summary;
}

std::string_view state_of(const supervisor::EffectRecord& record) {
  switch (record.status) {
    case supervisor::EffectStatus::Registered: return "Registered";
    case supervisor::EffectStatus::Joined: return "Joined";
    case supervisor::EffectStatus::Dispatched: break;
  }
  if (record.readiness_settled) return "Dispatched(readiness settled; awaiting worker join)";
  if (record.worker_latched) return "Dispatched(worker terminal latched; awaiting readiness)";
  return "Dispatched";
}

// The supervisor's custody: effects with the slots they hold, deadlines
// with their owners, chains and session slots. The state says which
// deadlines it still holds and which rows hold a secondary permit.
void capture_supervision(supervisor::EffectSupervisor& supervisor, const model::host::HostState& state,
                         ids::Timestamp as_of, dump::DiagnosticCapture& capture) {
  auto& sections = capture.sections;
  auto& reservations = sections.reservations;
  for (const auto& [id, record] : supervisor.effects()) {
    dump::EffectCustody custody;
    custody.effect = id;
    custody.kind = record.family < kFamilies.size() ? kFamilies[record.family] : std::string_view("effect");
    custody.dispatch = dispatch_of(record.kind);
    custody.binding = record.binding;
    custody.state = state_of(record);
    if (record.registration) {
      custody.slot = record.registration->effect_class;
      auto& held = record.registration->effect_class == model::resources::EffectClass::Optional
                       ? reservations.optional_by_effect
                       : reservations.lifecycle_by_effect;
      held.push_back(id);
    }
    custody.result_ready = record.completion.has_value();
    // The supervisor keeps no dispatch time: shown as of the capture.
    custody.custody_started_at = as_of;
    capture.effects.push_back(custody);
  }
  for (const auto& [sid, row] : state.streams) {
    if (sid != ids::kPrimaryStream && row.phase.secondary()) reservations.secondary_by_row.push_back(sid);
  }
  std::map<ids::SessionTaskLease, ids::SessionId> sessions_by_task;
  for (const auto& [id, record] : state.sessions) sessions_by_task.emplace(record.task, id);
  for (const auto& [task, record] : supervisor.session_tasks()) {
    dump::SessionSlotHolder holder;
    holder.task = task;
    if (const auto found = sessions_by_task.find(task); found != sessions_by_task.end()) holder.session = found->second;
    holder.state = static_cast<dump::SessionTaskTag>(record.state);
    reservations.session_slots_by_task.push_back(holder);
  }
  for (const auto& chain : supervisor.physical_chains()) {
    sections.chains.push_back(
        dump::ChainCustody{chain.lease, chain.source, chain.actor_finished, chain.worker_joined, std::nullopt});
  }

  const auto stored = invariants::state_deadlines(state);
  std::map<ids::DeadlineId, effect::DeadlineOwner> owners;
  for (const auto& owned : stored) owners.emplace(owned.deadline, owned.owner);
  for (const auto& [deadline, record] : supervisor.deadlines()) {
    dump::DeadlineProjection projection;
    projection.deadline = deadline;
    projection.effect = record.effect;
    projection.cancelling = record.cancelled;
    const auto owned = owners.find(deadline);
    projection.stored_in_state = owned != owners.end();
    if (owned != owners.end()) {
      projection.owner_identity = owned->second;
    } else if (const auto effect = supervisor.effects().find(record.effect); effect != supervisor.effects().end()) {
      if (const auto* bound = std::get_if<effect::binding::Deadline>(&effect->second.binding)) {
        projection.owner_identity = bound->owner;
      }
    }
    sections.deadlines.push_back(projection);
  }
}

journal::delivery::DeliveryPhase delivery_phase_of(handles::DeliveryPhase phase) {
  using P = journal::delivery::DeliveryPhase;
  switch (phase) {
    case handles::DeliveryPhase::Pending: return P::Pending;
    case handles::DeliveryPhase::Released: return P::ReleasedAwaitingRetirement;
    case handles::DeliveryPhase::DecidedClosed: return P::DecidedClosedAwaitingRetirement;
    case handles::DeliveryPhase::Closed: break;
  }
  return P::ClosedAwaitingRetirement;
}

// The registrations both books hold, with their pairings and expectations.
void capture_targets(RuntimeBooks& books, dump::TargetProjection& targets) {
  if (books.replies) {
    for (const auto& [entry, expectation] : books.replies->live()) {
      dump::RegisteredReply reply;
      reply.reply = ids::ReplyTarget{entry.target};
      if (expectation.op) reply.op = std::string(expectation.op->value());
      reply.session = expectation.session;
      reply.reply_class = diagnostics::reply_class_of(expectation.reply_class);
      reply.phase = journal::delivery::WireDeliveryPhase{delivery_phase_of(entry.phase), {}, false};
      reply.accepted = entry.accepted;
      targets.replies.push_back(reply);
      targets.reply_pairings.push_back(dump::ReplyPairingProjection{
          reply.reply, dump::ReplyPairingSummary{reply.op, reply.session, reply.reply_class}});
    }
  }
  if (books.receipts) {
    for (const auto& [entry, expectation] : books.receipts->live()) {
      dump::RegisteredReceipt receipt;
      receipt.receipt = ids::ReceiptTarget{entry.target};
      receipt.catalog = expectation.catalog;
      receipt.session = expectation.session;
      receipt.phase = journal::delivery::ReceiptDeliveryPhase{delivery_phase_of(entry.phase), {}, false};
      receipt.accepted = entry.accepted;
      targets.receipts.push_back(receipt);
      targets.receipt_expectations.push_back(
          dump::ReceiptExpectationProjection{receipt.receipt, expectation.catalog, expectation.session});
    }
  }
}

// What keeps each session from being removed, then a host stop's pending rows.
void capture_blockers(const model::host::HostState& state, std::vector<dump::Blocker>& blockers) {
  using K = actor::lifecycle::FinalizationBlocker::Kind;
  auto text = [](K kind) -> std::string_view {
    switch (kind) {
      case K::NoRecord: return "no record";
      case K::NotTerminating: return "not terminating";
      case K::RootNotJoined: return "root not joined";
      case K::StreamWork: return "stream work";
      case K::ControlCleanup: return "control cleanup";
      case K::SubscriptionPending: return "pending subscription";
      case K::DeliveryInFlight: return "delivery in flight";
      case K::SessionCurrentCatalog: return "session-current catalog";
    }
    return "blocker";
  };
  for (const auto& [id, record] : state.sessions) {
    for (const auto& found : actor::lifecycle::finalization_blockers(state, id)) {
      dump::Blocker blocker;
      blocker.session = id;
      blocker.blocker = text(found.kind);
      if (found.kind == K::StreamWork && found.payload)
        blocker.sid = ids::StreamId{static_cast<std::uint32_t>(*found.payload)};
      blockers.push_back(blocker);
    }
  }
  if (const auto& stopping = state.stop.stopping) {
    dump::Blocker stop;
    stop.stop = true;
    stop.pending_rows.assign(stopping->pending.begin(), stopping->pending.end());
    stop.waiters = stopping->waiters.size();
    blockers.push_back(std::move(stop));
  }
}

}  // namespace

journal::dump::OwedTerminal owed_terminal_of(ids::NotificationSourceId source,
                                             const notification::BackendNotificationEnvelope& envelope) {
  namespace n = notification;
  using Kind = journal::dump::OwedTerminal::Kind;
  journal::dump::OwedTerminal owed{source, envelope.binding, Kind::Other, {}};
  std::visit(
      [&owed](const auto& event) {
        using E = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<E, n::SessionTaskExited>) {
          owed.event = Kind::SessionTaskExited;
        } else if constexpr (std::is_same_v<E, n::NotificationSourceLost>) {
          owed.event = Kind::NotificationSourceLost;
        } else if constexpr (std::is_same_v<E, n::EgressObserverLost>) {
          owed.event = Kind::EgressObserverLost;
        } else if constexpr (std::is_same_v<E, n::TransportObserverLost>) {
          owed.event = Kind::TransportObserverLost;
        } else if constexpr (std::is_same_v<E, n::ChainTerminated>) {
          owed.other = "ChainTerminated";
        } else if constexpr (std::is_same_v<E, n::EgressLaneTerminated>) {
          owed.other = "EgressLaneTerminated";
        } else if constexpr (std::is_same_v<E, n::TransportEnded>) {
          owed.other = "TransportEnded";
        } else {
          owed.other = "notification";
        }
      },
      envelope.event);
  return owed;
}

dump::DiagnosticCapture HostRuntime::diagnostic_capture() {
  dump::DiagnosticCapture capture;
  capture.as_of.observed = clock_->observe();
  // The settler adds what the turns left: counts, violations, staged and releasing decisions.
  if (settler_) {
    settler_->capture_settlement(capture);
  } else {
    dump::copy_journal(ring_, capture);
  }
  if (!capture.records.empty()) capture.as_of.sequence = capture.records.back().sequence;

  auto& sections = capture.sections;
  capture_host_state(state_, books_, sections);
  if (const auto& halted = halt()) sections.halt = summary_of(*halted);
  auto& deferred = sections.deferred;
  deferred.session_commands = intake_.commands().size();
  deferred.refused_session_commands = intake_.refused_commands().size();
  deferred.admissions = admissions_.runnable().size() + admissions_.handoffs().size();
  deferred.local_policy = intake_.lifecycle().size();
  if (books_.input_facts) {
    if (auto pending = books_.input_facts->peek_report()) deferred.input_authority_fact = pending->cause;
  }
  deferred.completions_parked = completions_.cells().size();
  if (unexpected_) sections.unexpected = unexpected_seal_projection(*unexpected_);
  capture_mailboxes(books_.mailboxes, sections);
  sections.owed_terminals.transferred_at_halt = owed_at_halt_;
  if (supervisor_) {
    capture_supervision(*supervisor_, state_, capture.as_of.observed.value_or(ids::Timestamp{0}), capture);
  }
  capture_targets(books_, sections.targets);
  if (books_.unclaimed) sections.targets.unclaimed = diagnostics::unclaimed_projection(*books_.unclaimed);
  sections.targets.transferred_at_halt = transferred_at_halt_;
  capture_blockers(state_, sections.blockers);
  sections.activations = diagnostics::activation_positions(*this);
  return capture;
}

}  // namespace tavric_host_control::runtime
