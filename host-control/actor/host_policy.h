// What the host as a whole decides about its streams and its input: a host
// stop ends every secondary stream and answers its waiters once the rows
// have settled or its deadline has elapsed; the secure desktop withholds the
// secondary streams while it shows; an input authority whose injected state
// is unknown is quarantined until a recovery under the current authority
// epoch restores it.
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
//
// The secure desktop coming up remembers which secondary rows were running
// and tells each running chain the new secure epoch; going away moves those
// rows to a secure resume and asks each chain for a key frame, whose episode
// the row then waits on. Egress is withheld and restored by the delivery
// derivation, which reads `secure_desktop_active`: secondary lanes stay bound
// and their admission withholds them (`model::host::egress_withheld`).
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

// The secure desktop came up or went away.
Prepared prepare_secure(const HostState& state, const LifecycleEnvelope& item);
outcome::Decision commit_secure(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved);
// A secure resume's key-frame request answered (or failed): the row adopts its episode.
outcome::Decision commit_secure_episode(HostState& state, const effect::Completion& completion,
                                        ReservedRegistrations& reserved);

// The input path reported that injected input may be in an unknown state.
outcome::Decision commit_input_fact(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved);
// Starts a recovery for a quarantine of the current authority epoch that has none yet.
void mint_input_recovery(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision);
// The recovery's answer: the quarantine it was minted for ends.
outcome::Decision commit_input_recovered(HostState& state, const effect::Completion& completion);

// Refuses the source selection queued in the starting or confirming
// primary: a host-wide change came first.
void sweep_queued_selection(HostState& state, outcome::Decision& decision);

}  // namespace tavric_host_control::actor::host_policy
