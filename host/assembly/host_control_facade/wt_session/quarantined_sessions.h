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
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/sessions/signaling/claim_handoff.h"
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
};

// The actor's admission of the principal a claim named, or its refusal in
// its debug form ("Bridge(NotLive)", ...).
using RemoteAdmit = std::function<platform::runtime::Task<std::expected<RemoteAdmission, std::string>>(
    authz::SessionHandle principal, signaling::QuarantineStartup startup)>;

// For one relayed offer: it keeps that session's starter and grant between
// the hand-off's steps.
std::shared_ptr<signaling::QuarantinedAdmission> actor_quarantined_admission(ActorIngress ingress,
                                                                             WtSessionOptions options,
                                                                             RemoteAdmit admit);

}  // namespace tavric_host::host_control_facade::wt_session
