// The viewer sessions of the composed host until the actor admits them: each
// "wt" session accepted through the actor's ingress (so the drain waits for
// it) is played by the host with the scripted desktop picture, and ends when
// the viewer leaves or the session roots stop.
#pragma once

#include <memory>

#include "host/host_control_facade/actor_host.h"
#include "host/web_app/testing/scripted_host_session.h"
#include "host/web_app/wt_endpoint.h"

namespace tavric_app {

std::shared_ptr<tavric_host::web_app::WtActorIngress> scripted_desktop(
    tavric_host::host_control_facade::ActorIngress ingress, tavric_host::web_app::scripted_host::PictureScript script);

}  // namespace tavric_app
