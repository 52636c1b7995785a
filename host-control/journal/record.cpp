#include "host-control/journal/record.h"

#include <array>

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

CommandSummary CommandSummary::of(const command::SessionCommandEnvelope& envelope) {
  CommandSummary summary;
  summary.family = CommandFamily::Session;
  summary.kind = command::kind_name(envelope.command);
  summary.session = envelope.session;
  summary.outcome = envelope.outcome;
  return summary;
}

CommandSummary CommandSummary::of(const command::LifecycleCommand& command,
                                  const std::optional<command::CommandOutcomeTarget>& outcome) {
  CommandSummary summary;
  summary.family = CommandFamily::Lifecycle;
  summary.kind = command::kind_name(command);
  summary.outcome = outcome;
  std::visit(
      [&summary](const auto& variant) {
        if constexpr (requires { variant.session; }) summary.session = variant.session;
      },
      command);
  return summary;
}

CommandSummary CommandSummary::of(const effect::Completion& completion) {
  CommandSummary summary;
  summary.family = CommandFamily::Completion;
  summary.kind = effect::kind_name(completion);
  summary.effect = effect::effect_of(completion);
  return summary;
}

CommandSummary CommandSummary::of(const notification::BackendNotificationEnvelope& envelope) {
  CommandSummary summary;
  summary.family = CommandFamily::Notification;
  summary.kind = notification::kind_name(envelope.event);
  summary.source = envelope.source;
  summary.sequence = envelope.sequence;
  return summary;
}

DecisionRecord JournalSeed::finalize(const outcome::Decision& decision, JournalDisposition disposition, Measured reduce,
                                     ids::WorkspaceRevision workspace_after, PolicyEpochs policy,
                                     TurnCounts counts) const {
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
  for (const auto& reply : decision.replies) answered.replies.push_back(reply.first);
  answered.receipts.reserve(decision.receipts.size());
  for (const auto& receipt : decision.receipts) answered.receipts.push_back(receipt.first);
  answered.catalog_deliveries.reserve(decision.catalog_deliveries.size());
  for (const auto& delivery : decision.catalog_deliveries) {
    answered.catalog_deliveries.emplace_back(delivery.target, delivery.audience);
  }
  answered.fatal = decision.fatal;

  std::vector<ids::EffectId> effects;
  effects.reserve(decision.effects.size());
  for (const auto& effect : decision.effects) effects.push_back(effect.id);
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
