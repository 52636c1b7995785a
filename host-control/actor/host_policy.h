// What the host as a whole decides about its streams: a host stop ends every
// secondary stream and answers its waiters once the rows have settled or
// its deadline has elapsed.
//
// A stop over rows that are still running schedules one deadline, 3 s per
// stopped row after the turn's time, and waits: each row whose chain stop
// lands reports through `note_row_settled`, and the last one finishes the
// stop early (its deadline cancelled). A stop asked for while one is under
// way joins its waiters; the 65th is answered at once.
//
//   prepare_stop(state, item)        -> arm HostPolicyStop and its slots
//   commit_stop(state, item, ...)    -> rows ended, deadline scheduled
//   note_row_settled(state, sid, d)  -> the stream-events reducer, per row
#pragma once

#include <cstdint>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/envelope.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::host_policy {

using model::host::HostState;

// Microseconds a host stop waits per stopped row.
inline constexpr std::uint64_t kStopDeadlinePerRowMicros = 3'000'000;

// Every stream row but the primary, in id order.
std::vector<ids::StreamId> stop_targets(const HostState& state);

Prepared prepare_stop(const HostState& state, const LifecycleEnvelope& item);
outcome::Decision commit_stop(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved,
                              ids::Timestamp now);
outcome::Decision commit_stop_deadline(HostState& state, const effect::Completion& completion);

// A stopping row settled: the last one pending finishes the stop.
void note_row_settled(HostState& state, ids::StreamId sid, outcome::Decision& decision);

// Refuses the source selection queued in the starting or confirming
// primary: a host-wide change came first.
void sweep_queued_selection(HostState& state, outcome::Decision& decision);

}  // namespace tavric_host_control::actor::host_policy
