// The route and passkey changes the host window's access page makes, as the
// jobs that run them see the host: the program's local controls, or a fake
// in tests.
//
//   set_route_controls(local_routes(controls));      // the program, at start
//   set_route_controls({.set_route = fake_route});   // tests
//   set_identity_controls({.revoke = fake_revoke});  // tests
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <string_view>
#include <vector>

#include "platform/runtime/task.h"

#include "host/web/local_control/routes.h"
#include "tray-ipc/route.h"
#include "tray-ipc/status.h"

namespace tavric_host::wt_cert {
class CertPublication;
}  // namespace tavric_host::wt_cert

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

// The approved accounts the access page manages, as the jobs see them: the
// state folder's always-allow list and, for a revocation, the live
// authorisation state when remote access runs (none: the offline path).
struct IdentityControls {
  std::function<std::vector<tavric_tray_ipc::ApprovedAccount>()> approved_accounts;
  std::function<std::expected<void, std::string>(std::string_view email, std::string_view provider,
                                                 std::string_view subject)>
      preauthorize;
  std::function<::platform::runtime::Task<std::expected<void, std::string>>(std::string provider, std::string subject)>
      revoke;
};
// Unset members are the host state folder's list with no live state.
void set_identity_controls(IdentityControls controls);

// Where the viewer web server publishes its certificate; none: "get_cert_fp"
// answers null.
void set_cert_publication(std::shared_ptr<const tavric_host::wt_cert::CertPublication> published);

// The support report the Diagnostics dialog copies and sends; the program
// brings them (unset: "… is not part of this build"). Each answers the
// page's sentence on failure.
struct SupportCommands {
  std::function<std::expected<std::string, std::string>(const std::optional<std::string>& reply_email)> send_logs;
  std::function<std::expected<std::string, std::string>()> diagnostics;
};
void set_support_commands(SupportCommands commands);

namespace testing {
void reset_route_controls();
// Forgets the identity controls and the certificate publication.
void reset_host_jobs();
}  // namespace testing

}  // namespace tavric_app::shell
