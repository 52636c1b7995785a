#include "host-control/actor/pipeline.h"

#include <algorithm>
#include <array>

#include "host-control/fault/fault.h"

namespace tavric_host_control::actor {

namespace {

namespace c = effect::completion;
namespace n = notification;
using model::host::ControlAuthority;
using model::host::RevocationStage;
using model::stream::StreamPhase;

Prepared direct(ArmKind kind, effect::EffectSlotRequest slots = {}, ArmData data = arm_data::None{}) {
  return Prepared{Arm::of(kind, data), {}, slots};
}

// In `sessions` and not terminating.
bool is_live(const HostState& state, ids::SessionId session) {
  auto it = state.sessions.find(session);
  return it != state.sessions.end() && !it->second.is_terminating();
}

FenceRequirement open_if_live(const HostState& state, std::optional<ids::SessionId> session) {
  if (session && is_live(state, *session)) return fence::Open{*session};
  return fence::None{};
}

std::optional<ids::SessionId> owner_of_row(const HostState& state, ids::StreamId sid) {
  auto row = state.streams.find(sid);
  if (row == state.streams.end()) return std::nullopt;
  return row->second.owner;
}

// ---- completions ---------------------------------------------------------------

bool secure_receipt_current(const HostState& state, const c::ChainSecureEpochAdvanced& done) {
  if (done.secure_epoch != state.secure_epoch) return false;
  auto row = state.streams.find(done.sid);
  if (row == state.streams.end() || row->second.generation != done.generation) return false;
  return row->second.phase.current_lease() == done.lease;
}

Prepared classify_completion(const HostState& state, const effect::Completion& item, DomainReducers& domains) {
  return std::visit(
      [&](const auto& done) -> Prepared {
        using C = std::decay_t<decltype(done)>;
        if constexpr (std::is_same_v<C, c::CatalogReady>) {
          return domains.prepare_catalog_ready(state, done);
        } else if constexpr (std::is_same_v<C, c::ChainStarted> || std::is_same_v<C, c::ChainStartFailed>) {
          if (done.sid != ids::kPrimaryStream) return domains.prepare_secondary_start(state, item);
          return direct(std::is_same_v<C, c::ChainStarted> ? ArmKind::PrimaryBootstrapStarted
                                                           : ArmKind::PrimaryBootstrapFailed);
        } else if constexpr (std::is_same_v<C, c::RetargetFinished> || std::is_same_v<C, c::ChainStopped>) {
          return domains.prepare_stream_completion(state, item);
        } else if constexpr (std::is_same_v<C, c::ForwardersReconciled> ||
                             std::is_same_v<C, c::EgressReconcileFailed>) {
          return domains.prepare_reconcile(state, item);
        } else if constexpr (std::is_same_v<C, c::InputRoutesApplied>) {
          const ControlAuthority& control = state.control;
          auto* stage = std::get_if<RevocationStage>(&control.stage);
          if (control.kind == ControlAuthority::Kind::Transferring && stage && stage->effect == done.effect) {
            // The neutralise effect, or, with nobody to clean up after, the grant and its deadline.
            std::uint32_t slots = 0;
            if (done.revision == stage->revision) {
              if (stage->leaves_prior_controller) {
                slots = 1;
              } else {
                // A grant to the desired session, or the promotion of the viewer left alone.
                slots = domains.control_rest_slots(state);
                if (control.desired) {
                  auto desired = state.sessions.find(*control.desired);
                  if (desired != state.sessions.end() && desired->second.visible && !desired->second.is_terminating()) {
                    slots = 2;
                  }
                }
              }
            }
            return direct(ArmKind::LifecycleRevocationApplied, {0, slots});
          }
          return domains.prepare_grant_applied(state, done);
        } else if constexpr (std::is_same_v<C, c::InputNeutralized>) {
          return domains.prepare_neutralized(state, done);
        } else if constexpr (std::is_same_v<C, c::InputRouteRetired>) {
          return Prepared{Arm::bookkeeping("InputRouteRetired"), {}, {}};
        } else if constexpr (std::is_same_v<C, c::InputAuthorityRecovered>) {
          return direct(ArmKind::HostPolicyInputRecovered);
        } else if constexpr (std::is_same_v<C, c::QualityPolicyReconciled>) {
          return Prepared{Arm::bookkeeping("QualityPolicyReconciled"), {}, {}};
        } else if constexpr (std::is_same_v<C, c::ChainSecureEpochAdvanced>) {
          return direct(ArmKind::SecureEpochReceipt, {}, arm_data::Current{secure_receipt_current(state, done)});
        } else if constexpr (std::is_same_v<C, c::KeyframeRequestApplied>) {
          if (done.episode) return direct(ArmKind::HostPolicySecureEpisode);
          return Prepared{Arm::bookkeeping("KeyframeRequestApplied"), {}, {}};
        } else if constexpr (std::is_same_v<C, c::DeadlineElapsed>) {
          const auto& owner = done.owner;
          if (std::holds_alternative<effect::owner::RemoveBound>(owner))
            return direct(ArmKind::WorkspaceRemoveDeadline);
          if (std::holds_alternative<effect::owner::HostStop>(owner)) return direct(ArmKind::HostPolicyStopDeadline);
          if (std::holds_alternative<effect::owner::ControlTransfer>(owner)) {
            return domains.prepare_transfer_timeout(state, done);
          }
          if (std::holds_alternative<effect::owner::Subscription>(owner))
            return domains.prepare_sub_deadline(state, done);
          return domains.prepare_confirm_deadline(state, done);
        } else if constexpr (std::is_same_v<C, c::DeadlineCancelled>) {
          return Prepared{Arm::bookkeeping("DeadlineCancelled"), {}, {}};
        } else {
          static_assert(std::is_same_v<C, c::EffectFailed>);
          auto* keyframe = std::get_if<effect::binding::Keyframe>(&done.binding);
          if (keyframe && keyframe->episode) return direct(ArmKind::HostPolicySecureEpisode);
          return domains.prepare_failure(state, done);
        }
      },
      item);
}

// ---- notifications ---------------------------------------------------------------

Prepared classify_primary_registration(const HostState& state, const n::BackendNotificationEnvelope& item,
                                       const n::ChainBinding& binding, const n::PrimarySourceRegistered& event,
                                       DomainReducers& domains) {
  Prepared none = direct(ArmKind::PrimarySourceRegistered);
  auto row = state.streams.find(ids::kPrimaryStream);
  if (row == state.streams.end() || row->second.generation != binding.generation || !item.episode) return none;
  const auto* confirming = row->second.phase.get_if<model::stream::phase::PrimaryConfirming>();
  if (!confirming || confirming->lease != binding.lease || confirming->episode != *item.episode) return none;

  const bool selection = confirming->selection && confirming->selection->stop_epoch == state.stop.epoch &&
                         confirming->selection->secure_epoch == state.secure_epoch && !state.secure_desktop_active;
  if (!primary_registration_matches(state, event.actual)) return direct(ArmKind::PrimarySourceRegistered, {0, 1});
  if (!state.primary().phase.is<model::stream::phase::PrimaryConfirming>()) fault::unreachable("validated above");
  const auto sized = domains.consequences_size_upper(state, 1);
  return direct(ArmKind::PrimarySourceRegistered, {selection ? 1u : 0u, sized.lifecycle});
}

Prepared classify_notification(const HostState& state, const n::BackendNotificationEnvelope& item,
                               DomainReducers& domains) {
  const auto& event = item.event;
  if (auto* chain = std::get_if<n::ChainBinding>(&item.binding)) {
    if (std::holds_alternative<n::ChainPauseStateChanged>(event) ||
        std::holds_alternative<n::ChainKeyframeObserved>(event) || std::holds_alternative<n::ChainProducing>(event) ||
        std::holds_alternative<n::ChainPausedProducing>(event) || std::holds_alternative<n::ChainTerminated>(event) ||
        std::holds_alternative<n::NotificationSourceLost>(event)) {
      return domains.prepare_chain_notification(state, item);
    }
    auto* registered = std::get_if<n::PrimarySourceRegistered>(&event);
    if (registered && chain->sid == ids::kPrimaryStream) {
      return classify_primary_registration(state, item, *chain, *registered, domains);
    }
  } else if (std::holds_alternative<n::EgressLaneBinding>(item.binding)) {
    if (std::holds_alternative<n::EgressLaneTerminated>(event) ||
        std::holds_alternative<n::EgressObserverLost>(event)) {
      return domains.prepare_lane_terminal(state, item);
    }
  } else if (std::holds_alternative<n::TransportBinding>(item.binding)) {
    if (std::holds_alternative<n::TransportEnded>(event) || std::holds_alternative<n::TransportObserverLost>(event)) {
      return domains.prepare_lifecycle_notification(state, item);
    }
  } else if (std::holds_alternative<n::SessionTaskExited>(event)) {
    return domains.prepare_lifecycle_notification(state, item);
  }
  return Prepared{Arm::bookkeeping("malformed notification binding/event"), {}, {}};
}

// ---- lifecycle commands ------------------------------------------------------------

effect::EffectSlotRequest maintenance_slots(const HostState& state, DomainReducers& domains) {
  if (domains.primary_capture_stop_due(state)) {
    auto sized = domains.consequences_size_upper(state, 1);
    sized.lifecycle += 1;
    return sized;
  }
  if (!domains.primary_demand_holds(state)) return {};
  if (state.bootstrap_attempt && *state.bootstrap_attempt == state.demand_revision) return {};
  if (state.primary().phase.is<model::stream::phase::PrimaryDetached>()) return {1, 0};
  return {};
}

Prepared classify_lifecycle(const HostState& state, const LifecycleEnvelope& item, DomainReducers& domains) {
  namespace cmd = command;
  return std::visit(
      [&](const auto& command) -> Prepared {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, cmd::AdmitSession>) {
          return domains.prepare_admit(state, item);
        } else if constexpr (std::is_same_v<C, cmd::AuthorizationChanged>) {
          return domains.prepare_authorization_changed(state, item);
        } else if constexpr (std::is_same_v<C, cmd::SessionEnded>) {
          const bool root = command.cause.kind() == model::session::SessionEndCause::Kind::SessionRoot;
          return domains.sized_terminalize(state, command.session, command.cause, root);
        } else if constexpr (std::is_same_v<C, cmd::HostStop>) {
          return domains.prepare_stop(state, item);
        } else if constexpr (std::is_same_v<C, cmd::PrimaryMaintenance>) {
          return direct(ArmKind::PrimaryMaintenance, maintenance_slots(state, domains));
        } else if constexpr (std::is_same_v<C, cmd::SecureDesktopChanged>) {
          return domains.prepare_secure(state, item);
        } else if constexpr (std::is_same_v<C, cmd::InputAuthorityQuarantined>) {
          const auto& recovery = state.input_recovery;
          const bool minted_here = recovery.quarantined && recovery.recovery.has_value() &&
                                   recovery.authority_epoch == command.authority_epoch;
          const bool slot = command.authority_epoch == state.control.authority_epoch && !minted_here;
          return direct(ArmKind::HostPolicyInputFact, {0, slot ? 1u : 0u});
        } else {
          static_assert(std::is_same_v<C, cmd::HostShutdown>);
          return direct(ArmKind::HostPolicyShutdown);
        }
      },
      item.command);
}

// ---- fences ----------------------------------------------------------------------------

bool is_session_command_arm(ArmKind arm) {
  switch (arm) {
    case ArmKind::PrimaryCapture:
    case ArmKind::DeliverySubscribe:
    case ArmKind::DeliveryFocus:
    case ArmKind::ControlVisibility:
    case ArmKind::ControlStreamVisibility:
    case ArmKind::ControlClaim:
    case ArmKind::ControlCaps:
    case ArmKind::WorkspaceList:
    case ArmKind::WorkspaceAdd:
    case ArmKind::WorkspaceSwap:
    case ArmKind::WorkspaceRemove:
    case ArmKind::PrimarySelect: return true;
    default: return false;
  }
}

FenceRequirement fence_of(const HostState& state, ArmKind arm, const Envelope& item, DomainReducers& domains) {
  if (is_session_command_arm(arm)) {
    if (auto* session = std::get_if<command::SessionCommandEnvelope>(&item)) return fence::Open{session->session};
    return fence::None{};
  }
  const auto* completion = std::get_if<effect::Completion>(&item);
  switch (arm) {
    case ArmKind::PrimarySourceRegistered:
    case ArmKind::StreamChain: {
      auto* note = std::get_if<n::BackendNotificationEnvelope>(&item);
      auto* chain = note ? std::get_if<n::ChainBinding>(&note->binding) : nullptr;
      return chain ? open_if_live(state, owner_of_row(state, chain->sid)) : FenceRequirement{fence::None{}};
    }
    case ArmKind::CatalogReady: {
      auto* ready = completion ? std::get_if<c::CatalogReady>(completion) : nullptr;
      if (!ready) return fence::None{};
      auto op = state.catalog_operations.find(ready->operation);
      if (op == state.catalog_operations.end()) return fence::None{};
      return open_if_live(state, op->second.session);
    }
    case ArmKind::WorkspaceSecondaryStart: {
      if (!completion) return fence::None{};
      std::optional<ids::StreamId> sid;
      if (auto* started = std::get_if<c::ChainStarted>(completion)) sid = started->sid;
      if (auto* failed = std::get_if<c::ChainStartFailed>(completion)) sid = failed->sid;
      return sid ? open_if_live(state, owner_of_row(state, *sid)) : FenceRequirement{fence::None{}};
    }
    case ArmKind::StreamRetarget: {
      auto* finished = completion ? std::get_if<c::RetargetFinished>(completion) : nullptr;
      if (!finished) return fence::None{};
      auto row = state.streams.find(finished->sid);
      if (row == state.streams.end()) return fence::None{};
      auto* swap = row->second.phase.get_if<model::stream::phase::PendingSwap>();
      if (!swap || !swap->owner || swap->operation != finished->operation) return fence::None{};
      return open_if_live(state, swap->owner);
    }
    case ArmKind::DeliveryReconcile: {
      auto* reconciled = completion ? std::get_if<c::ForwardersReconciled>(completion) : nullptr;
      if (!reconciled) return fence::None{};
      for (const auto& [id, session] : state.sessions) {
        const auto& inflight = session.in_flight_reconcile;
        if (inflight && inflight->effect == reconciled->effect && !session.is_terminating()) {
          return fence::Open{id};
        }
      }
      return fence::None{};
    }
    case ArmKind::AdmissionAdmit: {
      auto* lifecycle = std::get_if<LifecycleEnvelope>(&item);
      auto* admit = lifecycle ? std::get_if<command::AdmitSession>(&lifecycle->command) : nullptr;
      if (admit) return fence::Pending{admit->session};
      return fence::None{};
    }
    case ArmKind::AdmissionGrantApplied: {
      auto* applied = completion ? std::get_if<c::InputRoutesApplied>(completion) : nullptr;
      if (!applied) return fence::None{};
      auto target = domains.grant_target(state, *applied);
      if (!target) return fence::None{};
      auto session = state.sessions.find(*target);
      if (session == state.sessions.end()) return fence::None{};
      switch (session->second.phase) {
        case model::session::SessionPhase::Live: return fence::Open{*target};
        case model::session::SessionPhase::Activating: return fence::Pending{*target};
        case model::session::SessionPhase::Terminating: return fence::None{};
      }
      return fence::None{};
    }
    default: return fence::None{};
  }
}

// ---- materialisation ----------------------------------------------------------------

template <typename Cmd>
bool session_carries(const Envelope& envelope) {
  auto* session = std::get_if<command::SessionCommandEnvelope>(&envelope);
  return session && std::holds_alternative<Cmd>(session->command);
}

template <typename Cmd>
bool lifecycle_carries(const Envelope& envelope) {
  auto* lifecycle = std::get_if<LifecycleEnvelope>(&envelope);
  return lifecycle && std::holds_alternative<Cmd>(lifecycle->command);
}

bool is_lifecycle(const Envelope& e) { return std::holds_alternative<LifecycleEnvelope>(e); }
bool is_completion(const Envelope& e) { return std::holds_alternative<effect::Completion>(e); }
bool is_notification(const Envelope& e) { return std::holds_alternative<n::BackendNotificationEnvelope>(e); }

bool phase_holds_episode(const StreamPhase& phase, ids::ReadinessEpisodeId episode) {
  return phase.held_episode() == episode;
}

}  // namespace

std::string_view name_of(ArmKind kind) noexcept {
  static constexpr std::array<std::string_view, kArmCount> kNames = {
      "PrimaryCapture",
      "PrimaryMaintenance",
      "PrimaryBootstrapStarted",
      "PrimaryBootstrapFailed",
      "PrimarySourceRegistered",
      "CatalogReady",
      "WorkspaceSecondaryStart",
      "StreamRetarget",
      "StreamStopped",
      "StreamConfirmDeadline",
      "StreamChain",
      "DeliveryReconcile",
      "DeliverySubDeadline",
      "DeliveryLaneTerminal",
      "DeliverySubscribe",
      "DeliveryFocus",
      "HostPolicyStop",
      "HostPolicySecure",
      "HostPolicySecureEpisode",
      "HostPolicyInputFact",
      "HostPolicyInputRecovered",
      "HostPolicyShutdown",
      "HostPolicyStopDeadline",
      "ControlVisibility",
      "ControlStreamVisibility",
      "ControlClaim",
      "ControlCaps",
      "ControlTransferTimeout",
      "WorkspaceList",
      "WorkspaceAdd",
      "WorkspaceSwap",
      "WorkspaceRemove",
      "WorkspaceRemoveDeadline",
      "PrimarySelect",
      "AdmissionAdmit",
      "AdmissionDefective",
      "AdmissionGrantApplied",
      "LifecycleStaleAuthorization",
      "LifecycleTerminalize",
      "LifecycleRootJoined",
      "LifecycleStaleRootExit",
      "LifecycleRevocationApplied",
      "LifecycleNeutralized",
      "Failure",
      "SecureEpochReceipt",
      "Bookkeeping",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::ostream& operator<<(std::ostream& out, ArmKind kind) { return out << name_of(kind); }

Domain domain_of(ArmKind arm) noexcept {
  switch (arm) {
    case ArmKind::PrimaryBootstrapStarted:
    case ArmKind::PrimaryBootstrapFailed:
    case ArmKind::PrimarySourceRegistered: return Domain::Primary;
    case ArmKind::PrimaryCapture:
    case ArmKind::PrimaryMaintenance: return Domain::PrimaryCapture;
    case ArmKind::AdmissionAdmit:
    case ArmKind::AdmissionDefective:
    case ArmKind::AdmissionGrantApplied: return Domain::Admission;
    case ArmKind::LifecycleStaleAuthorization:
    case ArmKind::LifecycleTerminalize:
    case ArmKind::LifecycleRootJoined:
    case ArmKind::LifecycleStaleRootExit:
    case ArmKind::LifecycleRevocationApplied:
    case ArmKind::LifecycleNeutralized: return Domain::Lifecycle;
    case ArmKind::ControlVisibility:
    case ArmKind::ControlStreamVisibility:
    case ArmKind::ControlClaim:
    case ArmKind::ControlCaps:
    case ArmKind::ControlTransferTimeout: return Domain::Control;
    case ArmKind::CatalogReady:
    case ArmKind::WorkspaceSecondaryStart:
    case ArmKind::WorkspaceList:
    case ArmKind::WorkspaceAdd:
    case ArmKind::WorkspaceSwap:
    case ArmKind::WorkspaceRemove:
    case ArmKind::WorkspaceRemoveDeadline: return Domain::Workspace;
    case ArmKind::StreamRetarget:
    case ArmKind::StreamStopped:
    case ArmKind::StreamConfirmDeadline:
    case ArmKind::StreamChain: return Domain::StreamEvents;
    case ArmKind::DeliveryReconcile:
    case ArmKind::DeliverySubDeadline:
    case ArmKind::DeliveryLaneTerminal:
    case ArmKind::DeliverySubscribe:
    case ArmKind::DeliveryFocus: return Domain::Delivery;
    case ArmKind::HostPolicyStop:
    case ArmKind::HostPolicySecure:
    case ArmKind::HostPolicySecureEpisode:
    case ArmKind::HostPolicyInputFact:
    case ArmKind::HostPolicyInputRecovered:
    case ArmKind::HostPolicyShutdown:
    case ArmKind::HostPolicyStopDeadline: return Domain::HostPolicy;
    case ArmKind::PrimarySelect: return Domain::PrimarySelect;
    case ArmKind::Failure: return Domain::Failures;
    case ArmKind::SecureEpochReceipt: return Domain::SecureEpochReceipt;
    case ArmKind::Bookkeeping: return Domain::Bookkeeping;
  }
  return Domain::Bookkeeping;
}

bool primary_registration_matches(const HostState& state, const model::stream::SourceSel& actual) {
  auto row = state.streams.find(ids::kPrimaryStream);
  if (row == state.streams.end()) return false;
  const auto* confirming = row->second.phase.get_if<model::stream::phase::PrimaryConfirming>();
  if (!confirming) return false;
  if (confirming->claim.sel) return *confirming->claim.sel == actual;
  return std::none_of(state.streams.begin(), state.streams.end(),
                      [&](const auto& entry) { return entry.second.phase.holds_source(actual); });
}

ClassifiedTransition classify_ref(const HostState& state, const Envelope& item, ids::Timestamp /*now*/,
                                  DomainReducers& domains) {
  Prepared prepared = std::visit(
      [&](const auto& payload) -> Prepared {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, command::SessionCommandEnvelope>) {
          return domains.prepare_session(state, payload);
        } else if constexpr (std::is_same_v<P, LifecycleEnvelope>) {
          return classify_lifecycle(state, payload, domains);
        } else if constexpr (std::is_same_v<P, effect::Completion>) {
          return classify_completion(state, payload, domains);
        } else {
          return classify_notification(state, payload, domains);
        }
      },
      item);
  FenceRequirement fence = fence_of(state, prepared.arm.kind, item, domains);
  return ClassifiedTransition{fence, std::move(prepared.egress_growth), prepared.arm, prepared.slots};
}

bool accepts(ArmKind arm, const Envelope& envelope) noexcept {
  namespace cmd = command;
  switch (arm) {
    case ArmKind::PrimaryCapture: return session_carries<cmd::SetPrimaryCapture>(envelope);
    case ArmKind::DeliverySubscribe: return session_carries<cmd::SetSubscription>(envelope);
    case ArmKind::DeliveryFocus: return session_carries<cmd::SetFocus>(envelope);
    case ArmKind::ControlVisibility: return session_carries<cmd::SessionVisibilityChanged>(envelope);
    case ArmKind::ControlStreamVisibility: return session_carries<cmd::StreamVisibilityChanged>(envelope);
    case ArmKind::ControlClaim: return session_carries<cmd::ClaimControl>(envelope);
    case ArmKind::ControlCaps: return session_carries<cmd::CapabilityLatched>(envelope);
    case ArmKind::WorkspaceList: return session_carries<cmd::ListCatalog>(envelope);
    case ArmKind::WorkspaceAdd: return session_carries<cmd::AddStream>(envelope);
    case ArmKind::WorkspaceSwap: return session_carries<cmd::SwapStream>(envelope);
    case ArmKind::WorkspaceRemove: return session_carries<cmd::RemoveStream>(envelope);
    case ArmKind::PrimarySelect: return session_carries<cmd::SetPrimarySource>(envelope);

    case ArmKind::PrimaryMaintenance: return lifecycle_carries<cmd::PrimaryMaintenance>(envelope);
    case ArmKind::HostPolicySecure: return lifecycle_carries<cmd::SecureDesktopChanged>(envelope);
    case ArmKind::HostPolicyInputFact: return lifecycle_carries<cmd::InputAuthorityQuarantined>(envelope);
    case ArmKind::AdmissionAdmit: {
      auto* lifecycle = std::get_if<LifecycleEnvelope>(&envelope);
      return lifecycle && std::holds_alternative<cmd::AdmitSession>(lifecycle->command) && lifecycle->outcome &&
             std::holds_alternative<ids::ReplyTarget>(*lifecycle->outcome);
    }
    case ArmKind::AdmissionDefective: return lifecycle_carries<cmd::AdmitSession>(envelope);
    case ArmKind::HostPolicyStop:
    case ArmKind::HostPolicyShutdown:
    case ArmKind::LifecycleStaleAuthorization: return is_lifecycle(envelope);
    case ArmKind::LifecycleTerminalize: return is_lifecycle(envelope) || is_notification(envelope);

    case ArmKind::PrimaryBootstrapStarted:
    case ArmKind::PrimaryBootstrapFailed:
    case ArmKind::CatalogReady:
    case ArmKind::WorkspaceSecondaryStart:
    case ArmKind::StreamRetarget:
    case ArmKind::StreamStopped:
    case ArmKind::StreamConfirmDeadline:
    case ArmKind::DeliveryReconcile:
    case ArmKind::DeliverySubDeadline:
    case ArmKind::HostPolicySecureEpisode:
    case ArmKind::HostPolicyInputRecovered:
    case ArmKind::HostPolicyStopDeadline:
    case ArmKind::ControlTransferTimeout:
    case ArmKind::WorkspaceRemoveDeadline:
    case ArmKind::AdmissionGrantApplied:
    case ArmKind::LifecycleRevocationApplied:
    case ArmKind::LifecycleNeutralized:
    case ArmKind::Failure:
    case ArmKind::SecureEpochReceipt: return is_completion(envelope);

    case ArmKind::PrimarySourceRegistered:
    case ArmKind::StreamChain:
    case ArmKind::DeliveryLaneTerminal:
    case ArmKind::LifecycleRootJoined:
    case ArmKind::LifecycleStaleRootExit: return is_notification(envelope);

    case ArmKind::Bookkeeping: return is_completion(envelope) || is_notification(envelope);
  }
  return false;
}

std::expected<PreparedTransition, MaterializationMismatch> materialize(ClassifiedTransition classified,
                                                                       Envelope envelope) {
  std::optional<ids::ReadinessEpisodeId> completion_episode;
  std::optional<outcome::Settlement> completed_effect;
  if (auto* done = std::get_if<effect::Completion>(&envelope)) {
    outcome::SettlementDisposition disposition = outcome::settlement::Return{};
    if (auto* started = std::get_if<c::ChainStarted>(done))
      disposition = outcome::settlement::TransferChain{started->lease};
    if (auto* finished = std::get_if<c::RetargetFinished>(done); finished && finished->rebound()) {
      disposition = outcome::settlement::RebindChain{finished->rebound_lease};
    }
    completed_effect = outcome::Settlement{effect::effect_of(*done), disposition};
    completion_episode = effect::episode_of(*done);
  }

  if (!accepts(classified.arm.kind, envelope)) {
    return std::unexpected(MaterializationMismatch{std::move(classified), std::move(envelope)});
  }

  const Domain domain = domain_of(classified.arm.kind);
  // Built where it is returned, and the item moved once, straight into its plan.
  std::expected<PreparedTransition, MaterializationMismatch> prepared{std::in_place,
                                                                      completion_episode,
                                                                      completed_effect,
                                                                      DomainPlan{domain, classified.arm, {}},
                                                                      std::move(classified.egress_growth),
                                                                      classified.slots};
  if (domain != Domain::SecureEpochReceipt && domain != Domain::Bookkeeping) {
    std::visit(
        [&prepared](auto&& item) {
          using Item = std::decay_t<decltype(item)>;
          prepared->plan.payload.template emplace<Item>(std::forward<decltype(item)>(item));
        },
        std::move(envelope));
  }
  return prepared;
}

Committed commit(HostState& state, PreparedTransition&& prepared, ReservedRegistrations reservation, ids::Timestamp now,
                 DomainReducers& domains) {
  const ids::AuthorityEpoch epoch_before = state.control.authority_epoch;

  outcome::Decision decision;
  const Domain domain = prepared.plan.domain;
  if (domain == Domain::SecureEpochReceipt) {
    const auto* current = std::get_if<arm_data::Current>(&prepared.plan.arm.data);
    if (current && current->current) {
      decision.note(outcome::NoteKind::Bookkeeping, "ChainSecureEpochAdvanced");
    } else {
      decision.note(outcome::NoteKind::StaleInput, "secure epoch advance");
    }
  } else if (domain == Domain::Bookkeeping) {
    const auto* reason = std::get_if<arm_data::Reason>(&prepared.plan.arm.data);
    decision.note(outcome::NoteKind::Bookkeeping, reason ? reason->reason : std::string_view("bookkeeping"));
  } else {
    decision = domains.commit(state, std::move(prepared.plan), reservation, now);
  }

  // A moved authority epoch re-arms a quarantine that waited under the old one.
  auto& recovery = state.input_recovery;
  const ids::AuthorityEpoch epoch_after = state.control.authority_epoch;
  if (!decision.fatal && epoch_after != epoch_before && recovery.quarantined &&
      recovery.authority_epoch != epoch_after) {
    recovery.authority_epoch = epoch_after;
    recovery.recovery.reset();
    domains.mint_input_recovery(state, reservation, decision);
  }

  if (prepared.completed_effect && !decision.settles(prepared.completed_effect->effect)) {
    decision.settlements.push_back(*prepared.completed_effect);
  }

  if (prepared.completion_episode) {
    const ids::ReadinessEpisodeId episode = *prepared.completion_episode;
    const bool held = std::any_of(state.streams.begin(), state.streams.end(),
                                  [&](const auto& row) { return phase_holds_episode(row.second.phase, episode); });
    const bool listed = std::find(decision.closed_episodes.begin(), decision.closed_episodes.end(), episode) !=
                        decision.closed_episodes.end();
    if (!held && !listed) decision.closed_episodes.push_back(episode);
  }

  domains.finalize_sweep(state, decision);

  // Only the sole native start-up, issued against sid 0's current source and
  // generation, stays live; capture code sees every other one released.
  const auto sole = domains.sole_native_startup(state);
  auto primary = state.streams.find(ids::kPrimaryStream);
  std::vector<command::OwnedNativeCaptureStartup> kept;
  for (auto& owned : state.native_startups) {
    const bool keep = sole && primary != state.streams.end() && owned.session == sole->session &&
                      owned.startup == sole->startup && owned.selection == primary->second.source &&
                      owned.generation == primary->second.generation;
    if (keep) {
      kept.push_back(std::move(owned));
    } else {
      owned.lease.release();
    }
  }
  state.native_startups = std::move(kept);

  auto findings = domains.debug_check_decision_after_commit(state, decision);
  return Committed{std::move(decision), std::move(reservation), std::move(findings)};
}

std::optional<StreamPhase> consume_released_without_permit(model::stream::Transition transition,
                                                           std::optional<outcome::WireReason> failure_reason,
                                                           const std::vector<ids::StreamId>& success_sids,
                                                           outcome::Decision& decision, DomainReducers& domains) {
  if (transition.secondary_permit) fault::fatal("a secondary reservation permit must return through consume_released");
  auto& released = transition.released;
  for (const auto& settled : released.settled) domains.settle_outcome(settled, failure_reason, success_sids, decision);
  released.settled.clear();
  for (ids::DeadlineId deadline : released.cancelled_deadlines) {
    decision.directives.push_back(effect::directive::CancelDeadline{deadline});
  }
  decision.closed_episodes.insert(decision.closed_episodes.end(), released.retired_episodes.begin(),
                                  released.retired_episodes.end());
  return std::move(transition.next);
}

}  // namespace tavric_host_control::actor
