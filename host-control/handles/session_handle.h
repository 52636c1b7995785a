// What a viewer session holds to reach the actor: its SessionHandle, and the
// route on which a request's wire reply arrives.
//
// `list_catalog` submits `ListCatalog` like an intent, but its receipt is
// registered under the catalogue class: the actor answers it with the
// session's catalogue rather than a bare commit.
//
// Submitting a command takes these steps, in this order:
//   1. class check: an intent through submit_request (or a request through
//      submit_intent) is refused WrongClass, spending nothing;
//   2. preflight: gates closed → GatesClosed; session fence not open →
//      FenceClosed; the shared clock stamps the command (a poisoned clock →
//      GatesClosed). Refusals up to here carry no stamp, later ones do;
//   3. wait for a quota permit (gate closed → GatesClosed);
//   4. take a producer ticket;
//   5. wait for a slot on the command channel (closed → GatesClosed);
//   6. register a receipt (intent) or mint a reply slot (request): book
//      closed → GatesClosed, numbers exhausted → OutcomeIdSpaceExhausted;
//   7. queue the envelope, wake the actor, consume the permit, drop the
//      ticket;
//   8. intent: await the commit acknowledgement; request: return the route.
// Cheap refusals come first, so a closed session is refused without waiting
// for a permit, and no producer holds a ticket while it waits for quota (the
// halt waits for tickets, never for quota). A caller that gives up midway
// drops what it holds: the permit returns, the ticket leaves, the slot frees.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

#include "host-control/command/command.h"
#include "host-control/handles/books.h"
#include "host-control/handles/clock.h"
#include "host-control/handles/fences.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/quota.h"
#include "host-control/handles/refusals.h"
#include "host-control/handles/wake.h"
#include "host-control/outcome/outcome.h"

namespace tavric_host_control::handles {

// The receiving end of a request's wire reply.
class WireReplyRoute {
 public:
  WireReplyRoute(ids::ReplyTarget target, oneshot::Receiver<outcome::Reply> receiver)
      : target_(target), receiver_(std::move(receiver)) {}

  ids::ReplyTarget target() const noexcept { return target_; }
  // The reply, or Uncommitted when the slot was closed unanswered.
  platform::runtime::Task<std::expected<outcome::Reply, ReplyClosed>> reply() &&;

 private:
  ids::ReplyTarget target_;
  oneshot::Receiver<outcome::Reply> receiver_;
};

struct PreflightReady {
  command::SessionCommand command;
  ids::Timestamp received_at;
};
using Preflight = std::variant<PreflightReady, RefusedCommand>;

// What a committed `ListCatalog` carries back: the catalogue projected for
// the session (none when the actor answered without one).
using CatalogAudience = CatalogAnswer;

struct SessionHandleParts {
  ids::SessionId session;
  std::shared_ptr<SessionIngressFence> fence;
  std::shared_ptr<IngressGates> gates;
  std::shared_ptr<SharedClock> clock;
  std::shared_ptr<QuotaGate> quota;
  platform::runtime::mpsc::Sender<command::SessionCommandEnvelope> commands;
  std::shared_ptr<ReplyBook> replies;
  std::shared_ptr<ReceiptBook> receipts;
  std::shared_ptr<RuntimeWake> wake;
};

class SessionHandle {
 public:
  static constexpr std::size_t kCommandChannelCapacity = 256;

  explicit SessionHandle(SessionHandleParts parts) : parts_(std::move(parts)) {}

  ids::SessionId session() const noexcept { return parts_.session; }

  Preflight preflight(command::SessionCommand command);
  // Resolves once the actor committed the intent, or to why not.
  platform::runtime::Task<std::expected<void, SessionRefusal>> submit_intent(command::SessionCommand command);
  // Resolves to the catalogue the actor committed for this session, or to
  // why not.
  platform::runtime::Task<std::expected<CatalogAudience, SessionRefusal>> list_catalog();
  // Resolves once the request is queued; the reply comes on the route.
  platform::runtime::Task<std::expected<WireReplyRoute, RefusedCommand>> submit_request(
      command::SessionCommand command);

 private:
  // Where the answer will come: a receipt for an intent, a route for a request.
  struct Queued {
    std::optional<oneshot::Receiver<CommitAck>> receipt;
    std::optional<WireReplyRoute> route;
  };
  // Steps 2 to 7, for either class.
  platform::runtime::Task<std::expected<Queued, RefusedCommand>> enqueue(command::SessionCommand command);

  SessionHandleParts parts_;
};

}  // namespace tavric_host_control::handles
