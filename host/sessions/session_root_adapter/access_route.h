// Ties a session's attachment to the access route its viewer came in by (the
// local network or the edge): switching that route off ends the session the
// same way its transport closing would.
//
//   auto attachment = on_access_route(actor_with_transport(...), Route::edge);
//   co_await roots.attach(session, std::move(attachment));
//
// The session is tracked by the route-session table from here until the
// attachment's `closed` is dropped. While the routes are not managed nothing
// is tracked and the route never ends the session; a route that is off right
// now ends it at once (its `closed` is already resolved).
#pragma once

#include <optional>

#include "host/sessions/session_root_adapter/root_attachment.h"
#include "tray-ipc/route.h"

namespace tavric_host::local_control {
class LocalControl;
}  // namespace tavric_host::local_control

namespace tavric_host::session_root_adapter {

// Without a route the attachment comes back unchanged.
RootAttachment on_access_route(RootAttachment attachment, std::optional<tavric_tray_ipc::Route> route,
                               local_control::LocalControl& controls);

}  // namespace tavric_host::session_root_adapter
