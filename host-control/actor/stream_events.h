// What a capture chain reports about its stream: production, pauses, key
// frames and its end, applied to the stream row's phase.
//
// The prepare step sizes the item without changing anything: it works out
// whether the evidence is current (`EvidenceDemand`) and how many
// registrations the consequences of a row change may need. The commit takes
// the row's phase through the matching phase operation, installs the result
// and hands what the row gave up to the shared machinery (owed replies,
// retired episodes, cancelled deadlines, the consequences). Stale evidence,
// a missing row or a rejected phase operation change nothing and leave a
// note. The same holds for the chain port's stop completion and for a
// retarget's confirm deadline firing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/domains.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::stream_events {

using model::host::HostState;

// Whether a row counts as live (it carries frames to viewers, or will once
// its resume lands).
bool row_live(const model::stream::StreamPhase& phase) noexcept;

Prepared prepare_chain_notification(const HostState& state, const notification::BackendNotificationEnvelope& item);

// What applying a transition left: the row's sid and generation (0 when
// the row was removed) and whether it stopped being live.
struct AppliedRow {
  ids::StreamId sid;
  ids::Generation generation;
  bool lost_live = false;
};
// Applies a transition of the row `sid` (which must exist): the next phase
// replaces the row's, or the row is removed; a returned secondary permit
// lowers the host's count; the rest of what was given up goes to the
// decision, failures answered CaptureFailed.
AppliedRow apply_row_transition(HostState& state, ids::StreamId sid, bool was_not_live,
                                model::stream::Transition transition, const std::vector<ids::StreamId>& success_sids,
                                outcome::Decision& decision, DomainReducers& domains);

outcome::Decision commit_chain_notification(HostState& state, const notification::BackendNotificationEnvelope& item,
                                            model::stream::EvidenceDemand demand, ReservedRegistrations& reserved,
                                            DomainReducers& domains);

// End causes a stopping primary row may carry that decide how it detaches.
inline constexpr std::uint8_t kEndAdoptionMismatch = 10;
inline constexpr std::uint8_t kEndPrimaryCaptureChange = 11;

// A stop completion (`ChainStopped`) needs no slots; a retarget completion
// is sized by its row's swap phase: a confirm deadline for an accepted
// secondary swap, a stop for a swap told to end, and the consequences of a
// live row that stops being delivered while it confirms.
Prepared prepare_completion(const HostState& state, const effect::Completion& item);
// Whether the elapsed deadline is still the confirm deadline of its row.
Prepared prepare_confirm_deadline(const HostState& state, const effect::completion::DeadlineElapsed& done);

// How long a secondary row that was retargeted waits for a key frame of its
// new source before it fails.
inline constexpr std::uint64_t kConfirmDeadlineMicros = 5'000'000;

outcome::Decision commit_retarget_finished(HostState& state, const effect::completion::RetargetFinished& done,
                                           ReservedRegistrations& reserved, ids::Timestamp now,
                                           DomainReducers& domains);
outcome::Decision commit_chain_stopped(HostState& state, const effect::completion::ChainStopped& done,
                                       ReservedRegistrations& reserved, DomainReducers& domains);
outcome::Decision commit_confirm_deadline(HostState& state, const effect::completion::DeadlineElapsed& done, bool owned,
                                          ReservedRegistrations& reserved, DomainReducers& domains);

}  // namespace tavric_host_control::actor::stream_events
