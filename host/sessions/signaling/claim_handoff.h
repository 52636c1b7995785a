// The quarantine of a relayed viewer's negotiated session, after its answer
// has left: the session waits for the viewer's proof-of-possession claim on
// the carrier's control channel, and only an accepted claim admits it and
// hands its carrier to a session root. Runs as a cleanup task of the roots
// book, so the book sees it for as long as the session's root runs.
//
//   roots.own_cleanup(claim_handoff(std::move(quarantined), admission));
//
// In order: the connection's close guard is armed (under the roots); the
// transport is prepared (a native part without its track binding fails
// "Actor native video lacks its track binding receipt", logged as WARN
// "Actor native transport preparation failed"); then the first of the
// roots' stop ("Actor listener stopped before claim"), the host's run token
// ("host stopped before claim") and the claim itself, bounded by the
// quarantine's overall deadline ("overall quarantine deadline elapsed before
// claim"), polled in that order: any of those logs WARN "Actor WebRTC claim
// refused" and closes the connection. A claim that passes hands the claimed
// control channel to the transport's control installer, and the principal to
// the admission; a refusal ("Actor admission: ...") closes the carrier, an
// attach that fails has closed it already (both WARN "Actor WebRTC admission
// refused"). Once admitted and attached the guard lets the connection go to
// the root; a root that dies logs WARN "Actor WebRTC root died".
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "host/lanes/stream_supervisor/error.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/sessions/signaling/negotiation.h"
#include "host/web/authz/pop_admission.h"
#include "host/web/authz_state/authz_state.h"
#include "host/web/local_control/routes.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::signaling {

inline constexpr std::string_view kMissingPositionedControl = "missing positioned control";

// How the admitted session starts: with the viewer's one selected workspace
// source, or as the admission decides.
enum class QuarantineStartup { none, selected_source };

// What the hand-off asks of the actor's composition.
class QuarantinedAdmission {
 public:
  virtual ~QuarantinedAdmission() = default;
  // The negotiated session's transport set-up (its session tasks and sound)
  // around `installer`, the installer of the claimed control channel.
  virtual std::expected<session_root_adapter::TransportSetup, std::string> prepare(
      SessionStarter starter, session_root_adapter::TransportSetup::ControlInstaller installer) = 0;
  // Runs once the viewer's claim frame is read, before the claim is
  // admitted, with the thumbprint of the key the frame names (not yet
  // proven); nothing by default.
  virtual platform::runtime::Task<void> before_admit(std::string pop_key_thumbprint);
  // The actor's admission of the claimed principal; a refusal in its debug
  // form.
  virtual platform::runtime::Task<std::expected<session_root_adapter::Admitted, std::string>> admit(
      authz::SessionHandle principal, QuarantineStartup startup) = 0;
  // The root attachment of the admitted session over the carrier.
  virtual session_root_adapter::RootAttachment attachment(session_root_adapter::Admitted admitted,
                                                          std::shared_ptr<carrier_web_dc::WebRtcCarrier> carrier,
                                                          session_root_adapter::TransportSetup setup) = 0;
};

// A negotiated session held in quarantine. `Authz` admits the claim with
// `Reservation` (`admit_claim`): the host's authorisation state
// (`authz_state`), or the capability table of `pop_admission.h`.
template <typename Authz, typename Reservation>
struct QuarantinedSessionOf {
  Negotiated negotiated;
  std::shared_ptr<Authz> authz;
  Reservation reservation;
  // Holds accepted ingress custody: the guard's close is one of its tasks.
  session_root_adapter::RootsHandle roots;
  platform::runtime::CancellationToken run_token;
  // The quarantine's overall deadline (the negotiation's too).
  platform::runtime::Instant deadline;
  // The offer carried "a=tavric-selected-source:1".
  bool selected_source = false;
  // The authorisation state has device access (no selected-source start-up).
  bool device_access = false;
  // The host's local controls the admitted session is tracked on (its edge
  // route); none: controls of their own, whose routes are unmanaged, so the
  // session is not tracked.
  std::shared_ptr<local_control::LocalControl> controls;
};

using QuarantinedSession = QuarantinedSessionOf<authz::AuthzState, authz::QuarantineReservation>;
// A relayed viewer's session under the host's authorisation state.
using RelayedQuarantinedSession = QuarantinedSessionOf<authz_state::AuthzState, authz_state::QuarantineReservation>;

// The starter's native parts carry their track binding; the error text
// otherwise.
std::expected<void, std::string> check_native_parts(const SessionStarter& starter);

// The admitted session's tasks with the native root beside them: `inner`'s
// tasks, then the root for the session's feedback. Without a root, `inner`.
// With `stats` under the congestion controller's activation, the first start
// first binds them as the feedback's native source-work owner; a feedback
// that has one already is a broken invariant ("selected native Work owner
// already bound").
session_root_adapter::TransportSetup::SessionTaskStarter with_native_root(
    session_root_adapter::TransportSetup::SessionTaskStarter inner, NativeRootStart root,
    std::shared_ptr<adaptive::NativeTxStats> stats = nullptr);

// The starter's native send statistics; none without native parts.
std::shared_ptr<adaptive::NativeTxStats> native_stats(const SessionStarter& starter);

// The activation through which the starter's native path comes up when it
// runs under the congestion controller; none otherwise.
std::shared_ptr<native_googcc_root::Activation> googcc_activation(const SessionStarter& starter);

// The session's sound, started only once its native path is up: the first
// of the session's stop (the sound ends as its source closed and `inner` is
// never called) and the activation, polled in that order. A failed
// activation ends it "audio activation failed: " and why; once up, `inner`
// runs unless the stop has come meanwhile.
session_root_adapter::TransportSetup::AudioStarter audio_after_activation(
    session_root_adapter::TransportSetup::AudioStarter inner,
    std::shared_ptr<native_googcc_root::Activation> activation);

// `work` run once `activation` is up; a failed activation ends the task with
// its text ("native activation closed" when no one is left to decide it)
// and `work` never runs. Without an activation, `work` alone.
platform::runtime::Task<stream_supervisor::Result> after_activation(
    std::shared_ptr<native_googcc_root::Activation> activation,
    platform::runtime::Task<stream_supervisor::Result> work);

template <typename Authz, typename Reservation>
platform::runtime::Task<void> claim_handoff(QuarantinedSessionOf<Authz, Reservation> session,
                                            std::shared_ptr<QuarantinedAdmission> admission);

extern template platform::runtime::Task<void> claim_handoff(QuarantinedSession, std::shared_ptr<QuarantinedAdmission>);
extern template platform::runtime::Task<void> claim_handoff(RelayedQuarantinedSession,
                                                            std::shared_ptr<QuarantinedAdmission>);

}  // namespace tavric_host::signaling
