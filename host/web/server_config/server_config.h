// The host engine's listener configuration in the desktop program: built once
// at host start from the desktop settings and a few environment switches,
// then copied by value. It never fails: settings that cannot be read give the
// defaults with remote input switched off.
//
//   const ServerConfig config = ServerConfig::from_desktop_settings();
//   serve(config.port, config.enable_input, config.b3, config.encoder);
#pragma once

#include <cstdint>

#include "host/lanes/lane_pump/b3_knobs.h"
#include "media-core/backend/encoder_backend.h"
#include "platform/env/env.h"
#include "tray-ipc/settings.h"

namespace tavric_host {

struct ServerConfig {
  std::uint64_t send_window_kb = 256;
  lane_pump::B3Knobs b3{};
  std::uint32_t video_width = 2048;
  std::uint16_t port = 8080;
  std::uint16_t second_port = 4433;
  bool capture = true;  // frames from screen capture (false: the synthetic source)
  bool second_flag = false;
  bool enable_input = true;
  media_core::backend::EncoderBackend encoder = media_core::backend::EncoderBackend::VideoToolbox;

  static ServerConfig from_desktop_settings();
  // The same from a load's outcome (the settings, or why they could not be read).
  static ServerConfig from_settings(
      const tavric_tray_ipc::settings::Result<tavric_tray_ipc::settings::Settings>& loaded);
};

// TAVRIC_SEND_WINDOW_KB: unsigned decimal, blanks trimmed, one leading "+";
// 256 otherwise.
std::uint64_t send_window_kb_from_env();
std::uint64_t send_window_kb_from(const platform::env::Value& value);

}  // namespace tavric_host
