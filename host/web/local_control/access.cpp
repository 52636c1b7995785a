#include "host/web/local_control/access.h"

#include "host/web/local_control/approvals.h"
#include "strict-json/write.h"

namespace tavric_host::local_control {
namespace {

void write_optional(strict_json::write::Writer& out, const std::optional<std::string>& v) {
  if (v) {
    out.string(*v);
  } else {
    out.null();
  }
}

void write_route(strict_json::write::Writer& out, const RouteStatus& r) {
  out.begin_object().key("enabled").boolean(r.enabled).key("ready").boolean(r.ready).key("url");
  write_optional(out, r.url);
  out.key("can_change").boolean(r.can_change).end_object();
}

}  // namespace

AccessStatus access(const LocalControl& controls, AccessFacts& facts) {
  const Preferences prefs = controls.preferences();
  const std::uint16_t port = controls.local_port();
  AccessStatus s;
  if (port != 0) s.loopback_url = "https://127.0.0.1:" + std::to_string(port) + "/";
  s.lan.enabled = prefs.lan;
  s.lan.can_change = true;
  // A paused host turns every viewer away: no address to offer on either route.
  if (prefs.lan && port != 0 && facts.remote_access_running()) {
    if (auto ip = facts.primary_lan_ip()) {
      const bool v6 = ip->find(':') != std::string::npos;
      s.lan.url = "https://" + (v6 ? "[" + *ip + "]" : *ip) + ":" + std::to_string(port) + "/";
    }
  }
  s.lan.ready = s.lan.url.has_value();
  s.edge.enabled = controls.edge_enabled(prefs);
  s.edge.can_change = !controls.edge_locked();
  if (s.edge.enabled && controls.is_edge_ready() && controls.is_edge_policy_ready() && facts.remote_access_running()) {
    s.edge.url = facts.remote_access_url();
  }
  s.edge.ready = s.edge.url.has_value();
  s.passkey_minutes = prefs.passkey_minutes;
  s.name = facts.host_name();
  switch (facts.organisation()) {
    case Organisation::unavailable:
      s.organisation = "unavailable";
      s.enrollment = "unavailable";
      break;
    case Organisation::standalone:
      s.organisation = "standalone";
      s.enrollment = "not_configured";
      break;
    case Organisation::root_configured:
      s.organisation = "root_configured";
      s.enrollment = "not_enrolled";
      break;
  }
  return s;
}

std::string access_status_json(const AccessStatus& s) {
  strict_json::write::Writer out;
  out.begin_object().key("name");
  write_optional(out, s.name);
  out.key("passkey_minutes").number(static_cast<std::uint64_t>(s.passkey_minutes)).key("lan");
  write_route(out, s.lan);
  out.key("edge");
  write_route(out, s.edge);
  out.key("loopback_url");
  write_optional(out, s.loopback_url);
  out.key("organisation").string(s.organisation).key("enrollment").string(s.enrollment).end_object();
  return std::string(out.text());
}

std::string approval_status(std::uint64_t expiry, std::uint64_t now) {
  if (now >= expiry) return "Expired";
  const std::uint64_t left = expiry - now;
  if (left >= 315'360'001) return "Always allowed";
  if (left >= 3'600) return "Expires in " + std::to_string(left / 3'600) + "h";
  if (left >= 60) return "Expires in " + std::to_string(left / 60) + " min";
  return "Expires in " + std::to_string(left) + "s";
}

std::expected<Preauthorisation, std::string> preauthorisation(std::string_view email, std::string_view provider,
                                                              std::string_view subject) {
  Preauthorisation p{std::string(trim_white_space(email)), std::string(trim_white_space(provider)),
                     std::string(trim_white_space(subject))};
  if (p.provider.empty() || p.subject.empty())
    return std::unexpected(std::string("Provider and subject are both required."));
  return p;
}

}  // namespace tavric_host::local_control
