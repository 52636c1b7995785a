// Test streams for the camera decoder: ffmpeg makes a short H.264, HEVC or
// AV1 stream, and these helpers turn it into what the viewer's page sends:
// a decoder description (avcC, hvcC, av1C) and one payload per frame.
//
//   auto st = make_stream(dir, "h264", 320, 240, 10);
//   if (!st) GTEST_SKIP();
//   intake.on_camera_config(config_message(*st));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavric_host::cam_sink::testing {

using Bytes = std::vector<std::uint8_t>;

struct Stream {
  std::string codec;
  Bytes description;
  std::vector<Bytes> frames;  // as the page sends them
  int w = 0;
  int h = 0;
  std::filesystem::path file;  // the encoded stream as ffmpeg wrote it
  std::string format;          // its ffmpeg format: "h264", "hevc", "obu"
};

// `kind` is "h264", "hevc" or "av1"; none when ffmpeg or its encoder is missing.
std::optional<Stream> make_stream(const std::filesystem::path& dir, const std::string& kind, int w, int h, int frames);
// ffmpeg's own decode of `st.file` to raw BGRA, all frames back to back.
std::optional<Bytes> ffmpeg_bgra(const Stream& st, const std::filesystem::path& out);
// The 0xC2 configuration message and a 0xC1 frame message of the stream.
Bytes config_message(const Stream& st);
Bytes frame_message(const Bytes& payload, bool key);
// Runs `command` in a shell, its output discarded; true on success.
bool run(const std::string& command);
Bytes read_all(const std::filesystem::path& p);

}  // namespace tavric_host::cam_sink::testing
