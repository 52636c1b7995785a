// The small records the settings pages, the tray and the support report
// exchange with the host engine, with the JSON forms the pages read: compact
// objects, members in the order declared here, absent optional texts as null.
//
//   std::string body = to_json(RouteChange::confirm(3));   // {"status":"confirm_required","sessions":3}
//   auto route = parse_route(R"("lan")");                   // Route::lan
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray-ipc/route.h"

namespace tavric_tray_ipc {

// A route named by a page: exactly "lan" or "edge" (as a JSON string).
std::expected<Route, std::string> parse_route(std::string_view json);
std::string to_json(Route route);

struct RouteStatus {
  bool enabled = false;
  bool ready = false;
  std::optional<std::string> url;
  bool can_change = false;
  bool operator==(const RouteStatus&) const = default;
};

enum class OrganisationStatus : std::uint8_t { unavailable, standalone, root_configured };
enum class EnrollmentStatus : std::uint8_t { unavailable, not_configured, not_enrolled };
std::string_view to_string(OrganisationStatus status);
std::string_view to_string(EnrollmentStatus status);
// The enrollment state that goes with an organisation state.
EnrollmentStatus enrollment_for(OrganisationStatus status);

struct AccessStatus {
  std::optional<std::string> name;
  std::optional<std::uint16_t> passkey_minutes;  // the key is left out when unset
  RouteStatus lan;
  RouteStatus edge;
  std::optional<std::string> loopback_url;
  OrganisationStatus organisation = OrganisationStatus::unavailable;
  EnrollmentStatus enrollment = EnrollmentStatus::unavailable;
  bool operator==(const AccessStatus&) const = default;
};

struct ApprovedAccount {
  std::string email;
  std::string provider;
  std::string subject;
  std::string status;  // "Expired", "Always allowed", "Expires in 3h", ...
  bool operator==(const ApprovedAccount&) const = default;
};

struct RouteChange {
  enum class Kind : std::uint8_t { confirm_required, applied };
  Kind kind = Kind::applied;
  std::uint64_t count = 0;  // sessions that would end, or that were ended
  static RouteChange confirm(std::uint64_t sessions) { return {Kind::confirm_required, sessions}; }
  static RouteChange applied(std::uint64_t disconnected) { return {Kind::applied, disconnected}; }
  bool operator==(const RouteChange&) const = default;
};

enum class DisplayStatus : std::uint8_t { virtual_active, other_active, inactive, unavailable, unknown };
std::string_view to_string(DisplayStatus status);

std::string to_json(const RouteStatus& status);
std::string to_json(const AccessStatus& status);
std::string to_json(const ApprovedAccount& account);
std::string to_json(const std::vector<ApprovedAccount>& accounts);
std::string to_json(const RouteChange& change);
// null when there is no display state.
std::string to_json(const std::optional<DisplayStatus>& status);

}  // namespace tavric_tray_ipc
