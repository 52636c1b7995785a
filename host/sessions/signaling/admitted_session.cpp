/*
 * Takes one admitted session from its launch to a settled custody. `run_admitted_session` launches
 * the task and binds renewal, expiry and revocation to the principal's handle, then passes them on
 * to supervision. The supervising loop only decides why the session is over;
 * `end_admitted_session` then removes the principal, signals shutdown and accounts for the task.
 * Both steps borrow the same join handle, so a task that has not ended stays available for the
 * bounded wait. `AdmittedGuard` stands apart from this path and covers the peer connection and the
 * principal when the caller's scope goes away.
 */
#include "host/sessions/signaling/admitted_session.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace ss = session_shutdown;

constexpr std::string_view kAdmittedTarget = "tavric_host::signaling";

// Holds its own reference to the peer, so a detached close keeps the connection object alive after
// the guard is gone. The result is dropped because nobody awaits it.
rt::Task<void> close_admitted_peer(std::shared_ptr<AdmittedPeer> peer) {
  auto closing = peer->close();
  (void)co_await std::move(closing);
}

// A renewal on its own task, so that it survives the loop's turns; dropped
// unfinished (aborted) when supervision ends.
rt::Task<authz::RenewOutcome> run_renewal(RenewStep renew) {
  // `renew` is taken by value and lives in this frame, so whatever it captured outlasts the
  // renewal being awaited.
  auto renewing = renew();
  co_return co_await std::move(renewing);
}

// An unavailable store is no verdict on the grant: the session goes on and later ticks retry,
// until the expiry query finds nothing left.
bool renewal_refuses(const authz::RenewOutcome& outcome) {
  using Kind = authz::RenewOutcome::Kind;
  return outcome.kind != Kind::Renewed && outcome.kind != Kind::StoreUnavailable;
}

// Two ids A and B give "[A, B]"; an empty list gives "[]".
std::string swept_ids_text(const std::vector<stream_mgr::StreamId>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += ids[i].display();
  }
  return text + "]";
}

SessionCustody faulted_custody(const rt::JoinError& error) {
  return {.kind = SessionCustody::Kind::Faulted, .failure = error.text()};
}

}  // namespace

std::string_view display(SessionEnd end) noexcept {
  switch (end) {
    case SessionEnd::HostStopped: return "host stopped";
    case SessionEnd::Ended: return "session ended";
    case SessionEnd::LeaseInvalid: return "lease no longer valid";
    case SessionEnd::LifetimeElapsed: return "session lifetime elapsed (lease lapse or grant expiry)";
  }
  return "session ended";
}

std::string SessionCustody::debug() const {
  switch (kind) {
    case Kind::NotStarted: return "NotStarted";
    case Kind::Consumed: return "Consumed";
    case Kind::Joined: return "Joined";
    case Kind::Faulted: return "Faulted(" + failure + ")";
    case Kind::Stranded: return "Stranded";
  }
  return "NotStarted";
}

// A destructor cannot await, so the close is spawned. A moved-from guard does nothing here: its
// pointers are null and its `armed_` is false.
AdmittedGuard::~AdmittedGuard() {
  if (authz_) (void)authz_->registry().remove(handle_);
  if (armed_ && peer_) (void)runtime_.spawn(close_admitted_peer(std::move(peer_)));  // detached
}

// Needs a non-null `peer_`, which `close_awaited` checks first. The guard stays armed during the
// await, so being dropped midway still triggers the emergency close.
rt::Task<void> AdmittedGuard::close_then_disarm() {
  auto closing = peer_->close();
  auto closed = co_await std::move(closing);
  if (closed) {
    armed_ = false;
  } else {
    TAVRIC_WARN(kAdmittedTarget, "the awaited close failed — leaving the emergency close armed",
                {"error", closed.error()});
  }
}

// Owning the guard by value ties its destructor to this call: the principal is removed even when
// there is no peer to close.
rt::Task<void> AdmittedGuard::close_awaited(AdmittedGuard guard) {
  if (guard.peer_) {
    auto closing = guard.close_then_disarm();
    co_await std::move(closing);
  }
}

rt::Task<Supervised> supervise_admitted_session(rt::CancellationToken run_token, rt::JoinHandle<void>& task,
                                                RenewStep renew, ExpiryQuery expiry,
                                                std::shared_ptr<rt::Notify> revoked) {
  if (!revoked) revoked = std::make_shared<rt::Notify>();  // never notified
  rt::Interval tick = rt::interval(kRenewalInterval);
  // One tick is used up before the loop, so it does not start a renewal.
  co_await tick.tick();
  // At most one renewal in flight; aborted if supervision ends first.
  rt::AbortOnDrop<authz::RenewOutcome> renewing;
  for (;;) {
    // Asked afresh on each turn, so a renewal that extended the lease also lengthens the next
    // sleep.
    const std::optional<std::chrono::milliseconds> left = expiry();
    if (!left) co_return Supervised{.end = SessionEnd::LifetimeElapsed};
    const bool in_flight = static_cast<bool>(renewing.handle());
    // The order is the priority when several are ready at once: if the host stops as the task
    // ends, the answer is HostStopped. The tick and the renewal exclude each other, which keeps a
    // second renewal from replacing, and so aborting, the first.
    auto woke = co_await rt::select_biased(run_token.cancelled(), task, revoked->notified(), rt::sleep(*left),
                                           rt::when(!in_flight, tick.tick()), rt::when(in_flight, renewing.handle()));
    switch (woke.index()) {
      case 0: co_return Supervised{.end = SessionEnd::HostStopped};
      case 1: co_return Supervised{.end = SessionEnd::Ended, .result = std::move(std::get<1>(woke))};
      case 2: co_return Supervised{.end = SessionEnd::LeaseInvalid};
      // The timer alone ends nothing; the next turn's expiry query decides.
      case 3: break;
      case 4: renewing = rt::AbortOnDrop<authz::RenewOutcome>(rt::spawn(run_renewal(renew))); break;
      case 5: {
        rt::JoinResult<authz::RenewOutcome>& renewed = std::get<5>(woke);
        // A renewal task that failed says nothing of the grant: the next tick tries again.
        if (renewed && renewal_refuses(*renewed)) co_return Supervised{.end = SessionEnd::LeaseInvalid};
        break;
      }
      default: break;
    }
  }
}

rt::Task<SessionCustody> end_admitted_session(AdmittedSession& session, const ss::SessionShutdown& shutdown,
                                              rt::JoinHandle<void>& task, Supervised supervised) {
  (void)session.authz->registry().remove(session.handle);
  // Comes before any wait, since the task is given its bound to react to this signal.
  shutdown.signal();
  // Supervision has already taken the task's result here, so it is read from `supervised` rather
  // than awaited again.
  if (supervised.end == SessionEnd::Ended) {
    if (!supervised.result || *supervised.result) co_return SessionCustody{.kind = SessionCustody::Kind::Consumed};
    co_return faulted_custody(supervised.result->error());
  }
  if (!task) co_return SessionCustody{.kind = SessionCustody::Kind::Consumed};
  // The handle is lent to the timeout, not moved, so it is still here to be retained when the
  // bound passes.
  auto waited = co_await rt::timeout(kAdmittedTeardownBound, task);
  if (waited) {
    if (*waited) co_return SessionCustody{.kind = SessionCustody::Kind::Joined};
    co_return faulted_custody(waited->error());
  }
  const std::vector<stream_mgr::StreamId> swept = shutdown.release(false);
  const std::uint64_t owner = shutdown.owner().load();
  const std::string swept_text = swept_ids_text(swept);
  constexpr std::string_view kStrandedLine =
      "an admitted session did not end within its teardown bound — released its owned streams here and retained "
      "the task in custody";
  // The owner field is left out when there is none. The "20s" text is a literal and must be
  // changed along with `kAdmittedTeardownBound`.
  if (owner == ss::kNoOwner) {
    TAVRIC_ERROR(kAdmittedTarget, kStrandedLine, {"swept", swept_text}, {"bound", "20s"});
  } else {
    TAVRIC_ERROR(kAdmittedTarget, kStrandedLine, {"swept", swept_text}, {"owner", owner}, {"bound", "20s"});
  }
  session.stranded.retain(std::move(task));
  co_return SessionCustody{.kind = SessionCustody::Kind::Stranded};
}

rt::Task<std::pair<SessionEnd, SessionCustody>> supervise_and_end_admitted_session(
    AdmittedSession& session, const ss::SessionShutdown& shutdown, rt::JoinHandle<void> task, RenewStep renew,
    ExpiryQuery expiry, std::shared_ptr<rt::Notify> revoked) {
  auto supervising =
      supervise_admitted_session(session.run_token, task, std::move(renew), std::move(expiry), std::move(revoked));
  Supervised supervised = co_await std::move(supervising);
  // Read before `supervised` is moved into the ending.
  const SessionEnd end = supervised.end;
  auto ending = end_admitted_session(session, shutdown, task, std::move(supervised));
  SessionCustody custody = co_await std::move(ending);
  // A handle still held here is let go: the task runs on, detached.
  task.detach();
  co_return std::pair{end, std::move(custody)};
}

rt::Task<AdmittedRun> run_admitted_session(AdmittedSession session, AdmittedStart start) {
  auto [shutdown, started] = ss::launch(session.streams, start);
  // Returns with `end` empty and without removing the principal; that is left to the caller's
  // guard.
  if (!started) co_return AdmittedRun{.custody = {.kind = SessionCustody::Kind::NotStarted}};
  RenewStep renew = [authz = session.authz, handle = session.handle] { return authz->renew(handle); };
  ExpiryQuery expiry = [authz = session.authz, handle = session.handle] {
    return authz->registry().time_until_expiry(handle);
  };
  // The owner's revocation ends the session at once, not at the next renewal.
  auto revoked = std::make_shared<rt::Notify>();
  (void)session.authz->registry().on_revoked(session.handle, [revoked] { revoked->notify_one(); });
  auto running = supervise_and_end_admitted_session(session, shutdown, std::move(*started), std::move(renew),
                                                    std::move(expiry), std::move(revoked));
  auto [end, custody] = co_await std::move(running);
  co_return AdmittedRun{.end = end, .custody = std::move(custody)};
}

}  // namespace tavric_host::signaling
