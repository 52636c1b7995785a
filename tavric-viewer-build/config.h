// The host configuration a viewer page carries, as a script-safe JSON data
// block spliced into the page shell.
//
//   config::HostConfig c{.host = "macos", .wt_port = "8443", .cert_hash = hex, ...};
//   std::string page = config::render_shell(shell, c, assets);
//   // <script type="application/json" id="tavric-config">{...}</script> at the marker
//
// The block is data, never executed, so the page's "script-src 'self'" holds;
// "<" and the two line separators are escaped so no value can end it early.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavric_viewer_build::config {

struct HostConfig {
  std::string host;
  std::string wt_port;
  std::string cert_hash;
  std::string version;
  std::string velid_key;
  std::string session_layout;
  std::string session_variant;
  std::string auth_host;
  bool touch_passthrough = false;  // written as "1" or ""
  bool is_edge = false;
};

inline constexpr std::string_view kConfigMarker = "<!--__TAVRIC_CONFIG__-->";
inline constexpr std::string_view kVersionMarker = "__VERSION__";

// The eleven members, keys in byte order.
nlohmann::json config_value(const HostConfig& c, const nlohmann::json& assets);
// Compact JSON with "<", U+2028 and U+2029 escaped; "{}" if it cannot be written.
std::string script_safe_json(const nlohmann::json& value);
std::string config_script(const HostConfig& c, const nlohmann::json& assets);
// Every config marker replaced by the script, then every version marker by
// the HTML-escaped version label.
std::string render_shell(std::string_view shell, const HostConfig& c, const nlohmann::json& assets);

}  // namespace tavric_viewer_build::config
