// The runtime's diagnostic capture: the journal and the runtime's own
// sections, read between rounds.
#include <algorithm>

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

}  // namespace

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
  deferred.session_commands = commands_.size();
  deferred.refused_session_commands = refused_commands_.size();
  deferred.admissions = runnable_.size() + handoffs_.size();
  deferred.local_policy = lifecycle_.size();
  if (books_.input_facts) {
    if (auto pending = books_.input_facts->peek_report()) deferred.input_authority_fact = pending->cause;
  }
  deferred.completions_parked = completion_cells_.size();
  if (unexpected_) sections.unexpected = unexpected_seal_projection(*unexpected_);
  return capture;
}

}  // namespace tavric_host_control::runtime
