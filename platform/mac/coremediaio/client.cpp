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
  std::lock_guard lock(mu_);
  if (static_cast<std::int32_t>(items_.size()) >= capacity_) return kErrQueueFull;
  items_.push_back(std::move(buffer));
  return 0;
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
  if (!s.queue) s.queue = std::make_shared<SimpleQueue>(s.spec.capacity);
  s.altered = altered ? std::make_shared<AlteredCallback>(std::move(altered)) : nullptr;
  return s.queue;
}

OSStatus device_start_stream(ObjectID device, ObjectID stream) {
  std::lock_guard lock(world().mu);
  const auto it = world().streams.find(stream);
  if (it == world().streams.end() || it->second.device != device) return kErrBadObject;
  if (world().faults.start != 0) return world().faults.start;
  it->second.running = true;
  return 0;
}

OSStatus device_stop_stream(ObjectID device, ObjectID stream) {
  std::lock_guard lock(world().mu);
  const auto it = world().streams.find(stream);
  if (it == world().streams.end() || it->second.device != device) return kErrBadObject;
  if (world().faults.stop != 0) return world().faults.stop;
  it->second.running = false;
  return 0;
}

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
