#include "host-control/runtime/admission.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace tavric_host_control::runtime {

namespace {

template <typename T>
auto empty_channel() {
  return watch::channel<std::optional<T>>(std::nullopt);
}

}  // namespace

void seal(ActivationEndpoint& endpoint, std::size_t& count) {
  if (endpoint.sealed) return;
  endpoint.sealed = true;
  // Handed on to the admission turn: whoever holds it now seals and counts it.
  if (!endpoint.sender) return;
  endpoint.sender.reset();  // dropped unsent: the waiting session task sees the channel closed
  ++count;
}

actor::LifecycleEnvelope RunnableAdmission::into_refused_envelope() && {
  std::size_t unused = 0;
  seal(endpoint, unused);
  return std::move(envelope);
}

SessionLanes::SessionLanes()
    : SessionLanes(empty_channel<outcome::publication::RoleSnapshot>(),
                   empty_channel<outcome::publication::Subscription>(),
                   empty_channel<outcome::publication::FeedbackEligibility>(),
                   empty_channel<outcome::publication::QualityPolicy>()) {}

SessionLanes::SessionLanes(std::pair<watch::Sender<std::optional<outcome::publication::RoleSnapshot>>,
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
                               quality)
    : role_(std::move(role.first)),
      subscriptions_(std::move(subscriptions.first)),
      feedback_(std::move(feedback.first)),
      quality_(std::move(quality.first)),
      kept_{std::move(role.second), std::move(subscriptions.second), std::move(feedback.second),
            std::move(quality.second)} {}

PublicationSurface::PublicationSurface()
    : PublicationSurface(empty_channel<outcome::publication::Workspace>(),
                         empty_channel<outcome::publication::HostStatus>()) {}

PublicationSurface::PublicationSurface(std::pair<watch::Sender<std::optional<outcome::publication::Workspace>>,
                                                 watch::Receiver<std::optional<outcome::publication::Workspace>>>
                                           workspace,
                                       std::pair<watch::Sender<std::optional<outcome::publication::HostStatus>>,
                                                 watch::Receiver<std::optional<outcome::publication::HostStatus>>>
                                           status)
    : workspace_(std::move(workspace.first)),
      host_status_(std::move(status.first)),
      workspace_rx_(std::move(workspace.second)),
      host_status_rx_(std::move(status.second)) {}

bool route_publication(const outcome::Publication& publication, std::map<ids::SessionId, SessionLanes>& lanes,
                       PublicationSurface& surface) {
  namespace pub = outcome::publication;
  return std::visit(
      [&](const auto& value) -> bool {
        using P = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<P, pub::Workspace> || std::is_same_v<P, pub::HostStatus>) {
          surface.publish(value);
          return true;
        } else {
          lanes[value.session].publish(value);
          return true;
        }
      },
      publication);
}

}  // namespace tavric_host_control::runtime
