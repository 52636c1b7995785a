// A relayed viewer's session once its claim admitted it: started under a
// fresh shutdown handle, supervised for as long as its principal stays
// authorised (a renewal every 10 s, one at a time, and a timer on what is
// left of its lease or grant), then ended within a bounded teardown.
//
//   AdmittedGuard guard(authz, peer, handle);             // the claim passed
//   auto ran = co_await run_admitted_session(
//       {.run_token = run, .authz = authz, .handle = handle, .streams = streams, .stranded = stranded},
//       [&](session_shutdown::SessionShutdown s) { return start(s); });
//   co_await AdmittedGuard::close_awaited(std::move(guard));
//   // ran.end: why supervision stopped; ran.custody: what became of the task
//
// The ending removes the principal, signals the session and waits at most
// 20 s for its task; a task that does not finish by then has its owned
// streams released here and is kept in custody, still running, never
// aborted. The start step is the caller's: it gives the session task's
// handle, or none when it started nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/policy/session_shutdown/session_shutdown.h"
#include "host/web/authz/principal_authority.h"
#include "host/web/authz/session_handle.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {

// Between two renewals of an admitted principal's lease.
inline constexpr std::chrono::seconds kRenewalInterval{10};
// How long a signalled session task is waited for before custody.
inline constexpr std::chrono::seconds kAdmittedTeardownBound{20};

// Why supervision stopped.
enum class SessionEnd : std::uint8_t { HostStopped, Ended, LeaseInvalid, LifetimeElapsed };
// "host stopped", "session ended", "lease no longer valid",
// "session lifetime elapsed (lease lapse or grant expiry)".
std::string_view display(SessionEnd end) noexcept;

// What became of the session task.
struct SessionCustody {
  enum class Kind : std::uint8_t { NotStarted, Consumed, Joined, Faulted, Stranded };
  Kind kind = Kind::NotStarted;
  // Faulted: the runtime's text of the failure.
  std::string failure;

  // The variant's name; "Faulted(<text>)".
  std::string debug() const;
  friend bool operator==(const SessionCustody&, const SessionCustody&) = default;
};

// The admitted session's peer connection as the quarantine closes it.
class AdmittedPeer {
 public:
  virtual ~AdmittedPeer() = default;
  // Closes the connection and completes when it has; an error says why the
  // close failed.
  virtual platform::runtime::Task<std::expected<void, std::string>> close() = 0;
};

// Removes the admitted principal and closes the peer connection whichever
// way the session's task ends, dropped while suspended included: its drop
// removes the principal (harmless when already removed) and, while still
// armed, closes the connection on a detached task.
class AdmittedGuard {
 public:
  AdmittedGuard(std::shared_ptr<authz::PrincipalAuthority> authz, std::shared_ptr<AdmittedPeer> peer,
                authz::SessionHandle handle)
      : authz_(std::move(authz)),
        peer_(std::move(peer)),
        handle_(handle),
        runtime_(platform::runtime::Handle::current()) {}
  AdmittedGuard(AdmittedGuard&& other) noexcept
      : authz_(std::move(other.authz_)),
        peer_(std::move(other.peer_)),
        handle_(other.handle_),
        runtime_(other.runtime_),
        armed_(std::exchange(other.armed_, false)) {}
  AdmittedGuard& operator=(AdmittedGuard&&) = delete;
  AdmittedGuard(const AdmittedGuard&) = delete;
  ~AdmittedGuard();

  bool armed() const noexcept { return armed_; }
  const authz::SessionHandle& handle() const noexcept { return handle_; }

  // Awaits the connection's close (no bound of its own: the connection's
  // close is bounded by its own grace) and disarms the guard when it
  // succeeded; a failure is logged and the guard's drop closes again.
  static platform::runtime::Task<void> close_awaited(AdmittedGuard guard);

 private:
  platform::runtime::Task<void> close_then_disarm();

  std::shared_ptr<authz::PrincipalAuthority> authz_;
  std::shared_ptr<AdmittedPeer> peer_;
  authz::SessionHandle handle_;
  // Where the emergency close runs, even when the guard is dropped off it.
  platform::runtime::Handle runtime_;
  bool armed_ = true;
};

// What supervision and the ending need besides the start step.
struct AdmittedSession {
  // Cancelled when the host stops serving.
  platform::runtime::CancellationToken run_token;
  std::shared_ptr<authz::PrincipalAuthority> authz;
  authz::SessionHandle handle;
  // The session's owned streams, released here when its task is stranded.
  std::shared_ptr<session_shutdown::OwnedStreams> streams;
  session_shutdown::StrandedSessions stranded;
};

// Starts the session task with its shutdown handle; none: nothing started.
using AdmittedStart =
    std::function<std::optional<platform::runtime::JoinHandle<void>>(session_shutdown::SessionShutdown)>;
// One renewal of the principal's lease.
using RenewStep = std::function<platform::runtime::Task<authz::RenewOutcome>()>;
// What is left of the principal's lease or grant; none once it is not live.
using ExpiryQuery = std::function<std::optional<std::chrono::milliseconds>()>;

struct Supervised {
  SessionEnd end = SessionEnd::Ended;
  // Ended: the task's own outcome.
  std::optional<platform::runtime::JoinResult<void>> result;
};

// Supervises a started session until the host stops, its task ends, its
// lease is refused (or `revoked` is notified: the owner revoked its grant,
// "lease no longer valid" at once) or its lifetime runs out.
platform::runtime::Task<Supervised> supervise_admitted_session(
    platform::runtime::CancellationToken run_token, platform::runtime::JoinHandle<void>& task, RenewStep renew,
    ExpiryQuery expiry, std::shared_ptr<platform::runtime::Notify> revoked = nullptr);

// Removes the principal, signals the session and settles its task's custody.
platform::runtime::Task<SessionCustody> end_admitted_session(AdmittedSession& session,
                                                             const session_shutdown::SessionShutdown& shutdown,
                                                             platform::runtime::JoinHandle<void>& task,
                                                             Supervised supervised);

platform::runtime::Task<std::pair<SessionEnd, SessionCustody>> supervise_and_end_admitted_session(
    AdmittedSession& session, const session_shutdown::SessionShutdown& shutdown,
    platform::runtime::JoinHandle<void> task, RenewStep renew, ExpiryQuery expiry,
    std::shared_ptr<platform::runtime::Notify> revoked = nullptr);

struct AdmittedRun {
  // None when nothing was started.
  std::optional<SessionEnd> end;
  SessionCustody custody;
};

// Launches the session with `start` under a new shutdown handle, then
// supervises and ends it. Renewals go to the authorisation's `renew`, the
// remaining time is the registry's `time_until_expiry`.
platform::runtime::Task<AdmittedRun> run_admitted_session(AdmittedSession session, AdmittedStart start);

}  // namespace tavric_host::signaling
