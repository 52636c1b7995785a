// What each viewer session receives: its stream subscription and focus, the
// egress reconciles a subscription starts, the subscription's deadline, and
// the end of one of its egress lanes. A subscription is answered only when
// its reconcile settles, fails or times out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/domains.h"
#include "host-control/actor/reservation.h"
#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::delivery {

using model::host::HostState;

inline constexpr std::size_t kMaxRawSids = 32;
// The subscription deadline: a base plus a share per stream the session may carry.
inline constexpr std::uint64_t kSubscriptionBaseMicros = 7'000'000;
inline constexpr std::uint64_t kSubscriptionPerStreamMicros = 2'000'000;

// Whether the session's in-flight egress reconcile is this effect, for this
// task and subscription generation.
bool reconcile_in_flight(const HostState& state, ids::SessionId session, ids::SessionTaskLease task,
                         ids::EffectId effect, ids::SubscriptionGeneration generation);
// Ends a session whose in-flight egress reconcile failed: its pending
// subscription of that generation is answered ReconcileFailed, then the
// session ends with its media. Writes the fatal reason instead when the
// ending cannot be admitted.
void end_failed_reconcile(HostState& state, ids::SessionId session, ids::SubscriptionGeneration generation,
                          ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision);

Prepared prepare_subscription(const HostState& state, const std::vector<std::uint32_t>& raw_sids);
Prepared prepare_reconcile(const HostState& state, const effect::Completion& completion);
Prepared prepare_sub_deadline(const HostState& state, const effect::completion::DeadlineElapsed& done);
Prepared prepare_lane_terminal(const HostState& state, const notification::BackendNotificationEnvelope& item);

outcome::Decision commit_command(HostState& state, ArmKind arm, const command::SessionCommandEnvelope& envelope,
                                 ReservedRegistrations& reserved, ids::Timestamp now);
outcome::Decision commit_completion(HostState& state, ArmKind arm, const effect::Completion& completion,
                                    ReservedRegistrations& reserved, ids::Timestamp now);
// An egress lane's end. A secondary stream's source closing fails that
// stream (its chain counts as ended, by the verdict `prepare_lane_terminal`
// drew from the row); every other lane end ends the session.
outcome::Decision commit_lane_terminal(HostState& state, const notification::BackendNotificationEnvelope& item,
                                       std::optional<model::stream::EvidenceDemand> demand,
                                       ReservedRegistrations& reserved, ids::Timestamp now, DomainReducers& domains);

}  // namespace tavric_host_control::actor::delivery
