// The domain reducers the actor runs: admission, control and its clean-up
// transfer, delivery, lifecycle, stream events, host policy, the primary
// stream's bootstrap, capture and source selection, the workspace and its
// swaps, and failed effects. A command no domain commits is answered with a
// refusal, so no waiter is left hanging.
#pragma once

#include "host-control/actor/domains.h"

namespace tavric_host_control::actor {

// Splits every reduction into a read-only half and a writing half. The prepare methods see the
// state as const and return a Prepared; commit consumes a DomainPlan, writes the state and draws
// effect registrations from the reservation it is handed. Registrations are counted and reserved
// before commit runs, and taking more than was reserved is fatal, so the two halves must agree on
// the count. The class declares no fields, so what passes between calls travels in the arguments.
class HostReducers final : public DomainReducers {
 public:
  Prepared prepare_session(const HostState&, const command::SessionCommandEnvelope&) override;
  Prepared prepare_admit(const HostState&, const LifecycleEnvelope&) override;
  Prepared prepare_authorization_changed(const HostState&, const LifecycleEnvelope&) override;
  Prepared sized_terminalize(const HostState&, ids::SessionId, const model::session::SessionEndCause&,
                             bool root_originated) override;
  Prepared prepare_stop(const HostState&, const LifecycleEnvelope&) override;
  Prepared prepare_secure(const HostState&, const LifecycleEnvelope&) override;
  Prepared prepare_catalog_ready(const HostState&, const effect::completion::CatalogReady&) override;
  Prepared prepare_secondary_start(const HostState&, const effect::Completion&) override;
  Prepared prepare_stream_completion(const HostState&, const effect::Completion&) override;
  Prepared prepare_reconcile(const HostState&, const effect::Completion&) override;
  Prepared prepare_grant_applied(const HostState&, const effect::completion::InputRoutesApplied&) override;
  Prepared prepare_neutralized(const HostState&, const effect::completion::InputNeutralized&) override;
  Prepared prepare_transfer_timeout(const HostState&, const effect::completion::DeadlineElapsed&) override;
  Prepared prepare_sub_deadline(const HostState&, const effect::completion::DeadlineElapsed&) override;
  Prepared prepare_confirm_deadline(const HostState&, const effect::completion::DeadlineElapsed&) override;
  Prepared prepare_failure(const HostState&, const effect::completion::EffectFailed&) override;
  Prepared prepare_chain_notification(const HostState&, const notification::BackendNotificationEnvelope&) override;
  Prepared prepare_lane_terminal(const HostState&, const notification::BackendNotificationEnvelope&) override;
  Prepared prepare_lifecycle_notification(const HostState&, const notification::BackendNotificationEnvelope&) override;

  // Has only the state and a row count to go by, not a finished plan. Too high a result costs
  // little, since unused registrations are reclaimed; too low a one lets a commit run dry, which
  // is fatal.
  effect::EffectSlotRequest consequences_size_upper(const HostState&, std::size_t rows) override;
  bool primary_capture_stop_due(const HostState&) override;
  bool primary_demand_holds(const HostState&) override;
  std::uint32_t control_rest_slots(const HostState&) override;
  std::optional<ids::SessionId> grant_target(const HostState&, const effect::completion::InputRoutesApplied&) override;

  outcome::Decision commit(HostState&, DomainPlan&&, ReservedRegistrations&, ids::Timestamp now) override;
  // Takes the same reservation as commit, so whatever it draws has to be part of the count made
  // beforehand.
  void mint_input_recovery(HostState&, ReservedRegistrations&, outcome::Decision&) override;
  // Gets no reservation, so it can change the state and add to the decision but has no
  // registration to spend on a new effect.
  void finalize_sweep(HostState&, outcome::Decision&) override;
  std::optional<SoleNativeStartup> sole_native_startup(const HostState&) override;
  std::vector<invariants::Violation> debug_check_decision_after_commit(const HostState&,
                                                                       const outcome::Decision&) override;
  // Sees no state: the outcome, the failure reason and the stream ids must already hold what the
  // decision needs.
  void settle_outcome(const model::stream::SettledOutcome&, std::optional<outcome::WireReason> failure_reason,
                      const std::vector<ids::StreamId>& success_sids, outcome::Decision&) override;
};

}  // namespace tavric_host_control::actor
