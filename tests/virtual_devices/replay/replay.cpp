#include "tests/virtual_devices/replay/replay.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>

#include "host/desktop/virtual_camera/cam_core.h"
#include "host/desktop/virtual_camera/cam_sink.h"
#include "host/desktop/virtual_camera/producer.h"
#include "host/desktop/virtual_mic/mic_sink.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/mac/coreaudio/harness/audio_server.h"
#include "platform/mac/coremediaio/client.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/dispatch/timer.h"
#include "tavric-virtual-camera/extension.h"

namespace virtual_devices_replay {
namespace {

namespace cmio = platform::mac::coremediaio;
namespace cv = platform::mac::corevideo;
namespace dispatch = platform::mac::dispatch;
namespace hal = platform::mac::coreaudio::hal;
namespace harness = platform::mac::coreaudio::harness;
namespace cs = tavric_host::cam_sink;
namespace ms = tavric_host::mic_sink;

constexpr double kRate = 48'000.0;
constexpr UInt32 kCycle = 512;
constexpr AudioObjectID kPlugInDevice = 3;

Picture copy_of(cv::PixelBufferRef image) {
  Picture p{cv::width(image), cv::height(image), {}};
  const std::size_t row = std::size_t{p.w} * 4;
  p.bgra.resize(row * p.h);
  cv::lock_base_address(image, cv::kLockReadOnly);
  for (std::uint32_t y = 0; y < p.h; ++y) {
    const std::uint8_t* from = cv::base_address(image) + (std::size_t{y} * cv::bytes_per_row(image));
    std::copy_n(from, row, p.bgra.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  cv::unlock_base_address(image, cv::kLockReadOnly);
  return p;
}

}  // namespace

std::vector<Bytes> read_records(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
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

std::expected<Heard, std::string> play_into_plug_in(const std::string& plug_in, std::span<const Bytes> datagrams) {
  auto server = harness::AudioServer::load(plug_in, "TavricMicDriver_Create");
  if (!server) return std::unexpected(server.error());
  if (auto opened = (*server)->open(); !opened) return std::unexpected(opened.error());
  hal::testing::reset();
  const AudioObjectID builtin = hal::testing::add_device({.name = "MacBook Pro Microphone", .output = false});
  hal::testing::user_sets_default_input(builtin);
  const AudioObjectID virt = hal::testing::add_device({.name = "Tavric Desktop Microphone"});
  Heard heard;
  {
    ms::Sink sink({.install = {.installed = "/"}, .start_output_thread = false});
    ms::SessionMicrophone viewer(sink);
    const std::uint64_t generation = viewer.begin_capture();
    heard.switched = hal::default_input() == virt;
    auto stream = ms::build_stream(sink.core(), std::make_shared<std::atomic<bool>>(false));
    if (!stream) return std::unexpected(stream.error());
    if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
    // The datagrams reach the host in step with the device's clock: a few
    // cycles' worth of samples stay queued ahead of the cycle that plays them,
    // whatever each datagram holds (20 ms of Opus, 10 ms of PCM).
    std::vector<float> out;
    std::vector<float> in(std::size_t{kCycle} * 2);
    std::size_t sent = 0;
    int tail = 0;  // cycles after the last datagram: what is left plays out (bounded, should it not drain)
    for (std::uint64_t cycle = 0; sent < datagrams.size() || (sink.core().queued() >= kCycle && tail++ < 64); ++cycle) {
      while (sent < datagrams.size() && sink.core().queued() < std::size_t{kCycle} * 8) {
        viewer.push(datagrams[sent++], generation);
      }
      if (!hal::testing::render(kCycle, out)) return std::unexpected("the output stream stopped playing");
      const harness::IoRun run{kCycle, 1, static_cast<Float64>(cycle * kCycle), out, in, nullptr, nullptr};
      (*server)->cycles(kPlugInDevice, run);
      for (std::size_t f = 0; f < kCycle; ++f) heard.input.push_back(in[2 * f]);
    }
    viewer.end_capture();
    heard.restored = hal::default_input() == builtin;
  }
  hal::testing::reset();
  return heard;
}

double tone_power(std::span<const float> x, double hz) {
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

double tone_snr_db(std::span<const float> x, double hz, std::size_t skip) {
  const auto steady = x.subspan(std::min(skip, x.size()));
  if (steady.empty()) return 0;
  double total = 0;
  for (const float v : steady) total += static_cast<double>(v) * v;
  total /= static_cast<double>(steady.size());
  const double tone = tone_power(steady, hz);
  return 10.0 * std::log10(tone / std::max(total - tone, 1e-12));
}

std::expected<Shown, std::string> show_through_extension(std::span<const Bytes> messages) {
  dispatch::testing::script_clock(1'000'000'000'000);
  auto provider_source = tavric_virtual_camera::ProviderSource::create();
  if (provider_source == nullptr) return std::unexpected("the camera extension did not start");
  const auto device = provider_source->provider()->devices().at(0);
  const auto source = device->streams().at(0);
  const auto sink = device->streams().at(1);
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink->source()->authorized_to_start_stream_for_client(app);
  if (!sink->source()->start_stream()) return std::unexpected("the extension's sink stream did not start");
  // The camera service: the extension's device as the host's CoreMediaIO sees it.
  cmio::client::testing::reset();
  const auto cmio_device = cmio::client::testing::add_device(
      {.uid = std::string(tavric_virtual_camera::DEVICE_ID), .streams = {{.direction = 1}, {.direction = 0}}});
  const auto sink_stream = cmio::client::testing::streams_of(cmio_device).at(1);

  Shown shown;
  {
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
    for (const auto& s : source->sent()) shown.pictures.push_back(copy_of(s.buffer->image.get()));
    intake.end_camera();
    shown.stopped = !cmio::client::testing::running(sink_stream);
  }
  (void)sink->source()->stop_stream();
  while (sink->fail_next_consumption({"CMIOExtensionErrorDomain", -1})) {
  }
  dispatch::testing::drain(*provider_source->device_source().source->queue());
  cmio::client::testing::reset();
  return shown;
}

}  // namespace virtual_devices_replay
