#include "host/web/web_app/reply.h"

#include "strict-json/write.h"

namespace tavric_host::web_app {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void json(platform::http::Response& res, unsigned status, std::string body,
          std::optional<std::string_view> set_cookie) {
  res.set_status(status);
  (void)res.set_header("cache-control", "no-store");
  if (set_cookie) (void)res.append_header("set-cookie", *set_cookie);
  res.set_body(std::move(body), "application/json; charset=utf-8");
}

std::string cookie(const platform::http::Request& req) {
  for (std::string_view value : req.header_values("cookie")) {
    if (!platform::http::is_visible_ascii(value)) continue;
    while (!value.empty()) {
      const auto semi = value.find(';');
      std::string_view pair = value.substr(0, semi);
      value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(pair.substr(0, eq)) == kSessionCookie) return std::string(trim(pair.substr(eq + 1)));
    }
  }
  return {};
}

bool peer_is_loopback(const platform::http::Request& req) {
  return req.peer_addr().has_value() && req.peer_addr()->is_loopback();
}

std::optional<tavric_tray_ipc::Route> viewer_route(const platform::http::Request& req) {
  if (peer_is_loopback(req)) return std::nullopt;
  return tavric_tray_ipc::Route::lan;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  // DEL stays as itself, as these replies have always written it.
  strict_json::write::append_string(out, text, {.escape_delete = false});
  return out;
}

}  // namespace tavric_host::web_app
