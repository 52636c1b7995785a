// Plays what a browser's page sent through the host's virtual devices:
//
//   uplink_replay mic <records>
//     the page's microphone datagrams into the plug-in; prints the loudest
//     frequency on the plug-in's input, the 440 Hz tone's SNR there, and
//     whether the default input was switched and put back:
//     "peak_hz=440 snr_db=24.1 switched=1 restored=1"
//   uplink_replay camera <records> <out.bgra>
//     the page's camera messages into the camera extension; writes the last
//     picture its source stream delivered as raw BGRA and prints
//     "frames=57 w=640 h=480"
//
// <records> holds each message as a 4-byte little-endian length and its bytes.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "tests/virtual_devices/replay/replay.h"

namespace {

namespace vr = virtual_devices_replay;

int mic(const char* records) {
  const auto heard = vr::play_into_plug_in(TAVRIC_VIRTUAL_MIC_LIBRARY, vr::read_records(records));
  if (!heard) {
    std::fprintf(stderr, "%s\n", heard.error().c_str());
    return 1;
  }
  // Past the 60 ms priming and the codec's start-up.
  constexpr std::size_t kSkip = 9'600;
  if (heard->input.size() < 2 * kSkip) {
    std::fprintf(stderr, "too little was heard: %zu samples\n", heard->input.size());
    return 1;
  }
  const auto steady = std::span<const float>(heard->input).subspan(kSkip);
  // The loudest of 50 Hz ... 4 kHz in 10 Hz steps, over the first second (10 Hz apart needs no more).
  const auto second = steady.first(std::min<std::size_t>(steady.size(), 48'000));
  double peak_hz = 0;
  double peak = -1;
  for (int step = 5; step <= 400; ++step) {
    const double hz = 10.0 * step;
    if (const double p = vr::tone_power(second, hz); p > peak) {
      peak = p;
      peak_hz = hz;
    }
  }
  std::printf("peak_hz=%.0f snr_db=%.1f switched=%d restored=%d\n", peak_hz, vr::tone_snr_db(steady, 440.0, 0),
              heard->switched ? 1 : 0, heard->restored ? 1 : 0);
  return 0;
}

int camera(const char* records, const char* out_path) {
  const auto shown = vr::show_through_extension(vr::read_records(records));
  if (!shown || shown->pictures.empty()) {
    std::fprintf(stderr, "the extension's source delivered nothing%s%s\n", shown ? "" : ": ",
                 shown ? "" : shown.error().c_str());
    return 1;
  }
  const vr::Picture& last = shown->pictures.back();
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(last.bgra.data()), static_cast<std::streamsize>(last.bgra.size()));
  if (!out) return 1;
  std::printf("frames=%zu w=%u h=%u\n", shown->pictures.size(), last.w, last.h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "mic" && argc == 3) return mic(argv[2]);
  if (mode == "camera" && argc == 4) return camera(argv[2], argv[3]);
  std::fprintf(stderr, "usage: uplink_replay mic <records> | uplink_replay camera <records> <out.bgra>\n");
  return 2;
}
