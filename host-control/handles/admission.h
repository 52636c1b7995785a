// Admitting a session: the listener's AdmissionHandle hands the actor a
// verified admission and gets back a provisional admission, whose endpoint
// the admitting side takes exactly once: `release` when the host side is
// ready to activate the session, or `abandon` when it gives up.
//
//   auto provisional = co_await admissions.admit_with_presentation(verified, startup, presentation);
//   if (!provisional) ...;                       // NotDelivered (admission back) or RefusedAtRuntime
//   auto taken = std::move(*provisional).release();   // revocation, reply route, activation route
//   auto activated = co_await std::get<2>(std::move(taken)).activated();
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

#include "host-control/command/command.h"
#include "host-control/handles/fences.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/lifecycle.h"
#include "host-control/handles/refusals.h"
#include "host-control/handles/session_handle.h"
#include "host-control/handles/wake.h"

namespace tavric_host_control::handles {

// What the actor hands a session once it is activated. The runtime groups
// the session's lane subscriptions in `lanes`; these handles pass it on.
struct ActivatedSession {
  std::shared_ptr<SessionHandle> handle;
  std::shared_ptr<SessionIngressFence> fence;
  std::optional<InputApplyGuard> input;
  std::any lanes;
};

class ActivationRoute {
 public:
  explicit ActivationRoute(oneshot::Receiver<ActivatedSession> receiver) : receiver_(std::move(receiver)) {}
  // The activated session, or Refused when the actor dropped the route.
  platform::runtime::Task<std::expected<ActivatedSession, ActivationClosed>> activated() &&;
  void close() { receiver_.close(); }

 private:
  oneshot::Receiver<ActivatedSession> receiver_;
};

// The release signal carries no value: sent means released, closed unsent means abandoned.
struct Released {};

class ProvisionalAdmission {
 public:
  struct Endpoint {
    SessionRevocationHandle revocation;
    oneshot::Sender<Released> release;
    WireReplyRoute reply;
    ActivationRoute activation;
  };

  ProvisionalAdmission(std::shared_ptr<RuntimeWake> wake, Endpoint endpoint)
      : wake_(std::move(wake)), endpoint_(std::move(endpoint)) {}
  // A moved-from admission holds no endpoint but keeps its wake handle.
  ProvisionalAdmission(ProvisionalAdmission&& other) noexcept
      // NOLINTNEXTLINE(performance-move-constructor-init): see above
      : wake_(other.wake_), endpoint_(std::exchange(other.endpoint_, std::nullopt)) {}
  ProvisionalAdmission& operator=(ProvisionalAdmission&& other) noexcept;
  // Dropped untaken: like abandon, without handing anything back.
  ~ProvisionalAdmission();

  std::tuple<SessionRevocationHandle, WireReplyRoute, ActivationRoute> release() &&;
  SessionRevocationHandle abandon() &&;

 private:
  Endpoint take();

  std::shared_ptr<RuntimeWake> wake_;
  std::optional<Endpoint> endpoint_;
};

// What the admission channel (capacity 64) carries. The presentation value
// is the caller's and passes through to the runtime unchanged.
struct AdmissionRequest {
  command::VerifiedAdmission admission;
  std::optional<command::SessionStartup> startup;
  std::any presentation;
  oneshot::Sender<ProvisionalAdmission> reply;

  // The runtime will not answer: the requester sees RefusedAtRuntime, the
  // runtime keeps the admission's content.
  std::pair<command::VerifiedAdmission, std::optional<command::SessionStartup>> into_sealed_admission() &&;
};

class AdmissionHandle {
 public:
  static constexpr std::size_t kChannelCapacity = 64;

  AdmissionHandle(std::shared_ptr<IngressGates> gates, platform::runtime::mpsc::Sender<AdmissionRequest> channel,
                  std::shared_ptr<RuntimeWake> wake)
      : gates_(std::move(gates)), channel_(std::move(channel)), wake_(std::move(wake)) {}

  platform::runtime::Task<std::expected<ProvisionalAdmission, AdmissionRefusal>> admit_with_presentation(
      command::VerifiedAdmission admission, std::optional<command::SessionStartup> startup, std::any presentation);

 private:
  std::shared_ptr<IngressGates> gates_;
  platform::runtime::mpsc::Sender<AdmissionRequest> channel_;
  std::shared_ptr<RuntimeWake> wake_;
};

}  // namespace tavric_host_control::handles
