// How a viewer session ends, whatever ended it: the transport closed, the
// root task exited or reported an end cause, the authorisation was
// withdrawn, or another reducer ended it. One terminalisation tears down
// what the session holds (its stream rows, pending subscription, delivery
// work, ingress, control of input) and answers every waiter it can no longer
// serve; the record is removed only once nothing still names it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/consequences.h"
#include "host-control/actor/envelope.h"
#include "host-control/actor/reservation.h"
#include "host-control/model/host/host.h"
#include "host-control/model/stream/phase.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::lifecycle {

using model::host::HostState;
using model::session::SessionEndCause;

// Stream-row end causes the phase machine stores and forwards.
inline constexpr std::uint8_t kEndSessionEnded = 1;
inline constexpr std::uint8_t kEndAuthorizationEnded = 3;
inline constexpr std::uint8_t kEndHostStop = 6;
inline constexpr std::uint8_t kEndHostShutdown = 8;

// Whether the phase holds a running chain that ending the row must stop.
bool running_chain(const model::stream::StreamPhase& phase) noexcept;

Prepared prepare_notification(const HostState& state, const notification::BackendNotificationEnvelope& item);
Prepared prepare_authorization_changed(const HostState& state, const LifecycleEnvelope& item);
Prepared sized_terminalize(const HostState& state, ids::SessionId session, const SessionEndCause& cause,
                           bool root_originated);
std::uint32_t terminalize_slots(const HostState& state, ids::SessionId session);

struct TerminalizeDemand {
  consequences::IdentityDemand identities;
  std::uint64_t operations = 0;
  std::uint64_t deadline_ids = 0;
  std::uint64_t route_revisions = 0;  // the transfer's, apart from the consequences'
  std::uint64_t authority_epochs = 0;
  bool deadline = false;
};
TerminalizeDemand terminalize_demand(const HostState& state, ids::SessionId session, bool exclude_desired);
bool admit_terminalize(const HostState& state, ids::SessionId session, ids::Timestamp now, bool exclude_desired,
                       outcome::Decision& decision);
void terminalize(HostState& state, ids::SessionId session, const SessionEndCause& cause, bool root_originated,
                 ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision);
std::optional<std::pair<ids::StreamId, ids::Generation>> terminalize_row(HostState& state, ids::StreamId sid,
                                                                         std::uint8_t end_cause,
                                                                         ReservedRegistrations& reserved,
                                                                         outcome::Decision& decision);

// Answers one outcome a stream row owed.
void settle_outcome(const model::stream::SettledOutcome& settled, std::optional<outcome::WireReason> reason,
                    const std::vector<ids::StreamId>& streams, outcome::Decision& decision);

// Commits a lifecycle arm; the completion travels with the revocation and neutralisation arms.
outcome::Decision commit(HostState& state, const Arm& arm, const effect::Completion* completion,
                         ReservedRegistrations& reserved, ids::Timestamp now);

struct FinalizationBlocker {
  enum class Kind : std::uint32_t {
    NoRecord,
    NotTerminating,
    RootNotJoined,
    StreamWork,
    ControlCleanup,
    SubscriptionPending,
    DeliveryInFlight,
    SessionCurrentCatalog,
  };
  Kind kind;
  std::optional<std::uint64_t> payload;  // a StreamId or an OperationToken
  friend bool operator==(const FinalizationBlocker&, const FinalizationBlocker&) = default;
};
std::vector<FinalizationBlocker> finalization_blockers(const HostState& state, ids::SessionId session);
void finalize_sweep(HostState& state, outcome::Decision& decision);

}  // namespace tavric_host_control::actor::lifecycle
