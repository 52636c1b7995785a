#include "tavric-app/scripted_camera.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/coremediaio/client.h"
#include "platform/mac/coremediaio/service.h"
#include "platform/mac/imageio/imageio.h"
#include "tavric-virtual-camera/extension.h"

namespace tavric_app {
namespace {

namespace client = ::platform::mac::coremediaio::client;
namespace service = ::platform::mac::coremediaio::service;
namespace fs = std::filesystem;
constexpr std::string_view kScriptedCameraTarget = "tavric_app";
constexpr auto kPictureEvery = std::chrono::milliseconds(500);

// The extension's process: it stays for the life of the program, as the
// system keeps an activated extension running.
struct CameraExtensionProcess {
  std::unique_ptr<tavric_virtual_camera::ProviderSource> provider_source;
  std::shared_ptr<service::CameraService> service;
};

std::optional<client::ObjectID> camera_of_uid() {
  for (const client::ObjectID id : client::object_ids(client::kSystemObject, client::kHardwarePropertyDevices)
                                       .value_or(std::vector<client::ObjectID>{})) {
    if (client::device_uid(id) == std::optional<std::string>(tavric_virtual_camera::DEVICE_ID)) return id;
  }
  return std::nullopt;
}

std::optional<client::ObjectID> served_camera_device() {
  static std::mutex mu;
  const std::lock_guard lock(mu);
  if (auto id = camera_of_uid()) return id;
  auto provider_source = tavric_virtual_camera::ProviderSource::create();
  auto served = provider_source ? service::CameraService::serve(provider_source->provider()) : nullptr;
  if (!served || served->device_ids().empty()) {
    TAVRIC_WARN(kScriptedCameraTarget,
                "scripted Mac: the camera extension did not start; the virtual camera has no device");
    return std::nullopt;
  }
  const client::ObjectID id = served->device_ids().front();
  // Reachable for the life of the process, like the extension's own.
  static const CameraExtensionProcess* const extension =
      new CameraExtensionProcess{std::move(provider_source), std::move(served)};
  (void)extension;
  TAVRIC_INFO(kScriptedCameraTarget, "scripted Mac: the camera service runs the camera extension", {"device_id", id});
  return id;
}

// What the reading application keeps of the source stream: the newest
// picture, written to the file. Shared with the queue's callback, which may
// still be running on the camera's queues as the application goes.
class LatestPicture {
 public:
  explicit LatestPicture(fs::path path) : path_(std::move(path)), temp_(fs::path(path_) += ".tmp") {}

  // The newest buffer on the queue; written when the last write is old enough.
  void take(const client::QueueRef& queue) {
    ::platform::mac::coremediaio::SampleBufferRef latest;
    while (auto b = queue->dequeue()) latest = std::move(b);
    if (!latest || !latest->image) return;
    const std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (last_write_ && now - *last_write_ < kPictureEvery) return;
    last_write_ = now;
    if (!::platform::mac::imageio::write_png(temp_, latest->image.get())) return;
    std::error_code ec;
    fs::rename(temp_, path_, ec);
  }

 private:
  fs::path path_;
  fs::path temp_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
};

std::optional<client::ObjectID> camera_source_stream(client::ObjectID device) {
  for (const client::ObjectID s :
       client::object_ids(device, client::kDevicePropertyStreams).value_or(std::vector<client::ObjectID>{})) {
    if (const auto direction = client::stream_direction(s); direction && *direction == 1U) return s;
  }
  return std::nullopt;
}

// The reading application: the camera's source stream, started as a Mac
// application opens a camera, and stopped when it goes.
class CameraReading final : public ScriptedCamera {
 public:
  explicit CameraReading(fs::path path) : latest_(std::make_shared<LatestPicture>(std::move(path))) {}
  CameraReading(const CameraReading&) = delete;
  CameraReading& operator=(const CameraReading&) = delete;
  ~CameraReading() override {
    if (!stream_) return;
    (void)client::device_stop_stream(device_, *stream_);
    (void)client::stream_copy_buffer_queue(*stream_, nullptr);
  }

  std::expected<void, std::string> start(client::ObjectID device) {
    const auto stream = camera_source_stream(device);
    if (!stream) return std::unexpected("the camera has no source stream");
    auto weak_queue = std::make_shared<std::weak_ptr<client::SimpleQueue>>();
    auto queue =
        client::stream_copy_buffer_queue(*stream, [latest = latest_, weak_queue](client::ObjectID, const void*) {
          if (const auto q = weak_queue->lock()) latest->take(q);
        });
    if (!queue || !*queue) return std::unexpected("the source stream has no queue");
    *weak_queue = *queue;
    if (const auto st = client::device_start_stream(device, *stream); st != 0) {
      (void)client::stream_copy_buffer_queue(*stream, nullptr);
      return std::unexpected("the source stream did not start: " + std::to_string(st));
    }
    device_ = device;
    stream_ = stream;
    queue_ = *queue;
    return {};
  }

 private:
  std::shared_ptr<LatestPicture> latest_;
  client::ObjectID device_ = 0;
  std::optional<client::ObjectID> stream_;
  client::QueueRef queue_;
};

}  // namespace

std::unique_ptr<ScriptedCamera> add_scripted_virtual_camera() {
  const auto device = served_camera_device();
  if (!device) return nullptr;
  // The value holds the text the view points into.
  const auto record = ::platform::env::read("TAVRIC_SCRIPTED_VIRTUAL_CAMERA_RECORD");
  const std::optional<std::string_view> text = record.text();
  if (!text || text->empty()) return nullptr;
  auto reading = std::make_unique<CameraReading>(fs::path(std::string(*text)));
  if (auto started = reading->start(*device); !started) {
    TAVRIC_WARN(kScriptedCameraTarget, "scripted Mac: the camera's reading application did not start",
                {"error", started.error()});
    return nullptr;
  }
  return reading;
}

}  // namespace tavric_app
