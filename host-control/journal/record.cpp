#include "host-control/journal/record.h"

#include <array>
#include <type_traits>

namespace tavric_host_control::journal {

std::string_view name_of(const JournalDisposition& disposition) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "ReleaseAuthorized", "SuppressedByCapture",  "SuppressedByReleasePreflight", "ReducerFatal",
      "Shutdown",          "SuppressedByShutdown", "StateCheckViolation"};
  return kNames[disposition.index()];
}

std::string_view name_of(const outcome::SettlementDisposition& disposition) noexcept {
  struct Names {
    std::string_view operator()(const outcome::settlement::InputRecovered&) const { return "InputRecovered"; }
    std::string_view operator()(const outcome::settlement::Return&) const { return "Return"; }
    std::string_view operator()(const outcome::settlement::Recycle&) const { return "Recycle"; }
    std::string_view operator()(const outcome::settlement::TransferChain&) const { return "TransferChain"; }
    std::string_view operator()(const outcome::settlement::RebindChain&) const { return "RebindChain"; }
    std::string_view operator()(const outcome::settlement::SessionJoined&) const { return "SessionJoined"; }
  };
  return std::visit(Names{}, disposition);
}

RequestedSource RequestedSource::of(const model::stream::SourceRequest& request) noexcept {
  Kind kind = Kind::Unrecognized;
  if (request.kind == "display") kind = Kind::Display;
  if (request.kind == "window") kind = Kind::Window;
  return {kind, request.id};
}

std::string_view name_of(DispatchKind kind) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"HostBootstrap", "HostLifecycle", "AdmissionActivation",
                                                             "AcceptedHostIntent", "SessionCurrent"};
  return kNames[static_cast<std::size_t>(kind)];
}

CommandSummary CommandSummary::of(const command::SessionCommandEnvelope& envelope) {
  CommandSummary summary;
  summary.family = CommandFamily::Session;
  summary.kind = command::kind_name(envelope.command);
  summary.session = envelope.session;
  summary.outcome = envelope.outcome;
  std::visit(
      [&summary](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::SetPrimaryCapture>) {
          summary.op = c.op.value();
          summary.sid = ids::kPrimaryStream;
        } else {
          if constexpr (requires { c.op; }) summary.op = c.op.value();
          if constexpr (requires { c.sid; }) summary.sid = c.sid;
          if constexpr (requires { c.source; }) summary.requested = RequestedSource::of(c.source);
        }
      },
      envelope.command);
  return summary;
}

CommandSummary CommandSummary::of(const command::LifecycleCommand& command,
                                  const std::optional<command::CommandOutcomeTarget>& outcome) {
  CommandSummary summary;
  summary.family = CommandFamily::Lifecycle;
  summary.kind = command::kind_name(command);
  summary.outcome = outcome;
  // Only the session id of an admission: never its principal, grant or permissions.
  std::visit(
      [&summary](const auto& variant) {
        if constexpr (requires { variant.session; }) summary.session = variant.session;
      },
      command);
  return summary;
}

namespace {
void fill_completion(CompletionSummary& s, const effect::Completion& completion);
}  // namespace

CommandSummary CommandSummary::of(const effect::Completion& completion) {
  CommandSummary summary;
  summary.family = CommandFamily::Completion;
  // The completion's summary is written in its place; its kind and effect are the command's too.
  CompletionSummary& done = summary.completion.emplace();
  fill_completion(done, completion);
  summary.kind = done.kind;
  summary.effect = done.effect;
  return summary;
}

CommandSummary CommandSummary::of(const notification::BackendNotificationEnvelope& envelope) {
  CommandSummary summary;
  summary.family = CommandFamily::Notification;
  summary.kind = notification::kind_name(envelope.event);
  summary.source = envelope.source;
  summary.sequence = envelope.sequence;
  if (const auto* paused = std::get_if<notification::ChainPauseStateChanged>(&envelope.event)) {
    summary.activity = paused->activity;
  }
  return summary;
}

namespace {

std::string_view start_failure_name(model::stream::FailureReason::Kind kind) noexcept {
  using K = model::stream::FailureReason::Kind;
  // A removed automatic display is a capture failure to the journal.
  return kind == K::AutomaticDisplayRemoved ? "CaptureFailed" : model::stream::name_of(kind);
}

// The identifiers of a failure binding, by the effect summary's rule.
template <typename Summary>
void bind_identifiers(Summary& s, const effect::EffectFailureBinding& binding) {
  namespace b = effect::binding;
  std::visit(
      [&s](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, b::Catalog>) {
          s.operation = v.operation;
          s.session = v.session;
        } else if constexpr (std::is_same_v<V, b::ChainStart>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.operation = v.operation;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
        } else if constexpr (std::is_same_v<V, b::ChainRetarget>) {
          s.sid = v.sid;
          s.lease = v.lease;
          s.from_generation = v.from_generation;
          s.generation = v.to_generation;
          s.operation = v.operation;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
        } else if constexpr (std::is_same_v<V, b::ChainStop>) {
          s.sid = v.sid;
          s.lease = v.lease;
        } else if constexpr (std::is_same_v<V, b::Egress>) {
          s.session = v.session;
          s.task = v.task;
          s.subscription = v.generation;
        } else if constexpr (std::is_same_v<V, b::InputRoutes>) {
          s.route_revision = v.revision;
          s.authority_epoch = v.authority_epoch;
          s.operation = v.transfer;
        } else if constexpr (std::is_same_v<V, b::InputRetire>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, b::Neutralize>) {
          s.session = v.session;
          s.operation = v.transfer;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, b::Recover>) {
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, b::Quality>) {
          s.session = v.session;
          s.quality_revision = v.revision;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, b::SecureEpoch>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.lease = v.lease;
          s.secure_epoch = v.secure_epoch;
        } else if constexpr (std::is_same_v<V, b::Keyframe>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.lease = v.lease;
          s.secure_epoch = v.secure_epoch;
          if constexpr (requires { s.episode; }) s.episode = v.episode;
        } else {
          s.deadline = v.deadline;
          s.deadline_owner = v.owner;
        }
      },
      binding);
}

}  // namespace

CompletionSummary CompletionSummary::of(const effect::Completion& completion) {
  CompletionSummary s;
  fill_completion(s, completion);
  return s;
}

namespace {

void fill_completion(CompletionSummary& s, const effect::Completion& completion) {
  namespace c = effect::completion;
  using OK = CompletionOutcome::Kind;
  s.kind = effect::kind_name(completion);
  s.effect = effect::effect_of(completion);
  std::visit(
      [&s](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, c::CatalogReady>) {
          s.operation = v.operation;
        } else if constexpr (std::is_same_v<V, c::ChainStarted>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.lease = v.lease;
          s.source = v.source;
          s.activity = v.initial_activity;
          s.operation = v.operation;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
          s.episode = v.episode;
        } else if constexpr (std::is_same_v<V, c::ChainStartFailed>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.operation = v.operation;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
          s.outcome = CompletionOutcome{OK::StartFailed, start_failure_name(v.reason.kind)};
        } else if constexpr (std::is_same_v<V, c::RetargetFinished>) {
          s.sid = v.sid;
          s.generation = v.to_generation;
          s.lease = v.rebound_lease;
          s.source = v.rebound_source;
          s.provenance = v.provenance;
          s.operation = v.operation;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
          s.episode = v.episode;
          s.activity = v.initial_activity;
          s.outcome = CompletionOutcome{OK::Retarget, model::stream::name_of(v.disposition)};
        } else if constexpr (std::is_same_v<V, c::ChainStopped>) {
          s.sid = v.sid;
          s.lease = v.lease;
        } else if constexpr (std::is_same_v<V, c::ForwardersReconciled>) {
          s.session = v.session;
          s.subscription = v.generation;
          s.applied.reserve(v.applied.size());
          for (const auto& lane : v.applied) s.applied.push_back({lane.sid, lane.generation, lane.lane_epoch});
        } else if constexpr (std::is_same_v<V, c::EgressReconcileFailed>) {
          s.session = v.session;
          s.task = v.task;
          s.subscription = v.generation;
          s.outcome = CompletionOutcome{OK::EgressFailed, {}};  // the failure text is not kept
        } else if constexpr (std::is_same_v<V, c::InputRoutesApplied>) {
          s.route_revision = v.revision;
          s.authority_epoch = v.authority_epoch;
          s.operation = v.transfer;
        } else if constexpr (std::is_same_v<V, c::InputNeutralized>) {
          s.session = v.session;
          s.operation = v.transfer;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, c::InputRouteRetired>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.outcome = CompletionOutcome{OK::Retirement, effect::name_of(v.outcome)};
        } else if constexpr (std::is_same_v<V, c::InputAuthorityRecovered>) {
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, c::QualityPolicyReconciled>) {
          s.session = v.session;
          s.quality_revision = v.revision;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, c::KeyframeRequestApplied>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.lease = v.lease;
          s.secure_epoch = v.secure_epoch;
          s.episode = v.episode;
        } else if constexpr (std::is_same_v<V, c::ChainSecureEpochAdvanced>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.lease = v.lease;
          s.secure_epoch = v.secure_epoch;
        } else if constexpr (std::is_same_v<V, c::DeadlineElapsed> || std::is_same_v<V, c::DeadlineCancelled>) {
          s.deadline = v.deadline;
          s.deadline_owner = v.owner;
        } else {
          static_assert(std::is_same_v<V, c::EffectFailed>);
          bind_identifiers(s, v.binding);
          s.outcome = CompletionOutcome{OK::Failed, effect::name_of(v.reason)};
        }
      },
      completion);
}

}  // namespace

std::string_view family_name(const effect::EffectRequest& request) noexcept {
  namespace r = effect::request;
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, r::EnumerateCatalog>) return "EnumerateCatalog";
        if constexpr (std::is_same_v<V, r::StartChain>) return "StartChain";
        if constexpr (std::is_same_v<V, r::RetargetChain>) return "RetargetChain";
        if constexpr (std::is_same_v<V, r::StopChain>) return "StopChain";
        if constexpr (std::is_same_v<V, r::ReconcileEgress>) return "ReconcileEgress";
        if constexpr (std::is_same_v<V, r::ReconcileInputRoutes>) return "ReconcileInputRoutes";
        if constexpr (std::is_same_v<V, r::RetireInputRoute>) return "RetireInputRoute";
        if constexpr (std::is_same_v<V, r::NeutralizeInputAuthority>) return "NeutralizeInputAuthority";
        if constexpr (std::is_same_v<V, r::RecoverInputAuthority>) return "RecoverInputAuthority";
        if constexpr (std::is_same_v<V, r::ReconcileQualityPolicy>) return "ReconcileQualityPolicy";
        if constexpr (std::is_same_v<V, r::RequestKeyframe>) return "RequestKeyframe";
        if constexpr (std::is_same_v<V, r::AdvanceChainSecureEpoch>) return "AdvanceChainSecureEpoch";
        return "ScheduleDeadline";
      },
      request);
}

EffectSummary EffectSummary::of(const effect::Effect& effect, const DispatchSummary& dispatch) {
  namespace r = effect::request;
  EffectSummary s;
  s.effect = effect.id;
  s.family = family_name(effect.request);
  s.dispatch = dispatch;
  s.slot = effect.registration.effect_class;
  s.session = dispatch.session;
  std::visit(
      [&s](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, r::EnumerateCatalog>) {
          s.session = v.owner;
          s.operation = v.operation;
        } else if constexpr (std::is_same_v<V, r::StartChain>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.operation = v.operation;
          s.source = v.source;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
        } else if constexpr (std::is_same_v<V, r::RetargetChain>) {
          s.sid = v.sid;
          s.lease = v.lease;
          s.from_generation = v.from_generation;
          s.generation = v.to_generation;
          s.operation = v.operation;
          s.source = v.target;
          s.stop_epoch = v.stop_epoch;
          s.secure_epoch = v.secure_epoch;
        } else if constexpr (std::is_same_v<V, r::StopChain>) {
          s.sid = v.sid;
          s.lease = v.lease;
        } else if constexpr (std::is_same_v<V, r::ReconcileEgress>) {
          s.session = v.owner;
          s.subscription = v.generation;
          // The egress worker's task is the dispatching session's.
          s.task = s.dispatch.task;
        } else if constexpr (std::is_same_v<V, r::ReconcileInputRoutes>) {
          s.route_revision = v.revision;
          s.authority_epoch = v.authority_epoch;
          s.operation = v.operation;
        } else if constexpr (std::is_same_v<V, r::RetireInputRoute>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, r::NeutralizeInputAuthority>) {
          s.session = v.session;
          s.operation = v.operation;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, r::RecoverInputAuthority>) {
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, r::ReconcileQualityPolicy>) {
          s.session = v.owner;
          s.quality_revision = v.revision;
          s.authority_epoch = v.authority_epoch;
        } else if constexpr (std::is_same_v<V, r::RequestKeyframe> || std::is_same_v<V, r::AdvanceChainSecureEpoch>) {
          s.sid = v.sid;
          s.generation = v.generation;
          s.lease = v.lease;
          s.secure_epoch = v.secure_epoch;
        } else {
          static_assert(std::is_same_v<V, r::ScheduleDeadline>);
          s.deadline = v.deadline;
          s.due_at = v.due;
          s.deadline_owner = v.owner;
        }
      },
      effect.request);
  return s;
}

ReplyKind ReplyKind::of(const outcome::Reply& reply) {
  ReplyKind kind;
  std::visit(
      [&kind](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, outcome::WorkspaceAck>) {
          kind.kind = Kind::WorkspaceAck;
          kind.ok = v.ok;
          kind.reason = v.reason;
        } else if constexpr (std::is_same_v<V, outcome::StreamAck>) {
          kind.kind = Kind::StreamAck;
          kind.ok = v.ok;
          kind.reason = v.reason;
        } else if constexpr (std::is_same_v<V, outcome::AdmissionAccepted>) {
          kind.kind = Kind::AdmissionAccepted;
        } else if constexpr (std::is_same_v<V, outcome::AdmissionRefused>) {
          kind.kind = Kind::AdmissionRefused;
          kind.refusal = v.refusal;
        } else {
          kind.kind = Kind::StopFinished;
          kind.operation = v.operation;
          kind.stopped = v.stopped;
          kind.remaining = v.remaining.size();
        }
      },
      reply);
  return kind;
}

DecisionRecord JournalSeed::finalize(const outcome::Decision& decision, JournalDisposition disposition, Measured reduce,
                                     ids::WorkspaceRevision workspace_after, PolicyEpochs policy, TurnCounts counts,
                                     std::span<const DispatchSummary> dispatches) const {
  Measured queue_delay = measured::NoIngressStamp{};
  if (ingress_stamp) {
    if (at >= *ingress_stamp) {
      queue_delay = measured::Micros{at.value() - ingress_stamp->value()};
    } else {
      queue_delay = measured::ClockWentBackwards{};
    }
  }
  OutcomeSummary answered;
  answered.replies.reserve(decision.replies.size());
  for (const auto& reply : decision.replies) answered.replies.emplace_back(reply.first, ReplyKind::of(reply.second));
  answered.receipts.reserve(decision.receipts.size());
  for (const auto& receipt : decision.receipts) answered.receipts.push_back(receipt);
  answered.catalog_deliveries.reserve(decision.catalog_deliveries.size());
  for (const auto& delivery : decision.catalog_deliveries) {
    answered.catalog_deliveries.emplace_back(delivery.target, delivery.audience);
  }
  answered.fatal = decision.fatal;
  answered.shutdown_requested = !decision.fatal && std::holds_alternative<disposition::Shutdown>(disposition);

  std::vector<EffectSummary> effects;
  effects.reserve(decision.effects.size());
  for (std::size_t i = 0; i < decision.effects.size(); ++i) {
    effects.push_back(
        EffectSummary::of(decision.effects[i], i < dispatches.size() ? dispatches[i] : DispatchSummary{}));
  }
  std::vector<SettlementSummary> settlements;
  settlements.reserve(decision.settlements.size());
  for (const auto& settlement : decision.settlements) {
    settlements.push_back({settlement.effect, name_of(settlement.disposition)});
  }
  return DecisionRecord{sequence,
                        at,
                        std::move(disposition),
                        command,
                        std::move(answered),
                        std::move(effects),
                        std::move(settlements),
                        workspace_before,
                        workspace_after,
                        policy,
                        queue_delay,
                        reduce,
                        counts};
}

}  // namespace tavric_host_control::journal
