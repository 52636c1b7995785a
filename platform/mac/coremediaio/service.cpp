/*
 * Bridges a provider's streams to the client side's devices and queues. `publish` registers each
 * device and maps the new stream ids to the extension's streams; starts, stops and enqueue notices
 * then arrive by id. Sink buffers travel from the client queue through a `SinkClient` to the
 * extension's pending consumption, on the dispatch queue, while source buffers go straight from
 * the sender's thread to `deliver`. `mutex_` guards the stream map and is released before the
 * extension's source is called.
 */
#include "platform/mac/coremediaio/service.h"

#include <string>
#include <utility>

namespace platform::mac::coremediaio::service {

namespace {

constexpr std::int32_t kDefaultSinkQueue = 8;

// The sink's buffer queue size, as the extension states it.
std::int32_t sink_queue_size(StreamSource& source) {
  const auto properties = source.stream_properties({kStreamSinkBufferQueueSize});
  // An error, an unstated size and zero all fall back to the default: a stated 3 gives 3, a stated
  // 0 gives 8.
  if (!properties || !properties->sink_buffer_queue_size || *properties->sink_buffer_queue_size < 1) {
    return kDefaultSinkQueue;
  }
  return static_cast<std::int32_t>(*properties->sink_buffer_queue_size);
}

}  // namespace

CameraService::CameraService(Token /*unused*/, std::shared_ptr<Provider> provider)
    : provider_(std::move(provider)), queue_(dispatch::Queue::create("com.apple.cmio.service")) {}

// Detaches the source streams, which may outlive the service, so later sends are recorded by the
// stream again instead of being delivered.
CameraService::~CameraService() {
  for (auto& [id, served] : streams_) {
    if (served.stream->direction() == Direction::Source) served.stream->set_receiver(nullptr);
  }
}

// Publishing is a separate step because `shared_from_this` works only once a `shared_ptr` owns the
// object, which is not yet so in the constructor.
std::shared_ptr<CameraService> CameraService::serve(std::shared_ptr<Provider> provider) {
  if (!provider) return nullptr;
  auto service = std::make_shared<CameraService>(Token{}, std::move(provider));
  service->publish();
  return service;
}

void CameraService::publish() {
  for (const auto& device : provider_->devices()) {
    client::testing::DeviceSpec spec{.uid = device->id(), .streams = {}};
    const auto streams = device->streams();
    for (const auto& s : streams) {
      const bool sink = s->direction() == Direction::Sink;
      spec.streams.push_back({.direction = sink ? 0U : 1U,
                              .direction_fails = false,
                              .capacity = sink && s->source() != nullptr ? sink_queue_size(*s->source()) : 1});
    }
    const client::ObjectID id = client::served::add_device(spec, shared_from_this());
    devices_.push_back(id);
    const auto ids = client::testing::streams_of(id);
    const std::lock_guard lock(mutex_);
    // Ids are matched to streams by position, so `spec.streams` must be filled in the same order
    // as `streams`.
    for (std::size_t i = 0; i < ids.size() && i < streams.size(); ++i) {
      streams_.emplace(ids[i], Served{.stream = streams[i], .client = nullptr});
      if (streams[i]->direction() == Direction::Source) {
        // Captures the id alone, so the receiver neither keeps the service alive nor refers to it.
        streams[i]->set_receiver(
            [sid = ids[i]](const SampleBufferRef& buffer) { (void)client::served::deliver(sid, buffer); });
      }
    }
  }
}

// Hands out shared copies, so callers can use the stream and client after the lock is gone.
std::shared_ptr<Stream> CameraService::stream_of(client::ObjectID stream, Client* client) {
  const std::lock_guard lock(mutex_);
  const auto it = streams_.find(stream);
  if (it == streams_.end()) return nullptr;
  if (client != nullptr) *client = it->second.client;
  return it->second.stream;
}

OSStatus CameraService::start_stream(client::ObjectID stream) {
  const auto s = stream_of(stream);
  if (!s || s->source() == nullptr) return client::kErrBadObject;
  if (s->direction() == Direction::Sink) {
    auto app = std::make_shared<SinkClient>("sink-client-" + std::to_string(stream));
    if (!s->source()->authorized_to_start_stream_for_client(app)) return client::served::kErrUnspecified;
    {
      const std::lock_guard lock(mutex_);
      // Set before the source starts, because `hand_over` does nothing while the stream has no
      // client.
      streams_.at(stream).client = app;
    }
  }
  if (!s->source()->start_stream()) return client::served::kErrUnspecified;
  // Notices that arrived before the client was set moved nothing, so buffers enqueued before the
  // start are picked up here.
  if (s->direction() == Direction::Sink) enqueued(stream);
  return 0;
}

OSStatus CameraService::stop_stream(client::ObjectID stream) {
  const auto s = stream_of(stream);
  if (!s || s->source() == nullptr) return client::kErrBadObject;
  // A refused stop returns early, leaving the client and the pending consumptions in place.
  if (!s->source()->stop_stream()) return client::served::kErrUnspecified;
  if (s->direction() == Direction::Sink) {
    // After the buffers already on their way: the consumption the extension
    // still waits on ends with an error, as the stream is gone.
    queue_->async([s] {
      while (s->fail_next_consumption({"CMIOExtensionErrorDomain", -1})) {
      }
    });
    const std::lock_guard lock(mutex_);
    streams_.at(stream).client = nullptr;
  }
  return 0;
}

// Returns without waiting for the hand-over. The weak reference means a queued notice does not
// keep the service alive; if the service is gone, the notice does nothing.
void CameraService::enqueued(client::ObjectID stream) {
  queue_->async([weak = weak_from_this(), stream] {
    if (const auto self = weak.lock()) self->hand_over(stream);
  });
}

// One buffer per consumption the extension asked for; the rest stay on the
// application's queue, which is what keeps it bounded.
void CameraService::hand_over(client::ObjectID stream) {
  Client app;
  const auto s = stream_of(stream, &app);
  if (!s || !app) return;
  // Counted afresh each round, since a completion may ask for the next buffer. With three buffers
  // queued and one request that is not renewed, one is taken and two stay.
  while (s->pending_consumptions() > 0) {
    auto buffer = client::served::take(stream);
    if (!buffer) return;
    // Passing through the `SinkClient` gives the buffer its sequence number, which restarts at 1
    // with the new client made at each start.
    app->enqueue(std::move(buffer));
    if (!s->complete_next_consumption()) return;
  }
}

}  // namespace platform::mac::coremediaio::service
