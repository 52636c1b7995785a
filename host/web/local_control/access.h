// What the settings pages show about access, and the always-allow list of
// remote accounts the owner approved ahead of their first sign-in.
//
//   auto status = local_control::access(controls, facts);
//   std::string json = local_control::access_status_json(status);
//   local_control::approval_status(expiry, now);   // "Always allowed", "Expires in 3h", "Expired", ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/local_control/routes.h"

namespace tavric_host::local_control {

enum class Organisation { unavailable, standalone, root_configured };

// What the status needs of the rest of the host.
class AccessFacts {
 public:
  virtual ~AccessFacts() = default;
  virtual std::optional<std::string> primary_lan_ip() = 0;
  virtual std::optional<std::string> remote_access_url() = 0;
  // Remote access is on (the host is not paused).
  virtual bool remote_access_running() = 0;
  virtual std::optional<std::string> host_name() = 0;
  virtual Organisation organisation() = 0;
};

struct RouteStatus {
  bool enabled = false;
  bool ready = false;
  std::optional<std::string> url;
  bool can_change = false;
  friend bool operator==(const RouteStatus&, const RouteStatus&) = default;
};

struct AccessStatus {
  std::optional<std::string> name;
  std::uint16_t passkey_minutes = kDefaultPasskeyMinutes;
  RouteStatus lan;
  RouteStatus edge;
  std::optional<std::string> loopback_url;
  std::string organisation;
  std::string enrollment;
};

// The LAN address is offered once the LAN route is on, the port is bound and
// the host has a LAN address; whether access from anywhere runs does not
// matter to it. The edge address needs the edge switched on (and not
// locked), the edge and its policy ready and the remote-access side running.
AccessStatus access(const LocalControl& controls, AccessFacts& facts);
// {"name":..,"passkey_minutes":..,"lan":{"enabled","ready","url","can_change"},"edge":{..},
//  "loopback_url":..,"organisation":..,"enrollment":..}
std::string access_status_json(const AccessStatus& status);

// An approved account's line for the settings, from its expiry and the time
// now (both seconds since 1970).
std::string approval_status(std::uint64_t expiry, std::uint64_t now);

// The e-mail, provider and subject of a pre-authorisation, trimmed; the
// provider and the subject must not be empty ("Provider and subject are
// both required.").
struct Preauthorisation {
  std::string email;
  std::string provider;
  std::string subject;
};
std::expected<Preauthorisation, std::string> preauthorisation(std::string_view email, std::string_view provider,
                                                              std::string_view subject);
// Twenty years of 365 days: pre-authorised accounts show "Always allowed".
inline constexpr std::uint64_t kPreauthorisedSecs = 630'720'000;

}  // namespace tavric_host::local_control
