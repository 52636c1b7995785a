// Replays what a viewer's page sent through the host's virtual devices, as a
// Mac application would meet them:
//
//   uplink_replay mic <records>
//     the page's microphone datagrams (0xA1) through a capture of the host's
//     microphone sink and its output stream into the audio server plug-in;
//     prints the loudest frequency on the plug-in's input, the 440 Hz tone's
//     SNR there, and whether the default input was switched and put back:
//     "peak_hz=440 snr_db=24.1 switched=1 restored=1"
//   uplink_replay camera <records> <out.bgra>
//     the page's camera messages (0xC2, then 0xC1) through the camera intake,
//     the decoder and the producer into the camera extension; writes the last
//     picture its source stream delivered as raw BGRA and prints
//     "frames=57 w=640 h=480"
//
// <records> holds each message as a 4-byte little-endian length and its bytes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "host/desktop/virtual_camera/cam_core.h"
#include "host/desktop/virtual_camera/cam_sink.h"
#include "host/desktop/virtual_camera/producer.h"
#include "host/desktop/virtual_mic/mic_sink.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/mac/coreaudio/harness/audio_server.h"
#include "platform/mac/coremediaio/client.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/dispatch/timer.h"
#include "tavric-virtual-camera/extension.h"

namespace {

namespace cmio = platform::mac::coremediaio;
namespace cv = platform::mac::corevideo;
namespace dispatch = platform::mac::dispatch;
namespace hal = platform::mac::coreaudio::hal;
namespace harness = platform::mac::coreaudio::harness;
namespace cs = tavric_host::cam_sink;
namespace ms = tavric_host::mic_sink;

using Bytes = std::vector<std::uint8_t>;

constexpr double kRate = 48'000.0;
constexpr UInt32 kCycle = 512;
constexpr AudioObjectID kPlugInDevice = 3;

std::vector<Bytes> read_records(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 4 <= all.size()) {
    std::size_t n = 0;
    for (std::size_t b = 0; b < 4; ++b) n |= std::size_t{all[at + b]} << (8U * b);
    at += 4;
    if (n > all.size() - at) break;
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// The share of a sine at `hz` in `x`: a least-squares fit.
double tone_power(const std::vector<float>& x, double hz) {
  double s = 0;
  double c = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  const double n = static_cast<double>(x.size());
  return 2.0 * ((s * s) + (c * c)) / (n * n);
}

int replay_mic(const std::vector<Bytes>& datagrams) {
  auto server = harness::AudioServer::load(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
  if (!server || !(*server)->open()) {
    std::fprintf(stderr, "the plug-in did not load\n");
    return 1;
  }
  hal::testing::reset();
  const AudioObjectID builtin = hal::testing::add_device({.name = "MacBook Pro Microphone", .output = false});
  hal::testing::user_sets_default_input(builtin);
  const AudioObjectID virt = hal::testing::add_device({.name = "Tavric Desktop Microphone"});
  ms::Sink sink({.install = {.installed = "/"}, .start_output_thread = false});
  ms::SessionMicrophone viewer(sink);
  const std::uint64_t generation = viewer.begin_capture();
  const bool switched = hal::default_input() == virt;
  auto stream = ms::build_stream(sink.core(), std::make_shared<std::atomic<bool>>(false));
  if (!stream || !(*stream)->play()) {
    std::fprintf(stderr, "no output stream into the plug-in\n");
    return 1;
  }
  // The datagrams reach the host in step with the device's clock: a few
  // cycles' worth of samples stay queued ahead of the cycle that plays them,
  // whatever each datagram holds (20 ms of Opus, 10 ms of PCM).
  std::vector<float> heard;
  std::vector<float> out;
  std::vector<float> in(std::size_t{kCycle} * 2);
  std::size_t sent = 0;
  int tail = 0;  // cycles after the last datagram: what is left plays out (bounded, should it not drain)
  for (std::uint64_t cycle = 0; sent < datagrams.size() || (sink.core().queued() >= kCycle && tail++ < 64); ++cycle) {
    while (sent < datagrams.size() && sink.core().queued() < std::size_t{kCycle} * 8) {
      viewer.push(datagrams[sent++], generation);
    }
    if (!hal::testing::render(kCycle, out)) return 1;
    const harness::IoRun run{kCycle, 1, static_cast<Float64>(cycle * kCycle), out, in, nullptr, nullptr};
    (*server)->cycles(kPlugInDevice, run);
    for (std::size_t f = 0; f < kCycle; ++f) heard.push_back(in[2 * f]);
  }
  viewer.end_capture();
  const bool restored = hal::default_input() == builtin;
  hal::testing::reset();
  // Past the 60 ms priming and the codec's start-up.
  if (heard.size() < 19'200) {
    std::fprintf(stderr, "too little was heard: %zu samples\n", heard.size());
    return 1;
  }
  const std::vector<float> steady(heard.begin() + 9'600, heard.end());
  double total = 0;
  for (const float v : steady) total += static_cast<double>(v) * v;
  total /= static_cast<double>(steady.size());
  double peak_hz = 0;
  double peak = -1;
  for (int step = 5; step <= 400; ++step) {
    const double hz = 10.0 * step;
    if (const double p = tone_power(steady, hz); p > peak) {
      peak = p;
      peak_hz = hz;
    }
  }
  const double tone = tone_power(steady, 440.0);
  const double snr_db = 10.0 * std::log10(tone / std::max(total - tone, 1e-12));
  std::printf("peak_hz=%.0f snr_db=%.1f switched=%d restored=%d\n", peak_hz, snr_db, switched ? 1 : 0,
              restored ? 1 : 0);
  return 0;
}

int replay_camera(const std::vector<Bytes>& messages, const char* out_path) {
  dispatch::testing::script_clock(1'000'000'000'000);
  auto provider_source = tavric_virtual_camera::ProviderSource::create();
  if (provider_source == nullptr) return 1;
  const auto device = provider_source->provider()->devices().at(0);
  const auto source = device->streams().at(0);
  const auto sink = device->streams().at(1);
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink->source()->authorized_to_start_stream_for_client(app);
  if (!sink->source()->start_stream()) return 1;
  // The camera service: the extension's device as the host's CoreMediaIO sees it.
  cmio::client::testing::reset();
  const auto cmio_device = cmio::client::testing::add_device(
      {.uid = std::string(tavric_virtual_camera::DEVICE_ID), .streams = {{.direction = 1}, {.direction = 0}}});
  const auto sink_stream = cmio::client::testing::streams_of(cmio_device).at(1);

  cs::producer::Producer producer({});
  cs::Platform platform(producer);
  tavric_host::cam_core::CameraIntake intake(platform);
  intake.enable();
  for (const Bytes& m : messages) {
    if (!tavric_host::cam_core::route_camera_message(m, true, intake)) continue;
    const auto buffer = cmio::client::testing::extension_takes(sink_stream);
    if (!buffer) continue;
    app->enqueue(buffer);
    dispatch::testing::advance(1'000);
    (void)sink->complete_next_consumption(true);
  }
  const auto sent = source->sent();
  int status = 1;
  if (!sent.empty()) {
    const cv::PixelBufferRef image = sent.back().buffer->image.get();
    const std::uint32_t w = cv::width(image);
    const std::uint32_t h = cv::height(image);
    cv::lock_base_address(image, cv::kLockReadOnly);
    std::ofstream out(out_path, std::ios::binary);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* row = cv::base_address(image) + (std::size_t{y} * cv::bytes_per_row(image));
      out.write(reinterpret_cast<const char*>(row), static_cast<std::streamsize>(std::size_t{w} * 4));
    }
    cv::unlock_base_address(image, cv::kLockReadOnly);
    std::printf("frames=%zu w=%u h=%u\n", sent.size(), w, h);
    status = out ? 0 : 1;
  } else {
    std::fprintf(stderr, "the extension's source delivered nothing\n");
  }
  intake.end_camera();
  (void)sink->source()->stop_stream();
  while (sink->fail_next_consumption({"CMIOExtensionErrorDomain", -1})) {
  }
  dispatch::testing::drain(*provider_source->device_source().source->queue());
  cmio::client::testing::reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "mic" && argc == 3) return replay_mic(read_records(argv[2]));
  if (mode == "camera" && argc == 4) return replay_camera(read_records(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: uplink_replay mic <records> | uplink_replay camera <records> <out.bgra>\n");
  return 2;
}
