#include "platform/mac/coremediaio/client.h"

#include <map>
#include <utility>

namespace platform::mac::coremediaio::client {

namespace {

struct StreamState {
  ObjectID device = 0;
  testing::StreamSpec spec;
  QueueRef queue;
  std::shared_ptr<AlteredCallback> altered;
  bool running = false;
  std::shared_ptr<served::Server> server;
};

struct World {
  std::mutex mu;
  ObjectID next = 100;
  std::map<ObjectID, testing::DeviceSpec> devices;
  std::map<ObjectID, std::vector<ObjectID>> device_streams;
  std::map<ObjectID, StreamState> streams;
  testing::Faults faults;
  std::size_t copy_calls = 0;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

std::int32_t SimpleQueue::count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int32_t>(items_.size());
}

OSStatus SimpleQueue::enqueue(SampleBufferRef buffer) {
  std::shared_ptr<std::function<void()>> enqueued;
  {
    std::lock_guard lock(mu_);
    if (static_cast<std::int32_t>(items_.size()) >= capacity_) return kErrQueueFull;
    items_.push_back(std::move(buffer));
    enqueued = enqueued_;
  }
  if (enqueued) (*enqueued)();
  return 0;
}

void SimpleQueue::set_enqueued(std::function<void()> enqueued) {
  std::lock_guard lock(mu_);
  enqueued_ = enqueued ? std::make_shared<std::function<void()>>(std::move(enqueued)) : nullptr;
}

SampleBufferRef SimpleQueue::dequeue() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return nullptr;
  SampleBufferRef b = std::move(items_.front());
  items_.pop_front();
  return b;
}

std::expected<std::vector<ObjectID>, OSStatus> object_ids(ObjectID object, Selector selector) {
  std::lock_guard lock(world().mu);
  if (object == kSystemObject && selector == kHardwarePropertyDevices) {
    if (world().faults.list_devices != 0) return std::unexpected(world().faults.list_devices);
    std::vector<ObjectID> out;
    for (const auto& [id, d] : world().devices) out.push_back(id);
    return out;
  }
  if (selector == kDevicePropertyStreams) {
    const auto it = world().device_streams.find(object);
    if (it != world().device_streams.end()) return it->second;
  }
  return std::unexpected(kErrBadObject);
}

std::optional<std::string> device_uid(ObjectID device) {
  std::lock_guard lock(world().mu);
  const auto it = world().devices.find(device);
  return it == world().devices.end() ? std::nullopt : it->second.uid;
}

std::expected<std::uint32_t, OSStatus> stream_direction(ObjectID stream) {
  std::lock_guard lock(world().mu);
  const auto it = world().streams.find(stream);
  if (it == world().streams.end() || it->second.spec.direction_fails) return std::unexpected(kErrBadObject);
  return it->second.spec.direction;
}

std::expected<QueueRef, OSStatus> stream_copy_buffer_queue(ObjectID stream, AlteredCallback altered) {
  std::lock_guard lock(world().mu);
  ++world().copy_calls;
  const auto it = world().streams.find(stream);
  if (it == world().streams.end()) return std::unexpected(kErrBadObject);
  if (world().faults.copy_queue != 0) return std::unexpected(world().faults.copy_queue);
  if (world().faults.copy_queue_null) return QueueRef{};
  StreamState& s = it->second;
  if (!s.queue) {
    s.queue = std::make_shared<SimpleQueue>(s.spec.capacity);
    // What an application enqueues on a served sink stream is announced to its service.
    if (s.server && s.spec.direction == 0) {
      s.queue->set_enqueued([weak = std::weak_ptr<served::Server>(s.server), stream] {
        if (const auto server = weak.lock()) server->enqueued(stream);
      });
    }
  }
  s.altered = altered ? std::make_shared<AlteredCallback>(std::move(altered)) : nullptr;
  return s.queue;
}

namespace {

// Starts or stops a stream; a served one through its service, outside the
// world's lock (the service calls back into it).
OSStatus set_running(ObjectID device, ObjectID stream, bool running) {
  std::shared_ptr<served::Server> server;
  {
    std::lock_guard lock(world().mu);
    const auto it = world().streams.find(stream);
    if (it == world().streams.end() || it->second.device != device) return kErrBadObject;
    const OSStatus fault = running ? world().faults.start : world().faults.stop;
    if (fault != 0) return fault;
    server = it->second.server;
    // A stream stops taking deliveries before its service stops it.
    if (!running) it->second.running = false;
  }
  if (server) {
    if (const OSStatus st = running ? server->start_stream(stream) : server->stop_stream(stream); st != 0) return st;
  }
  std::lock_guard lock(world().mu);
  const auto it = world().streams.find(stream);
  if (it != world().streams.end()) it->second.running = running;
  return 0;
}

}  // namespace

OSStatus device_start_stream(ObjectID device, ObjectID stream) { return set_running(device, stream, true); }

OSStatus device_stop_stream(ObjectID device, ObjectID stream) { return set_running(device, stream, false); }

namespace served {

ObjectID add_device(const testing::DeviceSpec& device, const std::shared_ptr<Server>& server) {
  const ObjectID id = testing::add_device(device);
  std::lock_guard lock(world().mu);
  for (const ObjectID sid : world().device_streams[id]) world().streams[sid].server = server;
  return id;
}

SampleBufferRef take(ObjectID stream) { return testing::extension_takes(stream); }

bool deliver(ObjectID stream, const SampleBufferRef& buffer) {
  QueueRef queue;
  std::shared_ptr<AlteredCallback> altered;
  {
    std::lock_guard lock(world().mu);
    const auto it = world().streams.find(stream);
    if (it == world().streams.end() || !it->second.running || !it->second.queue) return false;
    queue = it->second.queue;
    altered = it->second.altered;
  }
  const void* token = buffer.get();
  while (queue->enqueue(buffer) == kErrQueueFull) {
    if (!queue->dequeue()) return false;
  }
  if (altered) (*altered)(stream, token);
  return true;
}

}  // namespace served

namespace testing {

void reset() {
  std::lock_guard lock(world().mu);
  world().devices.clear();
  world().device_streams.clear();
  world().streams.clear();
  world().faults = {};
  world().copy_calls = 0;
}

ObjectID add_device(DeviceSpec device) {
  std::lock_guard lock(world().mu);
  const ObjectID id = world().next++;
  std::vector<ObjectID> ids;
  for (const StreamSpec& s : device.streams) {
    const ObjectID sid = world().next++;
    world().streams.emplace(sid, StreamState{.device = id, .spec = s, .queue = nullptr, .altered = nullptr});
    ids.push_back(sid);
  }
  world().device_streams.emplace(id, std::move(ids));
  world().devices.emplace(id, std::move(device));
  return id;
}

void set_faults(const Faults& faults) {
  std::lock_guard lock(world().mu);
  world().faults = faults;
}

std::vector<ObjectID> streams_of(ObjectID device) {
  std::lock_guard lock(world().mu);
  const auto it = world().device_streams.find(device);
  return it == world().device_streams.end() ? std::vector<ObjectID>{} : it->second;
}

SampleBufferRef extension_takes(ObjectID stream) {
  QueueRef queue;
  std::shared_ptr<AlteredCallback> altered;
  {
    std::lock_guard lock(world().mu);
    const auto it = world().streams.find(stream);
    if (it == world().streams.end() || !it->second.queue) return nullptr;
    queue = it->second.queue;
    altered = it->second.altered;
  }
  SampleBufferRef b = queue->dequeue();
  if (b && altered) (*altered)(stream, b.get());
  return b;
}

bool running(ObjectID stream) {
  std::lock_guard lock(world().mu);
  const auto it = world().streams.find(stream);
  return it != world().streams.end() && it->second.running;
}

std::size_t copy_queue_calls() {
  std::lock_guard lock(world().mu);
  return world().copy_calls;
}

}  // namespace testing

}  // namespace platform::mac::coremediaio::client
