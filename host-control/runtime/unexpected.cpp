// The actor task ended without publishing its exit record (aborted, or
// unwound by a fatal assertion, possibly in the middle of a turn): close
// and seal whatever the runtime still holds so that nobody waits on an
// actor that is gone. Every step is tolerant: a lock left poisoned by the
// unwinding is carried on through and named, never asserted on.
#include <algorithm>
#include <utility>

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

namespace {

template <typename T, typename Sink>
void take_all(std::optional<mpsc::Receiver<T>>& receiver, Sink&& sink) {
  if (!receiver) return;
  for (auto item = receiver->try_recv(); item; item = receiver->try_recv()) sink(std::move(*item));
}

}  // namespace

std::vector<ActivationDelivery> Settler::take_held_activations() {
  std::vector<ActivationDelivery> held;
  for (auto& staged : staged_.decisions) {
    if (staged.activation) held.push_back(std::move(*std::exchange(staged.activation, std::nullopt)));
  }
  if (fatal_turn_ && fatal_turn_->activation) {
    held.push_back(std::move(*std::exchange(fatal_turn_->activation, std::nullopt)));
  }
  for (auto& [incarnation, pending] : std::exchange(pending_activations_, {})) held.push_back(std::move(pending));
  return held;
}

std::size_t HostRuntime::seal_activation_endpoints() {
  std::size_t sealed = 0;
  admissions_.seal_endpoints(sealed);
  std::vector<ActivationDelivery> held;
  if (engine_ && engine_->turn() && engine_->turn()->activation) {
    held.push_back(std::move(*std::exchange(engine_->turn()->activation, std::nullopt)));
  }
  if (settler_) {
    for (auto& activation : settler_->take_held_activations()) held.push_back(std::move(activation));
  }
  for (auto& activation : held) {
    ActivationEndpoint endpoint{false, std::move(activation.endpoint)};
    seal(endpoint, sealed);
  }
  return sealed;
}

supervisor::CooperativeStopCounts HostRuntime::close_unexpected(std::vector<std::string>& defects) {
  // The books close the supervisor's open input recoveries in their place
  // in the order; counted here so the stop below still reports them.
  std::size_t recoveries = 0;
  auto owners = std::exchange(books_.close_recovery_owners, [this, &recoveries] {
    if (supervisor_) recoveries = supervisor_->close_input_recovery_commits();
  });
  books_.close_unexpected(defects);  // the gates' flag first, then four ingress receivers among the rest
  books_.close_recovery_owners = std::move(owners);
  if (observe_door_) observe_door_->close();

  supervisor::CooperativeStopCounts stopped;
  if (supervisor_) stopped = supervisor_->signal_cooperative_stop();
  stopped.recovery_commits_closed += recoveries;
  if (wake_) wake_->signal();
  return stopped;
}

void HostRuntime::seal_unexpected(std::vector<std::string> defects, supervisor::CooperativeStopCounts stopped) {
  if (unexpected_) return;
  UnexpectedCustody custody;
  // Every open receipt gets the withheld acknowledgement, every reply slot
  // is released; the names come back sorted, each once (close and seal may
  // both have met one poisoned lock).
  books_.seal_unexpected(defects);
  custody.sealed_endpoints = seal_activation_endpoints();
  take_all(admission_rx_, [&custody](handles::AdmissionRequest request) {
    auto [admission, startup] = std::move(request).into_sealed_admission();  // its requester sees the reply close
    custody.sealed_admissions.push_back(SealedAdmission{std::move(admission), startup});
  });
  take_all(command_rx_,
           [&custody](command::SessionCommandEnvelope item) { custody.commands.push_back(std::move(item)); });
  take_all(policy_rx_, [&custody](PolicyIntent intent) { custody.intents.push_back(std::move(intent)); });
  if (observe_door_) custody.observe_requests = observe_door_->drop_waiting();
  custody.defects = std::move(defects);
  custody.stopped = stopped;
  unexpected_ = std::move(custody);
}

}  // namespace tavric_host_control::runtime
