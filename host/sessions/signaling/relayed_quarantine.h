// A relayed viewer's negotiated session in the reference host, from its
// answer to its end: one task per session owns it once the intake has sent
// the answer.
//
//   (void)rt::spawn(drive_quarantine(RelayedQuarantine<...>{
//       .reservation = std::move(reservation), .starter = start, .run_token = run, .deadline = deadline,
//       .authz = authz, .carrier = carrier, .peer = peer, .streams = streams, .stranded = stranded}));
//
// 1. The claim: the first of the host's stop ("host stopped before claim")
//    and the viewer's proof-of-possession claim on the control channel,
//    bounded by the overall deadline ("overall quarantine deadline elapsed
//    before claim"). A refusal logs WARN "webrtc quarantine: claim failed —
//    tearing down", closes the connection on a detached task and drops the
//    reservation, which frees the slot; nothing is removed from the
//    principal registry, since nothing was admitted.
// 2. The start, under the registry's lock so that a removal or a stop of the
//    principal comes wholly before the check or wholly after the start:
//    nothing when the registry stops or the principal is no longer live;
//    else the carrier is marked claimed, the claim's channel installed as
//    its control channel, INFO "webrtc quarantine: admitted — session
//    started" and the caller's starter runs with route 2.
// 3. Supervision and the ending (`run_admitted_session`), then the awaited
//    close of the connection and one line on how the session ended.
//
// The starter runs under the registry's lock: it must only spawn, never
// call back into the registry.
//
// A viewer that opened "rwt" straight to the host is held the same way
// (`kind` `QuarantineKind::rwt`): its lines say "/rwt quarantine: …" in
// place of "webrtc quarantine: …".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/sessions/signaling/admitted_session.h"
#include "host/sessions/signaling/pop_claim.h"
#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {

inline constexpr std::string_view kHostStoppedBeforeClaim = "host stopped before claim";
inline constexpr std::string_view kDeadlineBeforeClaim = "overall quarantine deadline elapsed before claim";
// The route byte of a session admitted from quarantine.
inline constexpr std::uint8_t kQuarantinedRoute = 2;

// How the held viewer came: a relayed WebRTC offer or a direct "rwt" session.
enum class QuarantineKind : std::uint8_t { webrtc, rwt };

// Starts the admitted session's media over its carrier: the principal, the
// session's shutdown handle and the route byte; the media session task's
// handle.
template <typename Carrier>
using QuarantinedStarter = std::function<platform::runtime::JoinHandle<void>(
    const std::shared_ptr<Carrier>&, authz::SessionHandle, session_shutdown::SessionShutdown, std::uint8_t)>;

// Everything the driver owns. `Authz` is the authorisation state (a
// principal authority that `admit_claim` takes with `Reservation`);
// `Carrier` hands out its control channel once (`accept_control`), takes the
// claimed flag (`set_claimed`) and the claimed channel back
// (`install_positioned_control`).
template <typename Authz, typename Reservation, typename Carrier>
struct RelayedQuarantine {
  // Held for the whole task and dropped last, after the final log line.
  Reservation reservation;
  QuarantinedStarter<Carrier> starter;
  platform::runtime::CancellationToken run_token;
  // 30 s after the offer arrived: negotiation and claim.
  platform::runtime::Instant deadline;
  std::shared_ptr<Authz> authz;
  std::shared_ptr<Carrier> carrier;
  std::shared_ptr<AdmittedPeer> peer;
  std::shared_ptr<session_shutdown::OwnedStreams> streams;
  session_shutdown::StrandedSessions stranded;
  QuarantineKind kind = QuarantineKind::webrtc;
};

namespace detail {

inline constexpr std::string_view kQuarantineTarget = "tavric_host::signaling";

inline platform::runtime::Task<void> close_peer_detached(std::shared_ptr<AdmittedPeer> peer) {
  auto closing = peer->close();
  (void)co_await std::move(closing);
}

void log_quarantine_end(const AdmittedRun& ran, QuarantineKind kind);
void log_claim_failed(const ClaimError& error, QuarantineKind kind);
void log_admitted(const authz::SessionHandle& handle, QuarantineKind kind);

}  // namespace detail

template <typename Authz, typename Reservation, typename Carrier>
platform::runtime::Task<void> drive_quarantine(RelayedQuarantine<Authz, Reservation, Carrier> q) {
  namespace rt = platform::runtime;
  using Claimed = LaneClaim<typename Carrier::ControlWriter, typename Carrier::ControlReader>;
  std::expected<Claimed, ClaimError> claimed = std::unexpected(ClaimError{});
  {
    // Dropped unfinished, with all it holds, when the host's stop wins.
    auto claiming = rt::timeout_at(q.deadline, open_read_claim(q.deadline, *q.authz, q.reservation, *q.carrier));
    auto woke = co_await rt::select_biased(q.run_token.cancelled(), claiming);
    if (woke.index() == 0) {
      claimed = std::unexpected(ClaimError{std::string(kHostStoppedBeforeClaim)});
    } else if (auto& read = std::get<1>(woke); !read) {
      claimed = std::unexpected(ClaimError{std::string(kDeadlineBeforeClaim)});
    } else {
      claimed = std::move(*read);
    }
  }
  if (!claimed) {
    detail::log_claim_failed(claimed.error(), q.kind);
    if (q.peer) (void)rt::spawn(detail::close_peer_detached(q.peer));  // detached
    co_return;
  }
  const authz::SessionHandle handle = claimed->session;
  AdmittedGuard guard(q.authz, q.peer, handle);
  AdmittedStart start = [&q, &claimed,
                         handle](session_shutdown::SessionShutdown shutdown) -> std::optional<rt::JoinHandle<void>> {
    return q.authz->registry().start_if_live(handle, [&] {
      q.carrier->set_claimed();
      q.carrier->install_positioned_control(std::move(claimed->writer), std::move(claimed->reader));
      detail::log_admitted(handle, q.kind);
      return q.starter(q.carrier, handle, std::move(shutdown), kQuarantinedRoute);
    });
  };
  auto running = run_admitted_session(
      {.run_token = q.run_token, .authz = q.authz, .handle = handle, .streams = q.streams, .stranded = q.stranded},
      std::move(start));
  const AdmittedRun ran = co_await std::move(running);
  auto closing = AdmittedGuard::close_awaited(std::move(guard));
  co_await std::move(closing);
  detail::log_quarantine_end(ran, q.kind);
}

}  // namespace tavric_host::signaling
