/*
 * Moves admissions between containers as their admitters decide: a handoff ends up in the runnable
 * queue or the withdrawn list, and its envelope is kept either way. Minting relies on a prior
 * exhaustion check, which also steps past session ids still in use.
 */
#include "host-control/runtime/admission_custody.h"

namespace tavric_host_control::runtime {

namespace oneshot = platform::runtime::oneshot;

std::optional<std::string_view> AdmissionCustody::exhausted_ids(const std::map<ids::SessionId, SessionBooks>& held) {
  // With 3 next and 3 and 4 still held, both are minted and discarded, leaving 5. Exhaustion is
  // tested first so the loop ends when the counter runs out.
  while (session_ids_.next_raw() != decltype(session_ids_)::kExhausted && held.contains(session_ids_.peek())) {
    (void)session_ids_.mint();
  }
  if (!session_ids_.has_room(1)) return "SessionId";
  if (!task_leases_.has_room(1)) return "SessionTaskLease";
  return std::nullopt;
}

std::pair<ids::SessionId, ids::SessionTaskLease> AdmissionCustody::mint_ids() {
  // Dereferenced unchecked: exhausted_ids must have just returned nullopt.
  const ids::SessionId session = *session_ids_.mint();
  const ids::SessionTaskLease task = *task_leases_.mint();
  return {session, task};
}

void AdmissionCustody::refuse(handles::AdmissionRequest request) {
  auto [admission, startup] = std::move(request).into_sealed_admission();
  refused_.push_back(std::move(admission));
}

bool AdmissionCustody::take_released(RuntimeBooks& books) {
  bool progress = false;
  for (auto it = handoffs_.begin(); it != handoffs_.end();) {
    auto signal = it->second.signal.try_recv();
    // Only an empty channel means undecided; any other error falls through to withdrawal.
    if (!signal && signal.error() == oneshot::TryRecvError::empty) {
      ++it;
      continue;
    }
    // Moved out before erase destroys the entry; erase also yields the next iterator.
    PendingHandoff handoff = std::move(it->second);
    const ids::SessionId session = it->first;
    it = handoffs_.erase(it);
    progress = true;
    if (signal) {
      books.accept(handoff.envelope.outcome);
      runnable_.push_back(RunnableAdmission{std::move(handoff.envelope), std::move(handoff.endpoint)});
      continue;
    }
    // Abandoned, or the provisional admission was dropped untaken.
    if (auto held = books.sessions.find(session); held != books.sessions.end() && held->second.fence) {
      held->second.fence->revoke();
    }
    // This count is discarded; only seal_endpoints reports one to its caller.
    std::size_t unused = 0;
    seal(handoff.endpoint, unused);
    withdrawn_.push_back(std::move(handoff.envelope));
  }
  return progress;
}

// Adds to the caller's count. Withdrawn entries are bare envelopes, with no endpoint left to seal.
void AdmissionCustody::seal_endpoints(std::size_t& sealed) {
  for (auto& [session, handoff] : handoffs_) seal(handoff.endpoint, sealed);
  for (auto& runnable : runnable_) seal(runnable.endpoint, sealed);
}

void AdmissionCustody::for_each_held(const std::function<void(const actor::LifecycleEnvelope&)>& each) const {
  for (const auto& [session, handoff] : handoffs_) each(handoff.envelope);
  for (const auto& admission : runnable_) each(admission.envelope);
  for (const auto& envelope : withdrawn_) each(envelope);
}

}  // namespace tavric_host_control::runtime
