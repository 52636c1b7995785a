// The web gates' view of the local controls: what `web_app`'s LAN and edge
// gates ask on every request, answered from one `LocalControl`.
//
//   serve_options.access_routes = local_control::web_access_routes(controls);   // the gates the host serves behind
#pragma once

#include <memory>

#include "host/web/local_control/routes.h"
#include "host/web/web_app/access_routes.h"

namespace tavric_host::local_control {

// `controls` must outlive every request the gates see.
std::shared_ptr<web_app::AccessRoutes> web_access_routes(const LocalControl& controls);

}  // namespace tavric_host::local_control
