// The viewer's camera on the host: the configuration message (0xC2) is
// checked and builds a decoder, every frame message (0xC1) is counted and
// decoded into the virtual camera, and the camera's end tears both down.
//
//   CameraIntake intake(platform);          // platform: decoder and producer
//   intake.enable();                        // a permitted viewer turned its camera on
//   intake.on_camera_config(config_msg);    // 0xC2, tag, size, avcC/hvcC/av1C
//   intake.on_camera_frame(frame_msg);      // 0xC1, flags, ..., payload at 26
//   intake.end_camera();
//
// Rules:
// - A refused configuration leaves the accepted one and its decoder as they
//   were; each kind of refusal is logged once a process.
// - The same configuration twice builds nothing the second time.
// - A configuration whose decoder cannot be built replaces the accepted one
//   and removes the old decoder: its frames are counted and dropped until a
//   configuration builds a decoder that matches them (the old decoder would
//   be fed another stream).
// - Only "av01", "hvc1" and "avc1" the host decodes are accepted; up to
//   3,840 x 2,160.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/poison_mutex.h"

namespace tavric_host::cam_core {

inline constexpr std::uint8_t FRAME_MARKER = 0xC1;
inline constexpr std::uint8_t CONFIG_MARKER = 0xC2;
inline constexpr std::size_t CONFIG_HEADER = 12;
inline constexpr std::size_t FRAME_HEADER = 26;
inline constexpr std::uint16_t MAX_W = 3'840;
inline constexpr std::uint16_t MAX_H = 2'160;

struct DecodeCaps {
  bool av1 = false;
  bool hevc = false;
  bool h264 = false;
  // The codec tags offered to viewers: "av01", "hvc1", "avc1", each when supported.
  std::vector<std::string> advertised() const;
};

// Whether `description` suits `codec` (empty suits any).
bool description_is_well_formed(std::string_view codec, std::span<const std::uint8_t> description);

struct CameraConfig {
  std::string codec;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::vector<std::uint8_t> description;
  bool operator==(const CameraConfig&) const = default;
};

// What decodes and delivers the camera on this platform.
class CameraPlatform {
 public:
  virtual ~CameraPlatform() = default;
  virtual DecodeCaps decode_caps() = 0;
  // Builds a decoder; false leaves none built.
  virtual bool configure(const CameraConfig& config) = 0;
  virtual void decode_frame(std::span<const std::uint8_t> payload) = 0;
  virtual void teardown_decoder() = 0;
  virtual void teardown_producer() = 0;
  // Debug snapshots written so far.
  virtual std::uint64_t snapshots() = 0;
};

struct CamState {
  std::vector<std::uint8_t> description;
  std::optional<std::string> codec;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  bool configured = false;
};

class CameraIntake {
 public:
  explicit CameraIntake(CameraPlatform& platform) : platform_(platform) {}

  // Frames are taken from now on (a permitted viewer turned its camera on).
  void enable() noexcept { enabled_.store(true, std::memory_order_release); }
  bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

  void on_camera_config(std::span<const std::uint8_t> message);
  void on_camera_frame(std::span<const std::uint8_t> message);
  void end_camera();
  // The platform's decode abilities, logged on the first call.
  DecodeCaps log_decode_caps();

  CamState state();

 private:
  // The configuration when every check passes; a refusal is logged (once).
  std::optional<CameraConfig> check_config(std::span<const std::uint8_t> message);

  CameraPlatform& platform_;
  platform::runtime::PoisonMutex<CamState> state_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> caps_logged_{false};
  std::atomic<bool> warned_size_{false};
  std::atomic<bool> warned_dims_{false};
  std::atomic<bool> warned_codec_{false};
  std::atomic<bool> warned_description_{false};
};

// The bulk lane's camera rows: 0xC1 and 0xC2 go to `intake` when the session
// may send its camera, else they are dropped (debug). False: not a camera
// message.
bool route_camera_message(std::span<const std::uint8_t> message, bool may_send_camera, CameraIntake& intake);

}  // namespace tavric_host::cam_core
