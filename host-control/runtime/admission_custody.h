// The admissions the runtime holds between answering and serving them:
// those answered with a provisional admission and still with their
// admitter (handoffs), those released and waiting for their turn
// (runnable), those withdrawn and waiting for their root to stop, and the
// refused ones kept for the exit report; with the session ids and task
// leases admissions mint, and the count of activations handed over.
//
//   if (auto counter = custody.exhausted_ids(books.sessions)) halt(*counter);
//   auto [session, task] = custody.mint_ids();
//   custody.hand_off(session, std::move(handoff));
//   custody.take_released(books);   // released handoffs become runnable
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host-control/actor/envelope.h"
#include "host-control/command/command.h"
#include "host-control/handles/admission.h"
#include "host-control/ids/ids.h"
#include "host-control/runtime/admission.h"
#include "host-control/runtime/books.h"

namespace tavric_host_control::runtime {

class AdmissionCustody {
 public:
  // Answered and not yet served (handoffs plus runnable) below `limit`.
  bool has_room(std::size_t limit) const noexcept { return handoffs_.size() + runnable_.size() < limit; }
  // Passes over the session ids whose books are still held (a fence still
  // held belongs to a session not yet retired); the counter that has no
  // room for one more admission, if any.
  std::optional<std::string_view> exhausted_ids(const std::map<ids::SessionId, SessionBooks>& held);
  std::pair<ids::SessionId, ids::SessionTaskLease> mint_ids();

  // The answer channel closes unanswered: the admitter hears RefusedAtRuntime.
  void refuse(handles::AdmissionRequest request);
  void refuse(command::VerifiedAdmission admission) { refused_.push_back(std::move(admission)); }
  void hand_off(ids::SessionId session, PendingHandoff handoff) { handoffs_.emplace(session, std::move(handoff)); }
  void withdraw(actor::LifecycleEnvelope envelope) { withdrawn_.push_back(std::move(envelope)); }
  // Handoffs whose admitter released them become runnable (accepted in the
  // books); abandoned ones, or provisional admissions dropped untaken, are
  // revoked and withdrawn. True on progress.
  bool take_released(RuntimeBooks& books);
  void note_delivered() noexcept { ++delivered_; }
  // Closes the activation endpoints of handoffs and runnable admissions.
  void seal_endpoints(std::size_t& sealed);
  // Every envelope held, in the order the custody views read them:
  // handoffs, runnable, withdrawn.
  void for_each_held(const std::function<void(const actor::LifecycleEnvelope&)>& each) const;

  std::deque<RunnableAdmission>& runnable() noexcept { return runnable_; }
  std::vector<actor::LifecycleEnvelope>& withdrawn() noexcept { return withdrawn_; }
  std::map<ids::SessionId, PendingHandoff> take_handoffs() { return std::exchange(handoffs_, {}); }
  std::deque<RunnableAdmission> take_runnable() { return std::exchange(runnable_, {}); }
  std::vector<actor::LifecycleEnvelope> take_withdrawn() { return std::exchange(withdrawn_, {}); }
  std::vector<command::VerifiedAdmission> take_refused() { return std::exchange(refused_, {}); }

  const std::map<ids::SessionId, PendingHandoff>& handoffs() const noexcept { return handoffs_; }
  const std::deque<RunnableAdmission>& runnable() const noexcept { return runnable_; }
  const std::vector<actor::LifecycleEnvelope>& withdrawn() const noexcept { return withdrawn_; }
  // The admissions the runtime refused, for the exit report.
  const std::vector<command::VerifiedAdmission>& refused() const noexcept { return refused_; }
  // The activations handed to their sessions.
  std::size_t delivered() const noexcept { return delivered_; }

 private:
  ids::Monotonic<ids::SessionId> session_ids_{1};
  ids::Monotonic<ids::SessionTaskLease> task_leases_{1};
  std::map<ids::SessionId, PendingHandoff> handoffs_;
  std::deque<RunnableAdmission> runnable_;
  std::vector<actor::LifecycleEnvelope> withdrawn_;
  std::vector<command::VerifiedAdmission> refused_;
  std::size_t delivered_ = 0;
};

}  // namespace tavric_host_control::runtime
