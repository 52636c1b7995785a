#include "host/sessions/session_root_adapter/access_route.h"

#include <memory>
#include <utility>

#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/web/local_control/routes.h"
#include "platform/runtime/select.h"

namespace tavric_host::session_root_adapter {

namespace {

// Holds the route registration for as long as the root awaits it: the route
// going off is checked before the transport's own close.
rt::Task<void> closed_or_route_off(std::optional<local_control::RouteSession> registration,
                                   std::shared_ptr<stream_supervisor::StopSignal> route_stop, rt::Task<void> closed) {
  if (closed) {
    auto route_off = route_stop->wait();
    (void)co_await rt::select_biased(std::move(route_off), std::move(closed));
  } else {
    auto route_off = route_stop->wait();
    co_await std::move(route_off);
  }
  // The registration leaves the table here, or with the task when the root
  // drops it unfinished.
  registration.reset();
}

}  // namespace

RootAttachment on_access_route(RootAttachment attachment, std::optional<tavric_tray_ipc::Route> route,
                               local_control::LocalControl& controls) {
  if (!route) return attachment;
  auto route_stop = stream_supervisor::StopSignal::create();
  std::optional<local_control::RouteSession> registration =
      controls.track_session(*route, [route_stop] { route_stop->trigger(); });
  attachment.closed = closed_or_route_off(std::move(registration), std::move(route_stop), std::move(attachment.closed));
  return attachment;
}

}  // namespace tavric_host::session_root_adapter
