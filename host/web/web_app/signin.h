// The four sign-in endpoints of the viewer page: "auth" (password sign-in,
// sets the session cookie), "logout", "session-info" and "wt-ticket". They
// are thin: the LAN authenticator holds every rule and every secret; these
// only read the request and write compact JSON replies.
//
// The password check blocks (PAM may delay a failure by seconds), so "auth"
// runs it on the blocking pool, never on a runtime worker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/web/auth/auth.h"
#include "platform/http/handler.h"

namespace tavric_host::web_app {

// Host facts the replies carry.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The configured host name, else the system host name without ".local".
  virtual std::string device_label() = 0;
  // Whether the page should start in eco mode (a container whose stream 0
  // producer declared a software encoder).
  virtual bool eco_default() = 0;
};
// device_label from the state folder's "host-name" or the system host name;
// eco_default false (no stream producer declares its encoder yet).
std::shared_ptr<HostFacts> system_host_facts();

struct SignIn {
  // The serving composition's authenticator (serve_actor builds one when none is given).
  std::function<auth::Auth&()> auth;
  std::shared_ptr<HostFacts> facts = system_host_facts();
  // Whether the host's remote access is on; while it is off a sign-in and a
  // ticket are refused (503, "paused"). None: always on.
  std::function<bool()> access_on;
};

// The client address the login counts failures against: IPv4-mapped
// addresses as IPv4, no peer as 127.0.0.1.
platform::http::SocketAddress login_client_address(const platform::http::Request& req);
// The verbatim remainder of the first query piece starting "resume=".
std::optional<std::string> resume_from_query(std::string_view query);

platform::http::HandlerPtr auth_handler(SignIn s);
platform::http::HandlerPtr logout_handler(SignIn s);
platform::http::HandlerPtr session_info_handler(SignIn s);
platform::http::HandlerPtr wt_ticket_handler(SignIn s);

}  // namespace tavric_host::web_app
