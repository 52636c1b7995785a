#include "tray-ipc/status.h"

#include "strict-json/de.h"
#include "strict-json/error.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"
#include "strict-json/value.h"
#include "strict-json/write.h"

namespace tavric_tray_ipc {
namespace {

using strict_json::write::Writer;

void write_route(Writer& w, const RouteStatus& s) {
  w.begin_object().key("enabled").boolean(s.enabled).key("ready").boolean(s.ready).key("url");
  if (s.url) {
    w.string(*s.url);
  } else {
    w.null();
  }
  w.key("can_change").boolean(s.can_change).end_object();
}

void optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_account(Writer& w, const ApprovedAccount& a) {
  w.begin_object()
      .key("email")
      .string(a.email)
      .key("provider")
      .string(a.provider)
      .key("subject")
      .string(a.subject)
      .key("status")
      .string(a.status)
      .end_object();
}

}  // namespace

std::expected<Route, std::string> parse_route(std::string_view json) {
  strict_json::Document doc(json);
  strict_json::de::Reader reader(json);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  if (root->kind() != strict_json::ValueKind::String) {
    return std::unexpected(strict_json::record::type_error(*root, "variant identifier").to_string());
  }
  const std::string_view name = root->as_string();
  if (name == "lan") return Route::lan;
  if (name == "edge") return Route::edge;
  return std::unexpected(strict_json::Error::unknown_variant(name, {"lan", "edge"}).to_string());
}

std::string to_json(Route route) {
  std::string out;
  strict_json::write::append_string(out, to_string(route));
  return out;
}

std::string_view to_string(OrganisationStatus status) {
  switch (status) {
    case OrganisationStatus::standalone: return "standalone";
    case OrganisationStatus::root_configured: return "root_configured";
    case OrganisationStatus::unavailable: break;
  }
  return "unavailable";
}

std::string_view to_string(EnrollmentStatus status) {
  switch (status) {
    case EnrollmentStatus::not_configured: return "not_configured";
    case EnrollmentStatus::not_enrolled: return "not_enrolled";
    case EnrollmentStatus::unavailable: break;
  }
  return "unavailable";
}

EnrollmentStatus enrollment_for(OrganisationStatus status) {
  switch (status) {
    case OrganisationStatus::standalone: return EnrollmentStatus::not_configured;
    case OrganisationStatus::root_configured: return EnrollmentStatus::not_enrolled;
    case OrganisationStatus::unavailable: break;
  }
  return EnrollmentStatus::unavailable;
}

std::string_view to_string(DisplayStatus status) {
  switch (status) {
    case DisplayStatus::virtual_active: return "virtual_active";
    case DisplayStatus::other_active: return "other_active";
    case DisplayStatus::inactive: return "inactive";
    case DisplayStatus::unavailable: return "unavailable";
    case DisplayStatus::unknown: break;
  }
  return "unknown";
}

std::string to_json(const RouteStatus& status) {
  Writer w;
  write_route(w, status);
  return std::move(w).take();
}

std::string to_json(const AccessStatus& s) {
  Writer w;
  w.begin_object().key("name");
  optional_text(w, s.name);
  if (s.passkey_minutes) w.key("passkey_minutes").number(*s.passkey_minutes);
  w.key("lan");
  write_route(w, s.lan);
  w.key("edge");
  write_route(w, s.edge);
  w.key("loopback_url");
  optional_text(w, s.loopback_url);
  w.key("organisation").string(to_string(s.organisation)).key("enrollment").string(to_string(s.enrollment));
  w.end_object();
  return std::move(w).take();
}

std::string to_json(const ApprovedAccount& account) {
  Writer w;
  write_account(w, account);
  return std::move(w).take();
}

std::string to_json(const std::vector<ApprovedAccount>& accounts) {
  Writer w;
  w.begin_array();
  for (const auto& a : accounts) write_account(w, a);
  w.end_array();
  return std::move(w).take();
}

std::string to_json(const RouteChange& change) {
  Writer w;
  w.begin_object();
  if (change.kind == RouteChange::Kind::confirm_required) {
    w.key("status").string("confirm_required").key("sessions").number(change.count);
  } else {
    w.key("status").string("applied").key("disconnected").number(change.count);
  }
  w.end_object();
  return std::move(w).take();
}

std::string to_json(const std::optional<DisplayStatus>& status) {
  if (!status) return "null";
  std::string out;
  strict_json::write::append_string(out, to_string(*status));
  return out;
}

}  // namespace tavric_tray_ipc
