// The handles that end things: a session root reporting its session's end,
// the authorisation monitor revoking a session, and the serving loop asking
// the host to shut down. Each puts one fact into a shared cell and wakes the
// actor; none waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host-control/handles/fences.h"
#include "host-control/handles/terminal_cell.h"
#include "host-control/handles/wake.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host_control::handles {

struct EndResult {
  OfferOutcome outcome = OfferOutcome::Stored;
  std::optional<model::session::SessionEndCause> handed_back;  // dropped or closed
};

class SessionLifecycleHandle {
 public:
  SessionLifecycleHandle(std::shared_ptr<SessionIngressFence> fence, std::shared_ptr<TerminalCell> cell)
      : fence_(std::move(fence)), cell_(std::move(cell)) {}

  // Revokes the fence first (no command gets in behind the end), then
  // offers the cause; the two locks are never held together.
  EndResult end(model::session::SessionEndCause cause) &&;

 private:
  std::shared_ptr<SessionIngressFence> fence_;
  std::shared_ptr<TerminalCell> cell_;
};

enum class RevocationOutcome : std::uint8_t { FirstCause = 0, HeldBehindEarlier = 1, NotDelivered = 2 };

class SessionRevocationHandle {
 public:
  SessionRevocationHandle(std::shared_ptr<SessionIngressFence> fence, std::shared_ptr<TerminalCell> cell,
                          ids::AuthorizationIncarnation incarnation, ids::AuthorizationRevision revision)
      : fence_(std::move(fence)), cell_(std::move(cell)), incarnation_(incarnation), revision_(revision) {}

  // A handle of another authorisation than the fence's is stale: nothing changes.
  RevocationOutcome revoke_authorization(ids::AuthorizationRevision next_revision,
                                         model::session::AuthorizationEndReason reason) const;

  const std::shared_ptr<SessionIngressFence>& fence() const noexcept { return fence_; }

 private:
  std::shared_ptr<SessionIngressFence> fence_;
  std::shared_ptr<TerminalCell> cell_;
  ids::AuthorizationIncarnation incarnation_;
  ids::AuthorizationRevision revision_;
};

class LocalLifecycleHandle {
 public:
  LocalLifecycleHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<RuntimeWake> wake)
      : shutdown_(std::move(shutdown)), wake_(std::move(wake)) {}

  // Only the first request wakes the actor.
  void request_shutdown() const {
    bool expected = false;
    if (shutdown_->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) wake_->signal();
  }

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::shared_ptr<RuntimeWake> wake_;
};

}  // namespace tavric_host_control::handles
