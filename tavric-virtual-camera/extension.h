// The camera extension behind "Tavric Desktop Camera": a provider with one
// device whose source stream republishes what the desktop program enqueues on
// the sink stream, and shows idle frames when nothing arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mac/coremediaio/cmio.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/dispatch/timer.h"

namespace tavric_virtual_camera {

namespace cmio = platform::mac::coremediaio;
namespace cv = platform::mac::corevideo;
namespace dispatch = platform::mac::dispatch;

inline constexpr std::int32_t WIDTH = 1280;
inline constexpr std::int32_t HEIGHT = 720;
inline constexpr char DEVICE_NAME[] = "Tavric Desktop Camera";
inline constexpr char DEVICE_ID[] = "7E5F4A9E-19B8-4B78-8C9D-0D7A1B2C3D4E";
inline constexpr char SOURCE_STREAM_ID[] = "E2D8A6C4-0F73-4A21-91B5-6C7D8E9F1023";
inline constexpr char SINK_STREAM_NAME[] = "Tavric Desktop Camera Sink";
inline constexpr char SINK_STREAM_ID[] = "C4A7B918-6D2E-4F50-A3B1-8E9D0C2F7465";
inline constexpr char ERROR_DOMAIN[] = "com.tavric.desktop.virtual-camera";
inline constexpr char FRAMES_QUEUE[] = "com.tavric.desktop.virtual-camera.frames";
inline constexpr std::uint64_t TICK_NS = 33'333'333;
inline constexpr std::uint64_t STALE_NS = 500'000'000;
inline constexpr cmio::Time FRAME_DURATION{1, 30};

// "TAVRICCAM <message>" to the system log at LOG_NOTICE; a message holding a
// NUL is dropped.
void cam_log(std::string_view message);

// Nanoseconds of a host-clock time: 0 unless value and timescale are positive.
std::uint64_t host_ns(const cmio::Time& time) noexcept;

// The value of a property number made for the stored properties. Without its
// numbers the camera cannot be described: a number that cannot be made ends
// the process with "failed creating CFNumber".
std::int64_t property_number(std::int64_t value);

// Whether an environment value turns the test pattern on: exactly "1".
bool test_pattern_switch(const char* value) noexcept;

// The idle-frame fills; false when the buffer cannot be filled.
bool fill_black(cv::PixelBufferRef buffer);
bool fill_test_pattern(cv::PixelBufferRef buffer, std::uint64_t n);

using LastRealFrame = std::shared_ptr<std::atomic<std::uint64_t>>;

class StreamSource final : public cmio::StreamSource {
 public:
  StreamSource(std::vector<cmio::StreamFormat> formats, cv::PixelBufferPool pool, cmio::FormatDescriptionRef format,
               LastRealFrame last_real_frame);
  ~StreamSource() override;
  static constexpr std::string_view class_name() { return "TavricStreamSource"; }

  std::vector<cmio::StreamFormat> formats() const override { return formats_; }
  cmio::PropertySet available_properties() const override;
  std::expected<cmio::StreamProperties, cmio::Error> stream_properties(const cmio::PropertySet&) override;
  std::expected<void, cmio::Error> set_stream_properties(const cmio::StreamProperties&) override { return {}; }
  bool authorized_to_start_stream_for_client(const cmio::Client&) override { return true; }
  std::expected<void, cmio::Error> start_stream() override;
  std::expected<void, cmio::Error> stop_stream() override;

  void set_stream(std::shared_ptr<cmio::Stream> stream);
  std::shared_ptr<cmio::Stream> stream() const;
  const std::shared_ptr<dispatch::Queue>& queue() const noexcept { return queue_; }

 private:
  std::vector<cmio::StreamFormat> formats_;
  cmio::StreamProperties properties_;
  cv::PixelBufferPool pool_;
  cmio::FormatDescriptionRef format_;
  LastRealFrame last_real_frame_;
  std::shared_ptr<dispatch::Queue> queue_;
  mutable std::mutex stream_mutex_;
  std::shared_ptr<cmio::Stream> stream_;
  std::mutex timer_mutex_;
  std::shared_ptr<dispatch::TimerSource> timer_;
};

class SinkStreamSource final : public cmio::StreamSource, public std::enable_shared_from_this<SinkStreamSource> {
 public:
  SinkStreamSource(std::vector<cmio::StreamFormat> formats, std::shared_ptr<cmio::Stream> source_stream,
                   LastRealFrame last_real_frame);
  static constexpr std::string_view class_name() { return "TavricSinkStreamSource"; }

  std::vector<cmio::StreamFormat> formats() const override { return formats_; }
  cmio::PropertySet available_properties() const override;
  std::expected<cmio::StreamProperties, cmio::Error> stream_properties(const cmio::PropertySet&) override;
  std::expected<void, cmio::Error> set_stream_properties(const cmio::StreamProperties&) override { return {}; }
  bool authorized_to_start_stream_for_client(const cmio::Client& client) override;
  std::expected<void, cmio::Error> start_stream() override;
  std::expected<void, cmio::Error> stop_stream() override;

  void set_stream(std::shared_ptr<cmio::Stream> stream);
  std::shared_ptr<cmio::Stream> stream() const;

 private:
  void consume_next(std::uint64_t generation);
  void completed(std::uint64_t generation, const cmio::SampleBufferRef& buffer, std::uint64_t sequence,
                 std::uint32_t discontinuity, const std::optional<cmio::Error>& error);
  void handle_consumed(std::uint64_t generation, const cmio::SampleBufferRef& buffer, std::uint64_t sequence,
                       std::uint32_t discontinuity, const std::optional<cmio::Error>& error);
  void acknowledge_discarded(const cmio::SampleBufferRef& buffer, std::uint64_t sequence,
                             const std::optional<cmio::Error>& error);
  void notify_consumed(std::uint64_t sequence, std::uint64_t ns);
  bool current(std::uint64_t generation) const;

  std::vector<cmio::StreamFormat> formats_;
  cmio::StreamProperties properties_;
  std::shared_ptr<cmio::Stream> source_stream_;
  LastRealFrame last_real_frame_;
  mutable std::mutex stream_mutex_;
  std::shared_ptr<cmio::Stream> stream_;
  mutable std::mutex client_mutex_;
  cmio::Client client_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> running_{false};
};

class DeviceSource final : public cmio::DeviceSource {
 public:
  DeviceSource(std::shared_ptr<StreamSource> source, std::shared_ptr<SinkStreamSource> sink);
  static constexpr std::string_view class_name() { return "TavricDeviceSource"; }
  cmio::PropertySet available_properties() const override;
  std::expected<cmio::DeviceProperties, cmio::Error> device_properties(const cmio::PropertySet&) override;
  std::expected<void, cmio::Error> set_device_properties(const cmio::DeviceProperties&) override { return {}; }

  std::shared_ptr<StreamSource> source;
  std::shared_ptr<SinkStreamSource> sink;
  std::mutex device_mutex;
  std::shared_ptr<cmio::Device> device;

 private:
  cmio::DeviceProperties properties_;
};

class ProviderSource final : public cmio::ProviderSource {
 public:
  // The whole object graph; none on any failure.
  static std::unique_ptr<ProviderSource> create();
  static constexpr std::string_view class_name() { return "TavricProviderSource"; }

  std::expected<void, cmio::Error> connect_client(const cmio::Client&) override { return {}; }
  void disconnect_client(const cmio::Client&) override {}
  cmio::PropertySet available_properties() const override;
  std::expected<cmio::ProviderProperties, cmio::Error> provider_properties(const cmio::PropertySet&) override;
  std::expected<void, cmio::Error> set_provider_properties(const cmio::ProviderProperties&) override { return {}; }

  std::shared_ptr<cmio::Provider> provider() {
    const std::lock_guard lock(provider_mutex_);
    return provider_;
  }
  DeviceSource& device_source() { return *device_source_; }

 private:
  std::unique_ptr<DeviceSource> device_source_;
  std::mutex provider_mutex_;
  std::shared_ptr<cmio::Provider> provider_;
};

// The program: builds the graph, starts the service; 1 when it cannot.
int run_extension(bool run_forever);

}  // namespace tavric_virtual_camera
