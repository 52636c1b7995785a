// The sink stream: consumes the sink client's buffers one at a time and sends
// each image, retimed, on the source stream.
#include <cstdio>

#include "tavric-virtual-camera/extension.h"

namespace tavric_virtual_camera {

SinkStreamSource::SinkStreamSource(std::vector<cmio::StreamFormat> formats, std::shared_ptr<cmio::Stream> source_stream,
                                   LastRealFrame last_real_frame)
    : formats_(std::move(formats)),
      properties_{static_cast<std::uint64_t>(property_number(0)), FRAME_DURATION,
                  static_cast<std::uint32_t>(property_number(3)), static_cast<std::uint32_t>(property_number(1))},
      source_stream_(std::move(source_stream)),
      last_real_frame_(std::move(last_real_frame)) {}

cmio::PropertySet SinkStreamSource::available_properties() const {
  return {cmio::kStreamActiveFormatIndex, cmio::kStreamFrameDuration, cmio::kStreamSinkBufferQueueSize,
          cmio::kStreamSinkBuffersRequiredForStartup};
}

std::expected<cmio::StreamProperties, cmio::Error> SinkStreamSource::stream_properties(const cmio::PropertySet&) {
  return properties_;
}

bool SinkStreamSource::authorized_to_start_stream_for_client(const cmio::Client& client) {
  const std::lock_guard lock(client_mutex_);
  client_ = client;
  return true;
}

void SinkStreamSource::set_stream(std::shared_ptr<cmio::Stream> stream) {
  const std::lock_guard lock(stream_mutex_);
  stream_ = std::move(stream);
}

std::shared_ptr<cmio::Stream> SinkStreamSource::stream() const {
  const std::lock_guard lock(stream_mutex_);
  return stream_;
}

std::expected<void, cmio::Error> SinkStreamSource::start_stream() {
  cam_log("sink startStream");
  if (running_.exchange(true)) return {};
  bool has_client = false;
  {
    const std::lock_guard lock(client_mutex_);
    has_client = client_ != nullptr;
  }
  if (!stream() || !has_client) {
    running_.store(false);
    return std::unexpected(cmio::Error{ERROR_DOMAIN, 2});
  }
  consume_next(generation_.fetch_add(1) + 1);
  return {};
}

std::expected<void, cmio::Error> SinkStreamSource::stop_stream() {
  cam_log("sink stopStream");
  running_.store(false);
  generation_.fetch_add(1);
  const std::lock_guard lock(client_mutex_);
  client_.reset();
  return {};
}

bool SinkStreamSource::current(std::uint64_t generation) const {
  return running_.load() && generation_.load() == generation;
}

void SinkStreamSource::consume_next(std::uint64_t generation) {
  if (!current(generation)) return;
  auto stream = this->stream();
  cmio::Client client;
  {
    const std::lock_guard lock(client_mutex_);
    client = client_;
  }
  if (!stream || !client) return;
  stream->consume_sample_buffer_from_client(
      client, [self = shared_from_this(), generation](const cmio::SampleBufferRef& buffer, std::uint64_t sequence,
                                                      std::uint32_t discontinuity, bool /*has_more*/,
                                                      const std::optional<cmio::Error>& error) {
        self->completed(generation, buffer, sequence, discontinuity, error);
      });
}

void SinkStreamSource::completed(std::uint64_t generation, const cmio::SampleBufferRef& buffer, std::uint64_t sequence,
                                 std::uint32_t discontinuity, const std::optional<cmio::Error>& error) {
  if (current(generation)) {
    handle_consumed(generation, buffer, sequence, discontinuity, error);
  } else {
    acknowledge_discarded(buffer, sequence, error);
  }
  // One buffer in flight: the next is asked for only once this one is done.
  if (current(generation)) consume_next(generation);
}

namespace {

// The host time of a consumption, none without a buffer.
std::optional<std::pair<cmio::Time, std::uint64_t>> consumed_host_time(const cmio::SampleBufferRef& buffer,
                                                                       const std::optional<cmio::Error>& error) {
  if (error) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&*error)));  // NOLINT
    cam_log(std::string("sink consume error=") + text);
  }
  if (!buffer) return std::nullopt;
  const cmio::Time now = cmio::host_clock_now();
  return std::pair{now, host_ns(now)};
}

}  // namespace

void SinkStreamSource::handle_consumed(std::uint64_t generation, const cmio::SampleBufferRef& buffer,
                                       std::uint64_t sequence, std::uint32_t discontinuity,
                                       const std::optional<cmio::Error>& error) {
  const auto taken = consumed_host_time(buffer, error);
  if (!taken) return;
  const auto [now, ns] = *taken;
  if (!current(generation)) {
    notify_consumed(sequence, ns);
    return;
  }
  const cv::PixelBufferRef image = buffer->image.get();
  if (image == nullptr) cam_log("sink consumed buffer has no image");
  if (!buffer->format) cam_log("sink consumed buffer has no format");
  if (image != nullptr && buffer->format) {
    cmio::SampleBufferRef retimed;
    const auto status =
        cmio::sample_buffer_create_ready_with_image_buffer(image, buffer->format, {FRAME_DURATION, now, {}}, &retimed);
    if (status != 0) {
      cam_log("sink retime status=" + std::to_string(status));
    } else if (!retimed) {
      cam_log("sink retime returned null");
    } else {
      source_stream_->send_sample_buffer(retimed, discontinuity, ns);
      last_real_frame_->store(ns, std::memory_order_release);
    }
  }
  notify_consumed(sequence, ns);
  if (sequence % 30 == 0) cam_log("sink consumed n=" + std::to_string(sequence));
}

void SinkStreamSource::acknowledge_discarded(const cmio::SampleBufferRef& buffer, std::uint64_t sequence,
                                             const std::optional<cmio::Error>& error) {
  const auto taken = consumed_host_time(buffer, error);
  if (!taken) return;
  notify_consumed(sequence, taken->second);
  if (sequence % 30 == 0) cam_log("sink discarded stale n=" + std::to_string(sequence));
}

void SinkStreamSource::notify_consumed(std::uint64_t sequence, std::uint64_t ns) {
  const std::lock_guard lock(stream_mutex_);
  if (stream_) stream_->notify_scheduled_output_changed({sequence, ns});
}

}  // namespace tavric_virtual_camera
