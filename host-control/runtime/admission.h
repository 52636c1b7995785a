// What the runtime keeps for an admitted session between its admission and
// its activation, and the channels it publishes a session's and the host's
// state through.
//
// An admission is answered at once with a provisional admission; the
// runtime keeps the other halves as a `PendingHandoff` until the admitter
// releases it (it becomes a `RunnableAdmission`, served as `AdmitSession`)
// or abandons it (it is withdrawn). The activation endpoint rides with it:
// the admission turn hands it to the settlement, which sends the activated
// session once the session's ingress is open. An endpoint is closed without
// a value at most once (`seal`), so a waiting session task always hears.
//
//   ActivationEndpoint endpoint{std::move(sender)};
//   std::size_t sealed = 0;
//   seal(endpoint, sealed);   // closed, counted once
//   seal(endpoint, sealed);   // already sealed: not counted again
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/watch.h"

#include "host-control/actor/envelope.h"
#include "host-control/handles/admission.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::runtime {

namespace watch = platform::runtime::watch;

// Where an activated session is sent; sealed once it was closed unanswered.
struct ActivationEndpoint {
  bool sealed = false;
  std::optional<platform::runtime::oneshot::Sender<handles::ActivatedSession>> sender;
};

// Closes an endpoint that is not sealed yet without a value and counts it;
// a sealed one is left alone. An endpoint whose sender was handed on (to the
// admission turn) is only marked.
void seal(ActivationEndpoint& endpoint, std::size_t& count);

// An admission answered and waiting for its admitter to release it.
struct PendingHandoff {
  actor::LifecycleEnvelope envelope;  // AdmitSession with its reply target
  platform::runtime::oneshot::Receiver<handles::Released> signal;
  ActivationEndpoint endpoint;
};

// A released admission waiting in the admission queue for its turn.
struct RunnableAdmission {
  actor::LifecycleEnvelope envelope;
  ActivationEndpoint endpoint;

  // Refused before service: the endpoint is closed (unless already
  // answered) and the envelope goes on to the ordinary refusal path.
  actor::LifecycleEnvelope into_refused_envelope() &&;
};

// A session's four lane channels; each starts with no value. The
// receivers go to the session's consumers on activation (the quality
// policy to the session's allocation claims, which install a decision only
// while this channel still carries it).
struct LaneReceivers {
  watch::Receiver<std::optional<outcome::publication::RoleSnapshot>> role;
  watch::Receiver<std::optional<outcome::publication::Subscription>> subscriptions;
  watch::Receiver<std::optional<outcome::publication::FeedbackEligibility>> feedback;
  watch::Receiver<std::optional<outcome::publication::QualityPolicy>> quality;
};

class SessionLanes {
 public:
  SessionLanes();
  // Copies of the kept receivers: a value published before the session
  // subscribed still reads as changed.
  LaneReceivers subscribe() const { return kept_; }
  void publish(const outcome::publication::RoleSnapshot& role) { role_.send_replace(role); }
  void publish(const outcome::publication::Subscription& subscriptions) { subscriptions_.send_replace(subscriptions); }
  void publish(const outcome::publication::FeedbackEligibility& feedback) { feedback_.send_replace(feedback); }
  void publish(const outcome::publication::QualityPolicy& quality) { quality_.send_replace(quality); }

 private:
  SessionLanes(std::pair<watch::Sender<std::optional<outcome::publication::RoleSnapshot>>,
                         watch::Receiver<std::optional<outcome::publication::RoleSnapshot>>>
                   role,
               std::pair<watch::Sender<std::optional<outcome::publication::Subscription>>,
                         watch::Receiver<std::optional<outcome::publication::Subscription>>>
                   subscriptions,
               std::pair<watch::Sender<std::optional<outcome::publication::FeedbackEligibility>>,
                         watch::Receiver<std::optional<outcome::publication::FeedbackEligibility>>>
                   feedback,
               std::pair<watch::Sender<std::optional<outcome::publication::QualityPolicy>>,
                         watch::Receiver<std::optional<outcome::publication::QualityPolicy>>>
                   quality);

  watch::Sender<std::optional<outcome::publication::RoleSnapshot>> role_;
  watch::Sender<std::optional<outcome::publication::Subscription>> subscriptions_;
  watch::Sender<std::optional<outcome::publication::FeedbackEligibility>> feedback_;
  watch::Sender<std::optional<outcome::publication::QualityPolicy>> quality_;
  LaneReceivers kept_;
};

// The host-wide channels the actor's handle watches; both start empty.
class PublicationSurface {
 public:
  PublicationSurface();
  watch::Receiver<std::optional<outcome::publication::Workspace>> workspace() const { return workspace_rx_; }
  watch::Receiver<std::optional<outcome::publication::HostStatus>> host_status() const { return host_status_rx_; }
  void publish(const outcome::publication::Workspace& workspace) { workspace_.send_replace(workspace); }
  void publish(const outcome::publication::HostStatus& status) { host_status_.send_replace(status); }

 private:
  PublicationSurface(std::pair<watch::Sender<std::optional<outcome::publication::Workspace>>,
                               watch::Receiver<std::optional<outcome::publication::Workspace>>>
                         workspace,
                     std::pair<watch::Sender<std::optional<outcome::publication::HostStatus>>,
                               watch::Receiver<std::optional<outcome::publication::HostStatus>>>
                         status);

  watch::Sender<std::optional<outcome::publication::Workspace>> workspace_;
  watch::Sender<std::optional<outcome::publication::HostStatus>> host_status_;
  watch::Receiver<std::optional<outcome::publication::Workspace>> workspace_rx_;
  watch::Receiver<std::optional<outcome::publication::HostStatus>> host_status_rx_;
};

// Sends a publication to its channel: a session's lanes (created on first
// use) or the host-wide surface. Every publication has one; true.
bool route_publication(const outcome::Publication& publication, std::map<ids::SessionId, SessionLanes>& lanes,
                       PublicationSurface& surface);

}  // namespace tavric_host_control::runtime
