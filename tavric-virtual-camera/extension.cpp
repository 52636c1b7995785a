#include "tavric-virtual-camera/extension.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/mac/coreaudio/darwin.h"

namespace tavric_virtual_camera {

void cam_log(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) return;
  const std::string text(message);
  platform::mac::darwin::syslog(LOG_NOTICE, "TAVRICCAM %s", text.c_str());
}

std::uint64_t host_ns(const cmio::Time& time) noexcept {
  if (time.value <= 0 || time.timescale <= 0) return 0;
  __extension__ using U128 = unsigned __int128;
  const U128 ns = static_cast<U128>(time.value) * 1'000'000'000U / static_cast<U128>(time.timescale);
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ns);
}

std::int64_t property_number(std::int64_t value) {
  const cmio::NumberRef number = cmio::number_create(value);
  if (!number) {
    std::fputs("failed creating CFNumber\n", stderr);
    std::abort();
  }
  return number->value;
}

cmio::PropertySet DeviceSource::available_properties() const {
  return {cmio::kDeviceTransportType, cmio::kDeviceModel};
}

DeviceSource::DeviceSource(std::shared_ptr<StreamSource> source_in, std::shared_ptr<SinkStreamSource> sink_in)
    : source(std::move(source_in)),
      sink(std::move(sink_in)),
      properties_{DEVICE_NAME, static_cast<std::uint32_t>(property_number(0x76697274 /* 'virt' */))} {}

std::expected<cmio::DeviceProperties, cmio::Error> DeviceSource::device_properties(const cmio::PropertySet&) {
  return properties_;
}

cmio::PropertySet ProviderSource::available_properties() const { return {cmio::kProviderManufacturer}; }

std::expected<cmio::ProviderProperties, cmio::Error> ProviderSource::provider_properties(const cmio::PropertySet&) {
  return cmio::ProviderProperties{"Tavric"};
}

namespace {

std::optional<std::vector<cmio::StreamFormat>> formats_with(cmio::FormatDescriptionRef* out) {
  if (cmio::video_format_description_create(cmio::kCodecType32BGRA, WIDTH, HEIGHT, out) != 0 || !*out) {
    return std::nullopt;
  }
  return std::vector<cmio::StreamFormat>{{*out, FRAME_DURATION, FRAME_DURATION, {FRAME_DURATION}}};
}

}  // namespace

std::unique_ptr<ProviderSource> ProviderSource::create() {
  auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
  cam_log("streamsource new " + std::to_string(WIDTH) + " x " + std::to_string(HEIGHT));
  cmio::FormatDescriptionRef source_format;
  auto source_formats = formats_with(&source_format);
  cam_log(source_formats ? "create_format_description: Some" : "create_format_description: None");
  if (!source_formats) return nullptr;
  cv::PixelBufferPool pool(WIDTH, HEIGHT, cv::kPixelFormat32BGRA);
  cam_log("create_pixel_buffer_pool: Some");
  auto source = std::make_shared<StreamSource>(*source_formats, pool, source_format, last);
  auto source_stream = std::make_shared<cmio::Stream>(DEVICE_NAME, SOURCE_STREAM_ID, cmio::Direction::Source,
                                                      cmio::ClockType::HostTime, source.get());
  source->set_stream(source_stream);

  cmio::FormatDescriptionRef sink_format;
  auto sink_formats = formats_with(&sink_format);
  if (!sink_formats) return nullptr;
  auto sink = std::make_shared<SinkStreamSource>(*sink_formats, source_stream, last);
  auto sink_stream = std::make_shared<cmio::Stream>(SINK_STREAM_NAME, SINK_STREAM_ID, cmio::Direction::Sink,
                                                    cmio::ClockType::HostTime, sink.get());
  sink->set_stream(sink_stream);

  auto device_source = std::make_unique<DeviceSource>(source, sink);
  auto device = std::make_shared<cmio::Device>(DEVICE_NAME, DEVICE_ID, std::nullopt, device_source.get());
  if (!device->add_stream(source_stream) || !device->add_stream(sink_stream)) return nullptr;
  {
    const std::lock_guard lock(device_source->device_mutex);
    device_source->device = device;
  }
  std::unique_ptr<ProviderSource> provider_source(new ProviderSource());
  provider_source->device_source_ = std::move(device_source);
  auto provider = std::make_shared<cmio::Provider>(provider_source.get());
  if (!provider->add_device(device)) return nullptr;
  {
    const std::lock_guard lock(provider_source->provider_mutex_);
    provider_source->provider_ = std::move(provider);
  }
  return provider_source;
}

int run_extension(bool run_forever) {
  static std::unique_ptr<ProviderSource> provider_source;  // lives as long as the process serves
  provider_source = ProviderSource::create();
  if (!provider_source) {
    std::fputs("failed to construct Tavric Desktop Camera extension provider\n", stderr);
    return 1;
  }
  auto provider = provider_source->provider();
  if (!provider) {
    std::fputs("Tavric Desktop Camera extension provider is unavailable\n", stderr);
    return 1;
  }
  cmio::Provider::start_service(provider);
  cam_log("provider service started");
  if (run_forever) {
    for (;;) ::pause();  // the run loop: the system ends the process
  }
  return 0;
}

}  // namespace tavric_virtual_camera
