// A viewer's uplink played through the host's virtual devices, as a Mac
// application meets them:
// - `play_into_plug_in`: microphone datagrams (0xA1) through a capture of the
//   host's microphone sink and its output stream into the audio server plug-in
//   (loaded through the harness); what the plug-in's input gave back, and
//   whether the default input was switched to it and put back after;
// - `show_through_extension`: camera messages (0xC2, then 0xC1) through the
//   camera intake, the decoder and the producer into the camera extension;
//   every picture its source stream delivered.
//
//   auto heard = play_into_plug_in(TAVRIC_VIRTUAL_MIC_LIBRARY, datagrams);
//   double snr = tone_snr_db(heard->input, 440.0, 9'600);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace virtual_devices_replay {

using Bytes = std::vector<std::uint8_t>;

// A file of records, each a 4-byte little-endian length and its bytes.
std::vector<Bytes> read_records(const std::filesystem::path& file);

struct Heard {
  std::vector<float> input;  // the plug-in input's first channel, 48 kHz
  bool switched = false;     // the default input was the plug-in's device while the capture was live
  bool restored = false;     // and the one before it afterwards
};
// `plug_in` is the path of the plug-in's shared library.
std::expected<Heard, std::string> play_into_plug_in(const std::string& plug_in, std::span<const Bytes> datagrams);

// The power of a sine at `hz` in 48 kHz samples: a least-squares fit.
double tone_power(std::span<const float> x, double hz);
// The tone's SNR at `hz` over `x` from sample `skip` on.
double tone_snr_db(std::span<const float> x, double hz, std::size_t skip);

struct Picture {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  Bytes bgra;  // rows of w x 4 bytes, back to back
};
struct Shown {
  std::vector<Picture> pictures;  // what the source stream delivered, in order
  bool stopped = false;           // the sink stream stopped when the camera ended
};
std::expected<Shown, std::string> show_through_extension(std::span<const Bytes> messages);

}  // namespace virtual_devices_replay
