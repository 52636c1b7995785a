#include "host/web/server_config/server_config.h"

#include "platform/log/log.h"

namespace tavric_host {

std::uint64_t send_window_kb_from(const platform::env::Value& value) {
  constexpr std::uint64_t kDefault = 256;
  const auto text = value.text();
  if (!text) return kDefault;
  return lane_pump::parse_plus_decimal_u64(lane_pump::trim_ascii(*text)).value_or(kDefault);
}

std::uint64_t send_window_kb_from_env() { return send_window_kb_from(platform::env::read("TAVRIC_SEND_WINDOW_KB")); }

ServerConfig ServerConfig::from_settings(
    const tavric_tray_ipc::settings::Result<tavric_tray_ipc::settings::Settings>& loaded) {
  tavric_tray_ipc::settings::Settings settings;
  bool input = true;
  if (loaded) {
    settings = *loaded;
    input = settings.enable_input;
  } else {
    TAVRIC_ERROR("tavric_host", "Using desktop defaults with remote input disabled", {"error", loaded.error().message});
    input = false;
  }
  ServerConfig config;
  config.send_window_kb = send_window_kb_from_env();
  config.b3 = lane_pump::B3Knobs::from_env();
  config.b3.base_mbps = settings.base_mbps;
  config.b3.chroma_mbps = settings.chroma_mbps;
  config.video_width = settings.video_width;
  config.port = settings.page_port;
  config.enable_input = input;
  if (settings.encoder != "auto") {
    config.encoder =
        media_core::backend::parse(settings.encoder).value_or(media_core::backend::EncoderBackend::VideoToolbox);
  }
  return config;
}

ServerConfig ServerConfig::from_desktop_settings() { return from_settings(tavric_tray_ipc::settings::load()); }

}  // namespace tavric_host
