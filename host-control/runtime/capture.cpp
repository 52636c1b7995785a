// The runtime's diagnostic capture: the journal and the runtime's own
// sections, read between rounds.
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

}  // namespace

dump::DiagnosticCapture HostRuntime::diagnostic_capture() {
  dump::DiagnosticCapture capture;
  capture.as_of.observed = clock_->observe();
  dump::copy_journal(ring_, capture);
  if (!capture.records.empty()) capture.as_of.sequence = capture.records.back().sequence;

  auto& sections = capture.sections;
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
