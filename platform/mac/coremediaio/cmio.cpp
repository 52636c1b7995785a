/*
 * Implements the in-process CoreMediaIO objects: value constructors, a per-client buffer queue,
 * and the stream, device and provider containers. A sink buffer enters through
 * `SinkClient::enqueue`, and `Stream::complete_next_consumption` pairs it with the oldest request
 * left by `consume_sample_buffer_from_client`. A source buffer enters through `send_sample_buffer`
 * and goes either to the receiver or into the recorded list. Each object guards its lists with its
 * own mutex, and receivers and completions run after that mutex is released, so they may call back
 * into the stream.
 */
#include "platform/mac/coremediaio/cmio.h"

#include <algorithm>
#include <atomic>

#include "platform/mac/dispatch/timer.h"

namespace platform::mac::coremediaio {

OSStatus video_format_description_create(std::uint32_t codec, std::int32_t width, std::int32_t height,
                                         FormatDescriptionRef* out) {
  // On refusal `*out` is left untouched, so a description the caller already holds there survives.
  if (out == nullptr || width <= 0 || height <= 0) return kSampleBufferRequiredParameterMissing;
  *out = std::make_shared<const FormatDescription>(FormatDescription{codec, width, height});
  return 0;
}

OSStatus sample_buffer_create_ready_with_image_buffer(cv::PixelBufferRef image, FormatDescriptionRef format,
                                                      const SampleTiming& timing, SampleBufferRef* out) {
  // Checked before anything is built, so a refused call takes no reference on the image and leaves
  // `*out` as it was.
  if (out == nullptr || image == nullptr || !format) return kSampleBufferRequiredParameterMissing;
  *out = std::make_shared<const SampleBuffer>(
      SampleBuffer{cv::PixelBufferHandle::share(image), std::move(format), timing});
  return 0;
}

Time host_clock_now() { return Time{static_cast<std::int64_t>(platform::mac::dispatch::now_ns()), 1'000'000'000}; }

namespace {
// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> g_number_create_fails{false};
}  // namespace

NumberRef number_create(std::int64_t value) {
  if (g_number_create_fails.load(std::memory_order_relaxed)) return nullptr;
  return std::make_shared<const Number>(Number{value});
}

namespace testing {
void set_number_create_fails(bool fails) noexcept { g_number_create_fails.store(fails, std::memory_order_relaxed); }
}  // namespace testing

// The number is assigned under the same lock as the push, so queue order and sequence order agree
// even with several enqueuing threads: the first two buffers get 1 and 2.
void SinkClient::enqueue(SampleBufferRef buffer, std::uint32_t discontinuity) {
  const std::lock_guard lock(mutex_);
  queue_.push_back({std::move(buffer), next_sequence_++, discontinuity});
}

std::optional<SinkClient::Queued> SinkClient::take() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto q = std::move(queue_.front());
  queue_.pop_front();
  return q;
}

Stream::Stream(std::string name, std::string id, Direction direction, ClockType clock, StreamSource* source)
    : name_(std::move(name)), id_(std::move(id)), direction_(direction), clock_(clock), source_(source) {}

// Copies the shared pointer under the lock and calls through the copy, so a receiver replaced
// meanwhile stays alive until this call returns.
void Stream::send_sample_buffer(SampleBufferRef buffer, std::uint32_t discontinuity, std::uint64_t host_time_ns) {
  std::shared_ptr<std::function<void(const SampleBufferRef&)>> receiver;
  {
    const std::lock_guard lock(mutex_);
    receiver = receiver_;
    // The buffer is moved from only when there is no receiver; otherwise it must stay intact for
    // the call below.
    if (!receiver) sent_.push_back({std::move(buffer), discontinuity, host_time_ns});
  }
  // Outside the lock: the receiver hands the buffer on to the service's clients.
  if (receiver) (*receiver)(buffer);
}

void Stream::set_receiver(std::function<void(const SampleBufferRef&)> receiver) {
  const std::lock_guard lock(mutex_);
  // An empty function is stored as a null pointer, which is what `send_sample_buffer` tests;
  // passing one therefore turns recording into `sent_` back on. A send that has already copied the
  // old receiver may still call it after this returns.
  receiver_ = receiver ? std::make_shared<std::function<void(const SampleBufferRef&)>>(std::move(receiver)) : nullptr;
}

// Only queues the request. The completion runs later, on the thread that calls
// `complete_next_consumption` or `fail_next_consumption`.
void Stream::consume_sample_buffer_from_client(const Client& client, ConsumeCompletion completion) {
  const std::lock_guard lock(mutex_);
  pending_.push_back({client, std::move(completion)});
}

void Stream::notify_scheduled_output_changed(const ScheduledOutput& output) {
  const std::lock_guard lock(mutex_);
  notices_.push_back(output);
}

std::vector<Stream::Sent> Stream::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<ScheduledOutput> Stream::notices() const {
  const std::lock_guard lock(mutex_);
  return notices_;
}

std::size_t Stream::pending_consumptions() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

// The request leaves `pending_` only once a buffer has been obtained, so a false return changes
// nothing. The client's mutex is taken while the stream's is held; code that needs both must keep
// that order.
bool Stream::complete_next_consumption(bool has_more) {
  Pending p;
  std::optional<SinkClient::Queued> queued;
  {
    const std::lock_guard lock(mutex_);
    if (pending_.empty() || !pending_.front().client) return false;
    queued = pending_.front().client->take();
    // With an empty client queue the request stays at the front and can be completed after a later
    // enqueue.
    if (!queued) return false;
    p = std::move(pending_.front());
    pending_.pop_front();
  }
  // Outside the lock: the completion may ask for the next buffer.
  p.completion(queued->buffer, queued->sequence, queued->discontinuity, has_more, std::nullopt);
  return true;
}

// Does not look at the client's queue, so buffers waiting there are kept.
bool Stream::fail_next_consumption(const Error& error) {
  Pending p;
  {
    const std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    p = std::move(pending_.front());
    pending_.pop_front();
  }
  // Sequence 0 cannot be mistaken for a real buffer, since `SinkClient` counts from 1.
  p.completion(nullptr, 0, 0, false, error);
  return true;
}

Device::Device(std::string name, std::string id, std::optional<std::string> legacy_id, DeviceSource* source)
    : name_(std::move(name)), id_(std::move(id)), legacy_id_(std::move(legacy_id)), source_(source) {}

std::expected<void, Error> Device::add_stream(std::shared_ptr<Stream> stream) {
  const std::lock_guard lock(mutex_);
  // The null test must come first, as the search dereferences `stream`. Identity is the id string,
  // so a different object with an id already present is refused too.
  if (!stream || std::ranges::any_of(streams_, [&](const auto& s) { return s->id() == stream->id(); })) {
    return std::unexpected(Error{"CMIOExtensionErrorDomain", -1});
  }
  streams_.push_back(std::move(stream));
  return {};
}

std::vector<std::shared_ptr<Stream>> Device::streams() const {
  // Returns a copy, so callers can walk the streams without holding the lock while others are
  // added.
  const std::lock_guard lock(mutex_);
  return streams_;
}

std::expected<void, Error> Provider::add_device(std::shared_ptr<Device> device) {
  const std::lock_guard lock(mutex_);
  if (!device) return std::unexpected(Error{"CMIOExtensionErrorDomain", -1});
  devices_.push_back(std::move(device));
  return {};
}

std::vector<std::shared_ptr<Device>> Provider::devices() const {
  const std::lock_guard lock(mutex_);
  return devices_;
}

namespace {
std::mutex g_service_mutex;
std::shared_ptr<Provider> g_service;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace

// Replaces any earlier provider; the global shares ownership, so the provider lives at least until
// the next call, and passing null clears it.
void Provider::start_service(const std::shared_ptr<Provider>& provider) {
  const std::lock_guard lock(g_service_mutex);
  g_service = provider;
}

std::shared_ptr<Provider> Provider::started_provider() {
  const std::lock_guard lock(g_service_mutex);
  return g_service;
}

}  // namespace platform::mac::coremediaio
