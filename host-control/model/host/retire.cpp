// What the host state waited on that a halt retired before it went out: the
// operations fail as if their effect had, so no row, session or transfer
// stays waiting for an answer that will never come.
#include <algorithm>

#include "host-control/fault/fault.h"
#include "host-control/model/host/host.h"

namespace tavric_host_control::model::host {

namespace {

namespace ph = stream::phase;
namespace r = effect::request;

template <typename R>
const R* request_of(const effect::Effect& issued) {
  return std::get_if<R>(&issued.request);
}

}  // namespace

std::vector<std::string_view> HostState::retire_undispatched(const std::vector<effect::Effect>& retired,
                                                             const std::set<ids::DeadlineId>& dropped) {
  std::vector<std::string_view> labels;
  if (retired.empty() && dropped.empty()) return labels;
  std::set<ids::EffectId> retired_ids;
  for (const auto& issued : retired) retired_ids.insert(issued.id);

  // Installs a transition of a row found above, or removes the row it ended.
  auto install = [this](ids::StreamId sid, stream::Transition transition) {
    auto row = streams.find(sid);
    if (row == streams.end()) fault::fatal("present");
    if (transition.secondary_permit && secondary_in_use > 0) --secondary_in_use;
    if (transition.next) {
      row->second.phase = std::move(*transition.next);
    } else {
      remove_stream_row(sid);
    }
  };

  for (const auto& issued : retired) {
    if (const auto* start = request_of<r::StartChain>(issued)) {
      auto row = streams.find(start->sid);
      if (row == streams.end() || row->second.generation != start->generation ||
          row->second.phase.operation() != start->operation) {
        continue;
      }
      auto& phase = row->second.phase;
      if (auto* starting = std::get_if<ph::PrimaryStarting>(&phase.value())) {
        phase = ph::PrimaryDetached{starting->claim, std::nullopt, false};
        labels.emplace_back("PrimaryStarting.operation");
      } else if (phase.is<ph::PendingStart>() || phase.is<ph::CancellingStart>()) {
        auto failed = std::move(phase).chain_start_failed();
        if (!failed) fault::fatal("a start in flight fails");
        install(start->sid, std::move(*failed));
        labels.emplace_back("PendingStart.operation");
      }
    } else if (const auto* retarget = request_of<r::RetargetChain>(issued)) {
      auto row = streams.find(retarget->sid);
      if (row == streams.end()) continue;
      auto& phase = row->second.phase;
      if (!phase.is<ph::PendingSwap>() && !phase.is<ph::RetryingSwap>()) continue;
      auto failed = std::move(phase).retarget_effect_failed(retarget->lease, retarget->operation, true, std::nullopt);
      if (!failed) {
        phase = std::move(failed.error().phase);
        continue;
      }
      install(retarget->sid, std::move(*failed));
      labels.emplace_back("RetargetTransaction.operation");
    } else if (const auto* routes = request_of<r::ReconcileInputRoutes>(issued); routes && routes->grant) {
      const auto* grant = std::get_if<GrantStage>(&control.stage);
      if (grant == nullptr || grant->effect != issued.id) continue;
      auto session = sessions.find(grant->controller);
      if (session == sessions.end() || session->second.phase != session::SessionPhase::Activating) continue;
      session->second.phase = session::SessionPhase::Terminating;
      session->second.root_joined = false;
      session->second.end_cause = session::SessionEndCause::host_shutdown();
      labels.emplace_back("SessionPhase::Activating(grant)");
    }
  }

  for (auto& [id, session] : sessions) {
    if (session.pending_subscription && dropped.contains(session.pending_subscription->deadline)) {
      session.pending_subscription.reset();
      labels.emplace_back("SessionRecord.pending_subscription");
    }
    if (session.in_flight_reconcile && retired_ids.contains(session.in_flight_reconcile->effect)) {
      session.in_flight_reconcile.reset();
      labels.emplace_back("DeliveryCursor.in_flight");
    }
  }

  std::set<ids::OperationToken> enumerations;
  for (const auto& issued : retired) {
    if (const auto* catalog = request_of<r::EnumerateCatalog>(issued)) enumerations.insert(catalog->operation);
  }
  if (std::erase_if(catalog_operations, [&](const auto& entry) { return enumerations.contains(entry.first); }) > 0) {
    labels.emplace_back("PendingCatalogOperation");
  }

  for (auto& [sid, row] : streams) {
    auto& phase = row.phase.value();
    stream::CarriedPrior* prior = nullptr;
    if (auto* swap = std::get_if<ph::PendingSwap>(&phase)) prior = &swap->prior;
    if (auto* settling = std::get_if<ph::SettlingSwap>(&phase)) prior = &settling->prior;
    if (prior != nullptr) {
      const auto* confirming = std::get_if<stream::prior::Confirming>(prior);
      if (confirming != nullptr && dropped.contains(confirming->deadline)) {
        *prior = stream::prior::ConfirmExpired{};
        labels.emplace_back("PriorReadiness::Confirming");
      }
    }
    if (const auto* confirming = std::get_if<ph::ConfirmingRetarget>(&phase);
        confirming != nullptr && dropped.contains(confirming->deadline)) {
      const ids::ChainLease lease = confirming->lease;
      phase = ph::FailedHeld{
          stream::Hold::Held, lease,
          stream::FailureReason::of(stream::FailureReason::Kind::CaptureFailed, "confirm timer never armed")};
      labels.emplace_back("ConfirmingRetarget.confirm_deadline");
    }
  }

  if (stop.stopping && dropped.contains(stop.stopping->deadline)) {
    (void)stop.finish();
    labels.emplace_back("StopPolicy::Stopping");
  }

  if (control.is_transferring()) {
    std::optional<ids::EffectId> stage_effect;
    std::visit(
        [&](const auto& stage) {
          if constexpr (requires { stage.effect; }) stage_effect = stage.effect;
        },
        control.stage);
    if (dropped.contains(control.deadline) || (stage_effect && retired_ids.contains(*stage_effect))) {
      const ids::AuthorityEpoch epoch = control.authority_epoch;
      control = ControlAuthority{};
      control.authority_epoch = epoch;
      labels.emplace_back("ControlAuthority::Transferring");
    }
  }
  return labels;
}

}  // namespace tavric_host_control::model::host
