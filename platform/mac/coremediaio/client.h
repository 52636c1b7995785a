// CoreMediaIO as an application that feeds a camera extension's sink stream
// sees it: the system object's device list, a device's UID and streams, a
// stream's direction, the stream's simple buffer queue with its
// queue-altered callback, and starting and stopping the stream.
//
//   auto devices = client::object_ids(client::kSystemObject, client::kHardwarePropertyDevices);
//   auto queue = client::stream_copy_buffer_queue(stream, on_altered);
//   client::device_start_stream(device, stream);
//   (*queue)->enqueue(sample);      // the extension takes it off the queue
//
// Tests script the world (`client::testing`): devices and their streams,
// queue capacities, failing calls, and the extension taking buffers. A
// device may instead be served by a camera service (`served`, see
// service.h): starting and stopping its streams starts and stops the
// extension's, what is enqueued on a sink stream's queue is announced to the
// service, and the service fills a source stream's queue.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/coremediaio/cmio.h"

namespace platform::mac::coremediaio::client {

using ObjectID = std::uint32_t;
using Selector = std::uint32_t;

inline constexpr ObjectID kSystemObject = 1;
inline constexpr Selector kHardwarePropertyDevices = 0x64657623;  // 'dev#'
inline constexpr Selector kDevicePropertyStreams = 0x73746d23;    // 'stm#'
inline constexpr OSStatus kErrBadObject = 0x216F626A;             // '!obj'
inline constexpr OSStatus kErrQueueFull = -12764;

// A fixed-capacity queue of sample buffers, shared by producer and extension.
class SimpleQueue {
 public:
  explicit SimpleQueue(std::int32_t capacity) : capacity_(capacity) {}
  std::int32_t capacity() const noexcept { return capacity_; }
  std::int32_t count() const;
  OSStatus enqueue(SampleBufferRef buffer);
  SampleBufferRef dequeue();
  // Called after each enqueue that took a buffer, outside the queue's lock.
  void set_enqueued(std::function<void()> enqueued);

 private:
  std::int32_t capacity_;
  mutable std::mutex mu_;
  std::deque<SampleBufferRef> items_;
  std::shared_ptr<std::function<void()>> enqueued_;
};
using QueueRef = std::shared_ptr<SimpleQueue>;

// The queue-altered notice: the token of the buffer the extension took.
using AlteredCallback = std::function<void(ObjectID stream, const void* token)>;

// The object ids a property lists (devices of the system, streams of a device).
std::expected<std::vector<ObjectID>, OSStatus> object_ids(ObjectID object, Selector selector);
std::optional<std::string> device_uid(ObjectID device);
// 0: output (sink), 1: input (source).
std::expected<std::uint32_t, OSStatus> stream_direction(ObjectID stream);
// The stream's queue; a null callback unregisters. May answer no queue.
std::expected<QueueRef, OSStatus> stream_copy_buffer_queue(ObjectID stream, AlteredCallback altered);
OSStatus device_start_stream(ObjectID device, ObjectID stream);
OSStatus device_stop_stream(ObjectID device, ObjectID stream);

namespace testing {
struct DeviceSpec;
}  // namespace testing

namespace served {

inline constexpr OSStatus kErrUnspecified = 0x77686174;  // 'what'

// The camera service behind a served device's streams.
class Server {
 public:
  virtual ~Server() = default;
  virtual OSStatus start_stream(ObjectID stream) = 0;
  virtual OSStatus stop_stream(ObjectID stream) = 0;
  // A buffer was enqueued on the stream's queue.
  virtual void enqueued(ObjectID stream) = 0;
};

// A device whose streams the server serves; its id.
ObjectID add_device(const testing::DeviceSpec& device, const std::shared_ptr<Server>& server);
// The oldest buffer off a sink stream's queue, notifying the registered
// callback with its token; none when the queue is empty.
SampleBufferRef take(ObjectID stream);
// Puts a buffer on a running source stream's queue (the oldest goes when it
// is full, so an application sees the newest) and notifies the registered
// callback with its token; false when the stream is not running or has no
// queue.
bool deliver(ObjectID stream, const SampleBufferRef& buffer);

}  // namespace served

namespace testing {

struct StreamSpec {
  std::uint32_t direction = 0;
  bool direction_fails = false;
  std::int32_t capacity = 8;
};
struct DeviceSpec {
  std::optional<std::string> uid;
  std::vector<StreamSpec> streams;
};
struct Faults {
  OSStatus list_devices = 0;
  OSStatus copy_queue = 0;
  bool copy_queue_null = false;
  OSStatus start = 0;
  OSStatus stop = 0;
};

void reset();
ObjectID add_device(DeviceSpec device);
void set_faults(const Faults& faults);
// The stream ids of a device, in order.
std::vector<ObjectID> streams_of(ObjectID device);
// The extension takes the oldest buffer off the stream's queue, notifying
// the registered callback; none when the queue is empty.
SampleBufferRef extension_takes(ObjectID stream);
bool running(ObjectID stream);
std::size_t copy_queue_calls();

}  // namespace testing

}  // namespace platform::mac::coremediaio::client
