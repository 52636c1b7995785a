/*
 * Feeds decoded camera images to the virtual camera device through a CoreMediaIO sink stream.
 * on_decoded connects when there is no connection and a retry is due, then push_frame wraps the
 * image in a sample buffer and enqueues it; the queue callback counts buffers as they are
 * reclaimed. Connection and retry state sit under the state lock, while the optional debug PNG has
 * a lock of its own. teardown takes the connection out, stops the stream and removes the snapshot,
 * after which a new image can connect again.
 */
#include "host/desktop/virtual_camera/producer.h"

#include <string>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/imageio/imageio.h"

namespace tavric_host::cam_sink::producer {

namespace cv = platform::mac::corevideo;
namespace cmio = platform::mac::coremediaio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavric_host::cam_producer";
constexpr std::uint64_t kLogEvery = 60;
constexpr auto kRetry = std::chrono::seconds(1);
constexpr auto kSnapshotEvery = std::chrono::milliseconds(1'000);

// Why a connection attempt ended. The two missing flags mark a search that ran but found nothing;
// otherwise `call` and `status` name the call that failed.
struct Failure {
  std::string call;
  cmio::OSStatus status = -1;
  bool missing_device = false;
  bool missing_sink = false;
};

std::string_view role(std::uint32_t direction) {
  if (direction == 0) return "output/sink";
  if (direction == 1) return "input/source";
  return "unknown";
}

std::expected<client::ObjectID, Failure> find_device() {
  const auto devices = client::object_ids(client::kSystemObject, client::kHardwarePropertyDevices);
  if (!devices) return std::unexpected(Failure{.call = "enumerate devices", .status = devices.error()});
  for (const client::ObjectID d : *devices) {
    if (client::device_uid(d) == DEVICE_UID) return d;
  }
  return std::unexpected(Failure{.call = {}, .status = 0, .missing_device = true});
}

std::expected<client::ObjectID, Failure> find_sink_stream(client::ObjectID device) {
  const auto streams = client::object_ids(device, client::kDevicePropertyStreams);
  if (!streams) return std::unexpected(Failure{.call = "enumerate device streams", .status = streams.error()});
  std::optional<client::ObjectID> sink;
  // The loop goes on after a match so that every stream is logged; the first one with direction 0
  // wins. A stream whose direction cannot be read is passed over and does not fail the connection.
  for (const client::ObjectID s : *streams) {
    const auto direction = client::stream_direction(s);
    if (!direction) {
      TAVRIC_WARN(kTarget, "virtual camera producer: stream direction read failed", {"stream_id", s},
                  {"call", std::string_view("read stream direction")}, {"status", direction.error()});
      continue;
    }
    TAVRIC_INFO(kTarget, "virtual camera producer: enumerated stream", {"device_id", device}, {"stream_id", s},
                {"legacy_direction", *direction}, {"role", role(*direction)});
    if (*direction == 0 && !sink) sink = s;
  }
  if (!sink) return std::unexpected(Failure{.call = {}, .status = 0, .missing_device = false, .missing_sink = true});
  return *sink;
}

}  // namespace

// A caller's clock replaces the default for both retry and snapshot pacing. The environment is
// read once, here, and any value other than exactly "1" leaves snapshots off.
Producer::Producer(Options options)
    : now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      debug_png_(platform::env::read("TAVRIC_CAM_DEBUG_PNG").bytes() == "1") {}

std::uint64_t Producer::in_flight_total() const noexcept {
  // A push is counted after its enqueue, so the callback may count the same buffer first. With 5
  // pushed and 6 reclaimed the unsigned difference would wrap; it is reported as 0.
  const std::uint64_t pushed = pushed_total();
  const std::uint64_t reclaimed = reclaimed_total();
  return pushed > reclaimed ? pushed - reclaimed : 0;
}

std::optional<Connection> Producer::connect(ProducerState& state) {
  // Warns once for each of two kinds: a missing device has its own flag, while a missing sink
  // stream and a failed call share the other, so whichever comes first silences the second. A
  // successful connection or a teardown clears both.
  auto fail = [&](const Failure& f) -> std::optional<Connection> {
    if (f.missing_device) {
      if (!std::exchange(state.warned_missing, true)) {
        TAVRIC_WARN(kTarget, "virtual camera producer: Tavric device not found; will retry",
                    {"device_uid", DEVICE_UID});
      }
    } else if (!std::exchange(state.warned_other, true)) {
      if (f.missing_sink) {
        TAVRIC_WARN(kTarget, "virtual camera producer: Tavric device has no output/sink stream; will retry");
      } else {
        TAVRIC_WARN(kTarget, "virtual camera producer: CMIO connection failed; will retry",
                    {"call", std::string_view(f.call)}, {"status", f.status});
      }
    }
    return std::nullopt;
  };
  const auto device = find_device();
  if (!device) return fail(device.error());
  const auto stream = find_sink_stream(*device);
  if (!stream) return fail(stream.error());
  // The callback holds its own copy of the counter's pointer and not `this`, so it does not reach
  // into the producer.
  auto reclaimed = reclaimed_total_;
  const auto queue = client::stream_copy_buffer_queue(*stream, [reclaimed](client::ObjectID, const void* token) {
    if (token != nullptr) reclaimed->fetch_add(1, std::memory_order_relaxed);
  });
  if (!queue) return fail({.call = "CMIOStreamCopyBufferQueue", .status = queue.error()});
  if (!*queue) return fail({.call = "CMIOStreamCopyBufferQueue(null)", .status = -1});
  // The stream is started last, once its queue and callback are in place.
  if (const auto st = client::device_start_stream(*device, *stream); st != 0) {
    return fail({.call = "CMIODeviceStartStream", .status = st});
  }
  TAVRIC_INFO(kTarget, "virtual camera producer: connected to output/sink stream", {"device_id", *device},
              {"stream_id", *stream}, {"capacity", (*queue)->capacity()});
  state.next_try.reset();
  state.warned_missing = false;
  state.warned_other = false;
  return Connection{.queue = *queue, .pushed = 0, .dropped = 0, .device = *device, .stream = *stream};
}

void Producer::push_frame(Connection& c, cv::PixelBufferRef image) {
  // Capacity and count are read before the enqueue, which is why the success log reports count +
  // 1. A capacity below 1 is treated as full.
  const std::int32_t capacity = c.queue->capacity();
  const std::int32_t count = c.queue->count();
  std::string_view reason;
  cmio::OSStatus status = 0;
  if (count >= capacity || capacity < 1) {
    reason = "queue full";
  } else {
    // An empty `reason` stands for success from here on; each failing step sets it and skips the
    // steps after it.
    cmio::FormatDescriptionRef format;
    cmio::SampleBufferRef sample;
    status = cmio::video_format_description_create(cmio::kCodecType32BGRA, static_cast<std::int32_t>(cv::width(image)),
                                                   static_cast<std::int32_t>(cv::height(image)), &format);
    if (status != 0) {
      reason = "CMVideoFormatDescriptionCreateForImageBuffer";
    } else if (status = cmio::sample_buffer_create_ready_with_image_buffer(
                   image, format,
                   {.duration = {.value = 1, .timescale = 30}, .presentation = cmio::host_clock_now(), .decode = {}},
                   &sample);
               status != 0) {
      reason = "CMSampleBufferCreateReadyWithImageBuffer";
    } else if (status = c.queue->enqueue(std::move(sample)); status != 0) {
      reason = "CMSimpleQueueEnqueue";
    }
  }
  if (reason.empty()) {
    ++c.pushed;
    // c.pushed starts at zero with each connection, while this total carries on across them.
    // Logging follows the connection's count: frames 1, 60, 120 and so on.
    const std::uint64_t total = pushed_total_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (c.pushed == 1 || c.pushed % kLogEvery == 0) {
      TAVRIC_INFO(kTarget, "virtual camera producer: frame enqueued", {"pushed", c.pushed}, {"dropped", c.dropped},
                  {"pushed_total", total}, {"reclaimed_total", reclaimed_total()},
                  {"in_flight_total", in_flight_total()}, {"queue_count", count + 1}, {"queue_capacity", capacity});
    }
    return;
  }
  ++c.dropped;
  if (c.dropped == 1 || c.dropped % kLogEvery == 0) {
    TAVRIC_WARN(kTarget, "virtual camera producer: frame dropped", {"dropped", c.dropped}, {"reason", reason},
                {"status", status});
  }
}

void Producer::on_decoded(cv::PixelBufferRef image) {
  if (image == nullptr) return;
  {
    auto state = state_.lock_or_panic("camera producer state");
    if (!state->producer) {
      const auto now = now_();
      if (!state->next_try || *state->next_try <= now) {
        // The next attempt is scheduled before connecting, so a failure leaves it standing: after
        // one at 10 s, images pass without a device search until 11 s. A success clears it inside
        // connect.
        state->next_try = now + kRetry;
        state->producer = connect(*state);
      }
    }
    if (state->producer) push_frame(*state->producer, image);
  }
  // Runs after the state lock is released, so writing a PNG does not hold it, and whether or not
  // the image was pushed.
  snapshot(image);
}

void Producer::snapshot(cv::PixelBufferRef image) {
  if (!debug_png_) return;
  std::lock_guard lock(snapshot_mu_);
  const auto now = now_();
  if (last_snapshot_ && now - *last_snapshot_ < kSnapshotEvery) return;
  // Set before the write is tried, so a failed snapshot also waits out the full second.
  last_snapshot_ = now;
  const platform::env::Value home_var = platform::env::read("HOME");
  const auto home = home_var.text();
  if (!home || home->empty()) return;
  const fs::path dir(*home);
  // The image is written under a temporary name and renamed within the same directory, so a reader
  // of the final name does not see a half-written PNG. The path is remembered and the count raised
  // only once the rename succeeds.
  const fs::path temp = dir / SNAPSHOT_TEMP;
  if (!platform::mac::imageio::write_png(temp, image)) return;
  std::error_code ec;
  fs::rename(temp, dir / SNAPSHOT_NAME, ec);
  if (ec) return;
  snapshot_written_ = dir / SNAPSHOT_NAME;
  snapshots_.fetch_add(1, std::memory_order_relaxed);
}

void Producer::decoder_built() {
  std::lock_guard lock(snapshot_mu_);
  // With no last time the next image is written at once, without waiting out the interval.
  last_snapshot_.reset();
  snapshots_.store(0, std::memory_order_relaxed);
}

// Owns the connection and ends it in order: stop the stream, unregister the callback, then drain.
// With the callback gone first, a drained buffer is counted as reclaimed here and not a second
// time there. A failed unregister is logged and does not end the cleanup.
void Producer::stop(Connection c) {
  const cmio::OSStatus stopped = client::device_stop_stream(c.device, c.stream);
  if (stopped != 0) TAVRIC_WARN(kTarget, "virtual camera producer: CMIODeviceStopStream failed", {"status", stopped});
  if (const auto unregistered = client::stream_copy_buffer_queue(c.stream, nullptr); !unregistered) {
    TAVRIC_WARN(kTarget, "virtual camera producer: queue callback unregister failed", {"status", unregistered.error()});
  }
  std::uint64_t drained = 0;
  // After a failed stop the device may still be reading the queue, so its buffers are neither
  // taken out nor counted as reclaimed here.
  if (stopped != 0) {
    TAVRIC_WARN(kTarget, "virtual camera producer: residual queue not drained after failed stop");
  } else {
    while (c.queue->dequeue()) {
      ++drained;
      reclaimed_total_->fetch_add(1, std::memory_order_relaxed);
    }
  }
  c.queue.reset();
  TAVRIC_INFO(kTarget, "virtual camera producer: sink stream stopped", {"pushed", c.pushed}, {"dropped", c.dropped},
              {"drained", drained}, {"pushed_total", pushed_total()}, {"reclaimed_total", reclaimed_total()},
              {"in_flight_total", in_flight_total()});
}

void Producer::teardown() {
  // The connection is moved out under the lock and stopped after its release, so the device calls
  // and the drain do not block on_decoded. Clearing the retry time lets the next camera's first
  // image connect at once.
  std::optional<Connection> taken;
  {
    auto state = state_.lock_or_panic("camera producer state");
    state->next_try.reset();
    state->warned_missing = false;
    state->warned_other = false;
    taken = std::exchange(state->producer, std::nullopt);
  }
  if (taken) stop(std::move(*taken));
  // The viewer's image does not outlive its camera.
  std::lock_guard lock(snapshot_mu_);
  // Set only by a completed snapshot, so a file of that name which this producer did not write is
  // left alone. An error from the removal is ignored.
  if (snapshot_written_) {
    std::error_code ec;
    fs::remove(*snapshot_written_, ec);
    snapshot_written_.reset();
  }
}

}  // namespace tavric_host::cam_sink::producer
