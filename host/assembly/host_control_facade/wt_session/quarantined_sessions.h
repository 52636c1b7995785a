// The actor's side of a relayed viewer's quarantine: what the claim
// hand-off (`signaling::claim_handoff`) asks of the composition for one
// relayed offer. The transport it prepares carries the claimed control
// channel's installer and, once admitted, the connection's audio writer and
// sound; the admission is the remote access's, for the principal the claim
// named; the attachment runs the session on the same services as a
// data-channel session of the owner, with the remote viewer's grant
// narrowing what the actor decided for it.
//
//   auto admission = actor_quarantined_admission(ingress, options, remote_admit);   // one per offer
//   auto answered = co_await signaling::handle_actor_offer_quarantined(accepted, std::move(offer), admission);
//
// The writer asks the grant once a packet whether the viewer may hear: a
// grant without the audio right, or a host that keeps its remote viewers to
// the console, gets empty samples and opens no audio offer.
//
// The relayed signaling's negotiator composes the two for each offer the
// edge relays, under the principal the viewer's claim names:
//
//   (void)cell->set(std::make_shared<const signaling_expose::Negotiator>(
//       actor_relayed_negotiator(ingress, options, {.loop = ice_loop, .routes = controls})));
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-control/command/command.h"
#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/webrtc_session/webrtc_offers.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/sessions/signaling/claim_handoff.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/viewer_control/control_authority/actor_permissions.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/web/authz/session_handle.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session {

// A claimed principal the actor admitted: the admitted session, its grant in
// the principal registry and what the actor decided for it.
struct RemoteAdmission {
  session_root_adapter::Admitted admitted;
  control::authority::RemoteBinding binding;
  control::authority::PermissionSet permissions;
  // The remote viewer (`remote_viewer` of the principal's proven key), so
  // its next session can replace this one; empty without a key.
  std::string viewer;
};

// The actor's admission of the principal a claim named with the session's
// start-up (none: as the admission decides), or its refusal in its debug
// form ("Bridge(NotLive)", ...).
using RemoteAdmit = std::function<platform::runtime::Task<std::expected<RemoteAdmission, std::string>>(
    authz::SessionHandle principal, std::optional<tavric_host_control::command::SessionStartup> startup)>;

// For one relayed offer: it keeps that session's starter and grant between
// the hand-off's steps. `places_taken` answers whether the host's remote
// places are all taken; while they are, the viewer's own silent sessions
// give way to this one before its claim is admitted (none: nothing does).
std::shared_ptr<signaling::QuarantinedAdmission> actor_quarantined_admission(HostContext ingress,
                                                                             WtSessionOptions options,
                                                                             RemoteAdmit admit,
                                                                             std::function<bool()> places_taken = {});

// The actor's negotiator of relayed offers: each offer is negotiated as an
// ingress task of the roots with the edge's ICE servers (`offers` gives the
// loop, the interfaces and the host's media books; none: the ingress's),
// answered, and held in quarantine until the viewer's claim; the claimed
// principal is admitted through the actor with its grant's rights and its
// session tracked on the edge route of `offers.routes`. Refused at once
// while `offers.running` says access is paused ("remote access to this Mac
// is paused") or the roots are sealed; a negotiation failure keeps its own
// message, and the native policy's codec conflict is marked as such.
signaling_expose::Negotiator actor_relayed_negotiator(HostContext ingress, WtSessionOptions options,
                                                      webrtc_session::WebRtcOfferOptions offers = {});

}  // namespace tavric_host::host_control_facade::wt_session
