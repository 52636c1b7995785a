// The route and passkey changes the host window's access page makes, as the
// jobs that run them see the host: the process's access routes, or a fake
// in tests.
//
//   set_route_controls({.set_route = fake_route});   // tests
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "tray-ipc/route.h"
#include "tray-ipc/status.h"

namespace tavric_app::shell {

struct RouteControls {
  std::function<std::expected<tavric_tray_ipc::RouteChange, std::string>(tavric_tray_ipc::Route, bool on,
                                                                         bool confirmed)>
      set_route;
  std::function<std::expected<void, std::string>(std::uint16_t minutes)> set_passkey_minutes;
};
// Unset members keep the process's own routes.
void set_route_controls(RouteControls controls);

namespace testing {
void reset_route_controls();
}  // namespace testing

}  // namespace tavric_app::shell
