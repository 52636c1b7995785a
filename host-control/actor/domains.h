// The domain reducers as the pipeline sees them.
//
// Classification hands most items to the owning domain's prepare step, and
// commit runs the owning domain's commit plus a few shared after-commit
// steps. The pipeline owns the routing between them; each domain (admission,
// control, workspace, delivery, stream events, primary, host policy,
// lifecycle, failures) implements its own steps behind this interface, so the
// routing can be built and checked before and apart from them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/envelope.h"
#include "host-control/actor/reservation.h"
#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/invariants/violation.h"
#include "host-control/model/host/host.h"
#include "host-control/model/stream/phase.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor {

using model::host::HostState;

// The committing domain of a plan.
enum class Domain : std::uint8_t {
  Primary,
  PrimaryCapture,
  Admission,
  Lifecycle,
  Control,
  Workspace,
  StreamEvents,
  Delivery,
  HostPolicy,
  PrimarySelect,
  Failures,
  SecureEpochReceipt,  // no domain commits: a diagnostic note
  Bookkeeping,         // no domain commits: a diagnostic note
};
Domain domain_of(ArmKind arm) noexcept;

// The payload of the envelope the domain commit uses; empty for the two note plans.
using PlanPayload = std::variant<std::monostate, command::SessionCommandEnvelope, LifecycleEnvelope, effect::Completion,
                                 notification::BackendNotificationEnvelope>;

struct DomainPlan {
  Domain domain;
  Arm arm;
  PlanPayload payload;
};

// A native start-up that should be the only one live.
struct SoleNativeStartup {
  ids::SessionId session;
  command::NativeCaptureStartup startup;
};

class DomainReducers {
 public:
  virtual ~DomainReducers() = default;

  // ---- prepare steps (read-only) ----
  virtual Prepared prepare_session(const HostState&, const command::SessionCommandEnvelope&) = 0;
  virtual Prepared prepare_admit(const HostState&, const LifecycleEnvelope&) = 0;
  virtual Prepared prepare_authorization_changed(const HostState&, const LifecycleEnvelope&) = 0;
  virtual Prepared sized_terminalize(const HostState&, ids::SessionId, const model::session::SessionEndCause&,
                                     bool root_originated) = 0;
  virtual Prepared prepare_stop(const HostState&, const LifecycleEnvelope&) = 0;
  virtual Prepared prepare_secure(const HostState&, const LifecycleEnvelope&) = 0;
  virtual Prepared prepare_catalog_ready(const HostState&, const effect::completion::CatalogReady&) = 0;
  virtual Prepared prepare_secondary_start(const HostState&, const effect::Completion&) = 0;
  virtual Prepared prepare_stream_completion(const HostState&, const effect::Completion&) = 0;
  virtual Prepared prepare_reconcile(const HostState&, const effect::Completion&) = 0;
  virtual Prepared prepare_grant_applied(const HostState&, const effect::completion::InputRoutesApplied&) = 0;
  virtual Prepared prepare_neutralized(const HostState&, const effect::completion::InputNeutralized&) = 0;
  virtual Prepared prepare_transfer_timeout(const HostState&, const effect::completion::DeadlineElapsed&) = 0;
  virtual Prepared prepare_sub_deadline(const HostState&, const effect::completion::DeadlineElapsed&) = 0;
  virtual Prepared prepare_confirm_deadline(const HostState&, const effect::completion::DeadlineElapsed&) = 0;
  virtual Prepared prepare_failure(const HostState&, const effect::completion::EffectFailed&) = 0;
  virtual Prepared prepare_chain_notification(const HostState&, const notification::BackendNotificationEnvelope&) = 0;
  virtual Prepared prepare_lane_terminal(const HostState&, const notification::BackendNotificationEnvelope&) = 0;
  virtual Prepared prepare_lifecycle_notification(const HostState&,
                                                  const notification::BackendNotificationEnvelope&) = 0;

  // ---- sizing queries ----
  // Upper bound of the consequence effects of `rows` changed rows.
  virtual effect::EffectSlotRequest consequences_size_upper(const HostState&, std::size_t rows) = 0;
  virtual bool primary_capture_stop_due(const HostState&) = 0;
  virtual bool primary_demand_holds(const HostState&) = 0;
  // Slots of a control transfer coming to rest with nobody in control (the
  // promotion of the viewer left alone, when there is one).
  virtual std::uint32_t control_rest_slots(const HostState&) = 0;
  // The session an input-grant completion is for, if any.
  virtual std::optional<ids::SessionId> grant_target(const HostState&,
                                                     const effect::completion::InputRoutesApplied&) = 0;

  // ---- commits and after-commit steps ----
  virtual outcome::Decision commit(HostState&, DomainPlan&&, ReservedRegistrations&, ids::Timestamp now) = 0;
  virtual void mint_input_recovery(HostState&, ReservedRegistrations&, outcome::Decision&) = 0;
  virtual void finalize_sweep(HostState&, outcome::Decision&) = 0;
  virtual std::optional<SoleNativeStartup> sole_native_startup(const HostState&) = 0;
  virtual std::vector<invariants::Violation> debug_check_decision_after_commit(const HostState&,
                                                                               const outcome::Decision&) = 0;
  // Answers one settled outcome of a released stream row.
  virtual void settle_outcome(const model::stream::SettledOutcome&, std::optional<outcome::WireReason> failure_reason,
                              const std::vector<ids::StreamId>& success_sids, outcome::Decision&) = 0;
};

}  // namespace tavric_host_control::actor
