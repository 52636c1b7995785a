// Small helpers every viewer endpoint shares: the JSON reply, the session
// cookie of a request, the access route a request came in on, and JSON
// string escaping for the compact replies.
//
//   web_app::json(res, 401, R"({"error":"auth"})", std::nullopt);
//   std::string token = web_app::cookie(req);              // "" when absent
//   if (!web_app::viewer_route(req)) { /* loopback */ }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "tray-ipc/route.h"

namespace tavric_host::web_app {

inline constexpr std::string_view kSessionCookie = "tavric_session";

// Status, "cache-control: no-store", an appended set-cookie when given, the
// body, and "application/json; charset=utf-8" unless a type is already set.
// A header value the stack refuses is skipped.
void json(platform::http::Response& res, unsigned status, std::string body, std::optional<std::string_view> set_cookie);

// The value of the first "tavric_session" pair over every "cookie" header,
// trimmed; empty text when there is none.
std::string cookie(const platform::http::Request& req);

// No route for a loopback peer, "lan" for any other (and for no peer at all).
std::optional<tavric_tray_ipc::Route> viewer_route(const platform::http::Request& req);

// Whether the request's peer is loopback (127/8, ::1, IPv4-mapped 127/8).
bool peer_is_loopback(const platform::http::Request& req);

// `text` as a JSON string, quotes included. A byte that starts no UTF-8
// character becomes U+FFFD, so the reply is always UTF-8; DEL is kept as is.
std::string json_string(std::string_view text);

}  // namespace tavric_host::web_app
