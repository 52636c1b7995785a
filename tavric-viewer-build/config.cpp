#include "tavric-viewer-build/config.h"

namespace tavric_viewer_build::config {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

nlohmann::json config_value(const HostConfig& c, const nlohmann::json& assets) {
  nlohmann::json v = nlohmann::json::object();  // std::map: keys in byte order
  v["host"] = c.host;
  v["wtPort"] = c.wt_port;
  v["certHash"] = c.cert_hash;
  v["version"] = c.version;
  v["velidKey"] = c.velid_key;
  v["sessionLayout"] = c.session_layout;
  v["sessionVariant"] = c.session_variant;
  v["authHost"] = c.auth_host;
  v["touchPassthrough"] = c.touch_passthrough ? "1" : "";
  v["isEdge"] = c.is_edge;
  v["assets"] = assets;
  return v;
}

std::string script_safe_json(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
  text = replace_all(text, "<", "\\u003c");
  text = replace_all(text, "\xE2\x80\xA8", "\\u2028");
  return replace_all(text, "\xE2\x80\xA9", "\\u2029");
}

std::string config_script(const HostConfig& c, const nlohmann::json& assets) {
  return R"(<script type="application/json" id="tavric-config">)" + script_safe_json(config_value(c, assets)) +
         "</script>";
}

std::string render_shell(std::string_view shell, const HostConfig& c, const nlohmann::json& assets) {
  std::string version = replace_all(c.version, "&", "&amp;");
  version = replace_all(version, "<", "&lt;");
  version = replace_all(version, ">", "&gt;");
  version = replace_all(version, "\"", "&quot;");
  // The version goes in first: configuration values are the host's and the
  // user's text, and one that holds the version marker must reach the page as
  // written. The escaped version cannot hold the configuration marker's '<'.
  const std::string versioned = replace_all(shell, kVersionMarker, version);
  return replace_all(versioned, kConfigMarker, config_script(c, assets));
}

}  // namespace tavric_viewer_build::config
