// The virtual camera producer: each decoded camera image is wrapped (no pixel
// copy) in a sample buffer and enqueued on the sink stream of the camera
// extension's device, which republishes it as "Tavric Desktop Camera".
//
//   Producer producer({});                 // connects on the first image
//   cam_sink::Platform platform(producer);
//   ...
//   producer.teardown();                   // the camera ended: stop, drain
//
// Rules:
// - The device is found by its fixed UID; while it is missing a connection
//   is tried at most once a second (when an image arrives), with one warning
//   until a connection succeeds.
// - A full queue drops the new frame, never an older one.
// - With TAVRIC_CAM_DEBUG_PNG=1 the latest image is saved at most once a
//   second as "tavric-cam-latest.png" in the home folder (owner-only, through a
//   temporary file); the file is removed when the camera ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/desktop/virtual_camera/cam_sink.h"
#include "platform/mac/coremediaio/client.h"
#include "platform/runtime/poison_mutex.h"

namespace tavric_host::cam_sink::producer {

inline constexpr std::string_view DEVICE_UID = "7E5F4A9E-19B8-4B78-8C9D-0D7A1B2C3D4E";
inline constexpr std::string_view SNAPSHOT_NAME = "tavric-cam-latest.png";
inline constexpr std::string_view SNAPSHOT_TEMP = ".tavric-cam-latest.png.tmp";

using Clock = std::chrono::steady_clock;
namespace client = platform::mac::coremediaio::client;

struct Connection {
  client::QueueRef queue;
  std::uint64_t pushed = 0;
  std::uint64_t dropped = 0;
  client::ObjectID device = 0;
  client::ObjectID stream = 0;
};

struct ProducerState {
  std::optional<Connection> producer;
  std::optional<Clock::time_point> next_try;
  bool warned_missing = false;
  bool warned_other = false;
};

class Producer final : public ImageSink {
 public:
  struct Options {
    // None: the steady clock.
    std::function<Clock::time_point()> now;
  };
  explicit Producer(Options options);

  void on_decoded(platform::mac::corevideo::PixelBufferRef image) override;
  void decoder_built() override;
  void teardown() override;
  std::uint64_t snapshots() override { return snapshots_.load(std::memory_order_relaxed); }

  std::uint64_t pushed_total() const noexcept { return pushed_total_.load(std::memory_order_relaxed); }
  std::uint64_t reclaimed_total() const noexcept { return reclaimed_total_->load(std::memory_order_relaxed); }
  std::uint64_t in_flight_total() const noexcept;

 private:
  std::optional<Connection> connect(ProducerState& state);
  void push_frame(Connection& c, platform::mac::corevideo::PixelBufferRef image);
  void snapshot(platform::mac::corevideo::PixelBufferRef image);
  void stop(Connection c);

  std::function<Clock::time_point()> now_;
  platform::runtime::PoisonMutex<ProducerState> state_;
  std::atomic<std::uint64_t> pushed_total_{0};
  // Shared with the queue-altered callback, which may outlive a connection.
  std::shared_ptr<std::atomic<std::uint64_t>> reclaimed_total_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool debug_png_;
  std::mutex snapshot_mu_;
  std::optional<Clock::time_point> last_snapshot_;
  std::optional<std::filesystem::path> snapshot_written_;
  std::atomic<std::uint64_t> snapshots_{0};
};

}  // namespace tavric_host::cam_sink::producer
