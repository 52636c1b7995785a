// The actor host's "rwt" viewer sessions: a remote viewer the edge signed
// in, its WebTransport session upgraded and its capability reserved by the
// "rwt" handler, waits in quarantine for its proof of possession on the
// session's first bidirectional stream; the claimed principal is admitted
// through the actor under the authorisation state's principal registry, and
// the session is played by the root the actor registered, tracked by the
// owner's edge route, on the same services as a "wt" session, its grant
// narrowing what the actor decided.
//
//   auto rwt = actor_rwt_sessions(ingress, options, controls);
//   auto handler = std::make_shared<web_app::ActorRwtHandler>(deps, installed_authz, rwt);
//
// The quarantine and the root run as owned ingress work of the roots book,
// so the drain waits for them; the request waits until they have finished.
#pragma once

#include <memory>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/wt_session/quarantined_sessions.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/sessions/session_root_adapter/rwt_session.h"
#include "host/web/authz_state/authz_state.h"
#include "host/web/local_control/routes.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "platform/runtime/clock.h"

namespace tavric_host::host_control_facade::wt_session {

// The actor's admission of a principal the authorisation state admitted:
// custody of its registry entry while the actor decides, its monitor
// renewing the lease against the grant, and its grant as the session's
// binding. A refusal in its debug form ("Bridge(NotLive)", ...).
RemoteAdmit registry_remote_admit(tavric_host_control::handles::AdmissionHandle admissions,
                                  role_adapter::RoleAdapter roles, std::shared_ptr<authz_state::AuthzState> state);

// One quarantined "rwt" session over its carrier, as `rwt_session_work`
// drives it: the claim reads the first bidirectional stream's proof-of-
// possession frame by min(8 s after that stream, `deadline`); the admitted
// session's setup hands that stream back to the carrier as its control
// channel when the root activates. Holds `reservation` until it is dropped.
std::shared_ptr<session_root_adapter::RwtSession> rwt_session(HostContext ingress, WtSessionOptions options,
                                                              carrier_web_wt::WebWtCarrier carrier,
                                                              authz_state::QuarantineReservation reservation,
                                                              std::shared_ptr<authz_state::AuthzState> authz,
                                                              platform::runtime::Instant deadline, RemoteAdmit admit);

// The "rwt" handler's ingress over `ingress`. `controls`: the host's local
// controls the admitted sessions are tracked on (their edge route); none:
// controls of their own, whose routes are unmanaged.
std::shared_ptr<web_app::RwtActorIngress> actor_rwt_sessions(
    HostContext ingress, WtSessionOptions options, std::shared_ptr<local_control::LocalControl> controls = nullptr);

}  // namespace tavric_host::host_control_facade::wt_session
