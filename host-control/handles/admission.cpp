#include "host-control/handles/admission.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

namespace rt = platform::runtime;

rt::Task<std::expected<ActivatedSession, ActivationClosed>> ActivationRoute::activated() && {
  auto receiver = std::move(receiver_);
  auto got = co_await receiver;
  if (!got) co_return std::unexpected(ActivationClosed::Refused);
  co_return std::move(*got);
}

ProvisionalAdmission::~ProvisionalAdmission() {
  if (!endpoint_) return;
  endpoint_.reset();  // the release signal closes unsent
  wake_->signal();
}

ProvisionalAdmission& ProvisionalAdmission::operator=(ProvisionalAdmission&& other) noexcept {
  if (this == &other) return *this;
  if (endpoint_) {
    endpoint_.reset();
    wake_->signal();
  }
  wake_ = other.wake_;
  endpoint_ = std::exchange(other.endpoint_, std::nullopt);
  return *this;
}

ProvisionalAdmission::Endpoint ProvisionalAdmission::take() {
  if (!endpoint_) fault::fatal("the provisional endpoint is consumed exactly once");
  Endpoint endpoint = std::move(*endpoint_);
  endpoint_.reset();
  return endpoint;
}

std::tuple<SessionRevocationHandle, WireReplyRoute, ActivationRoute> ProvisionalAdmission::release() && {
  Endpoint endpoint = take();
  (void)endpoint.release.send(Released{});
  wake_->signal();
  return {std::move(endpoint.revocation), std::move(endpoint.reply), std::move(endpoint.activation)};
}

SessionRevocationHandle ProvisionalAdmission::abandon() && {
  Endpoint endpoint = take();
  endpoint.activation.close();  // an activated session already delivered is dropped with it
  SessionRevocationHandle revocation = std::move(endpoint.revocation);
  {
    Endpoint gone = std::move(endpoint);  // the reply route and the unsent release signal go here
  }
  wake_->signal();
  return revocation;
}

std::pair<command::VerifiedAdmission, std::optional<command::SessionStartup>>
AdmissionRequest::into_sealed_admission() && {
  { auto unanswered = std::move(reply); }
  return {std::move(admission), startup};
}

rt::Task<std::expected<ProvisionalAdmission, AdmissionRefusal>> AdmissionHandle::admit_with_presentation(
    command::VerifiedAdmission admission, std::optional<command::SessionStartup> startup, std::any presentation) {
  if (gates_->is_closed()) co_return std::unexpected(NotDelivered{std::move(admission)});
  // (No structured binding: g++ 12 mishandles them inside coroutines.)
  auto cell = oneshot::channel<ProvisionalAdmission>();
  oneshot::Receiver<ProvisionalAdmission> waiting(std::move(cell.second));
  // Named before the wait: g++ 12 destroys aggregate temporaries inside a
  // co_await operand twice.
  AdmissionRequest request{std::move(admission), startup, std::move(presentation), std::move(cell.first)};
  {
    ProducerTicket ticket = gates_->ticket();
    // One step from slot to queue, so a channel closed meanwhile hands the
    // admission back instead of dropping it.
    auto sending = channel_.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(NotDelivered{std::move(sent.error().value.admission)});
    wake_->signal();
  }
  auto provisional = co_await waiting;
  if (!provisional) co_return std::unexpected(RefusedAtRuntime{});
  co_return std::move(*provisional);
}

}  // namespace tavric_host_control::handles
