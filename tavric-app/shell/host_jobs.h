// The route and passkey changes the host window's access page makes, as the
// jobs that run them see the host: the program's local controls, or a fake
// in tests.
//
//   set_route_controls(local_routes(controls));      // the program, at start
//   set_route_controls({.set_route = fake_route});   // tests
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/web/local_control/routes.h"
#include "tray-ipc/route.h"
#include "tray-ipc/status.h"

namespace tavric_app::shell {

struct RouteControls {
  std::function<std::expected<tavric_tray_ipc::RouteChange, std::string>(tavric_tray_ipc::Route, bool on,
                                                                         bool confirmed)>
      set_route;
  std::function<std::expected<void, std::string>(std::uint16_t minutes)> set_passkey_minutes;
};
// The changes made on `local`.
RouteControls local_routes(const std::shared_ptr<tavric_host::local_control::LocalControl>& local);
// Unset members refuse ("the host's access routes are not part of this run").
void set_route_controls(RouteControls controls);

namespace testing {
void reset_route_controls();
}  // namespace testing

}  // namespace tavric_app::shell
