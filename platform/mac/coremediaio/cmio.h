// CoreMediaIO's camera-extension objects in the shape a camera extension sees
// them, with the CoreMedia values they carry: format descriptions, timed
// sample buffers over CoreVideo images, the host time clock, and the
// provider, device and stream objects that call an extension's sources.
//
// The camera service's side is scripted by tests: a `SinkClient` plays the
// application that enqueues buffers on a sink stream; a stream keeps the
// consumptions its source asked for until the test completes them, and keeps
// what the source sent and every scheduled-output notice for the test to read.
// A stream given a receiver (the camera service serving its clients, see
// service.h) hands each sent buffer to it instead and keeps none.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/corevideo/sample_buffer.h"

namespace platform::mac::coremediaio {

namespace cv = platform::mac::corevideo;
using OSStatus = std::int32_t;
using Time = cv::Time;

inline constexpr OSStatus kSampleBufferRequiredParameterMissing = -12731;
inline constexpr std::uint32_t kCodecType32BGRA = cv::kPixelFormat32BGRA;

struct FormatDescription {
  std::uint32_t codec;
  std::int32_t width;
  std::int32_t height;
};
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

OSStatus video_format_description_create(std::uint32_t codec, std::int32_t width, std::int32_t height,
                                         FormatDescriptionRef* out);

struct SampleTiming {
  Time duration;
  Time presentation;
  Time decode;  // invalid: none
};

struct SampleBuffer {
  cv::PixelBufferHandle image;  // a reference to the caller's image, not a copy
  FormatDescriptionRef format;
  SampleTiming timing;
};
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

// A ready buffer of `image`; a missing image or format is refused.
OSStatus sample_buffer_create_ready_with_image_buffer(cv::PixelBufferRef image, FormatDescriptionRef format,
                                                      const SampleTiming& timing, SampleBufferRef* out);

// The host time clock's current time, in nanoseconds (timescale 10^9); it is
// the dispatch stand-in's host clock, scripted with it.
Time host_clock_now();

// A CoreFoundation number, as property values are made (`CFNumberCreate`).
struct Number {
  std::int64_t value;
};
using NumberRef = std::shared_ptr<const Number>;

// None when the number cannot be made (scripted by `testing::set_number_create_fails`).
NumberRef number_create(std::int64_t value);

struct Error {
  std::string domain;
  std::int64_t code;
};

enum class Direction : std::uint8_t { Source, Sink };
enum class ClockType : std::uint8_t { HostTime };

struct StreamFormat {
  FormatDescriptionRef format;
  Time min_frame_duration;
  Time max_frame_duration;
  std::vector<Time> valid_frame_durations;
};

inline constexpr char kStreamActiveFormatIndex[] = "CMIOExtensionPropertyStreamActiveFormatIndex";
inline constexpr char kStreamFrameDuration[] = "CMIOExtensionPropertyStreamFrameDuration";
inline constexpr char kStreamSinkBufferQueueSize[] = "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline constexpr char kStreamSinkBuffersRequiredForStartup[] =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline constexpr char kDeviceTransportType[] = "CMIOExtensionPropertyDeviceTransportType";
inline constexpr char kDeviceModel[] = "CMIOExtensionPropertyDeviceModel";
inline constexpr char kProviderManufacturer[] = "CMIOExtensionPropertyProviderManufacturer";

using PropertySet = std::set<std::string>;

struct StreamProperties {
  std::optional<std::uint64_t> active_format_index;
  std::optional<Time> frame_duration;
  std::optional<std::uint32_t> sink_buffer_queue_size;
  std::optional<std::uint32_t> sink_buffers_required_for_startup;
};

struct DeviceProperties {
  std::optional<std::string> model;
  std::optional<std::uint32_t> transport_type;
};

struct ProviderProperties {
  std::optional<std::string> manufacturer;
};

// An application connected to the camera service; for a sink stream, the
// queue it fills.
class SinkClient {
 public:
  explicit SinkClient(std::string id) : id_(std::move(id)) {}
  const std::string& id() const noexcept { return id_; }
  // Adds a buffer with the next sequence number (from 1).
  void enqueue(SampleBufferRef buffer, std::uint32_t discontinuity = 0);

  struct Queued {
    SampleBufferRef buffer;
    std::uint64_t sequence;
    std::uint32_t discontinuity;
  };
  std::optional<Queued> take();

 private:
  std::string id_;
  std::mutex mutex_;
  std::deque<Queued> queue_;
  std::uint64_t next_sequence_ = 1;
};
using Client = std::shared_ptr<SinkClient>;

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual std::vector<StreamFormat> formats() const = 0;
  virtual PropertySet available_properties() const = 0;
  virtual std::expected<StreamProperties, Error> stream_properties(const PropertySet& properties) = 0;
  virtual std::expected<void, Error> set_stream_properties(const StreamProperties& properties) = 0;
  virtual bool authorized_to_start_stream_for_client(const Client& client) = 0;
  virtual std::expected<void, Error> start_stream() = 0;
  virtual std::expected<void, Error> stop_stream() = 0;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual PropertySet available_properties() const = 0;
  virtual std::expected<DeviceProperties, Error> device_properties(const PropertySet& properties) = 0;
  virtual std::expected<void, Error> set_device_properties(const DeviceProperties& properties) = 0;
};

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  virtual std::expected<void, Error> connect_client(const Client& client) = 0;
  virtual void disconnect_client(const Client& client) = 0;
  virtual PropertySet available_properties() const = 0;
  virtual std::expected<ProviderProperties, Error> provider_properties(const PropertySet& properties) = 0;
  virtual std::expected<void, Error> set_provider_properties(const ProviderProperties& properties) = 0;
};

struct ScheduledOutput {
  std::uint64_t sequence_number;
  std::uint64_t host_time_ns;
};

// sample buffer (null on error), sequence number, discontinuity, has more, error.
using ConsumeCompletion =
    std::function<void(SampleBufferRef, std::uint64_t, std::uint32_t, bool, std::optional<Error>)>;

class Stream {
 public:
  // The stream does not own its source (the source holds the stream).
  Stream(std::string name, std::string id, Direction direction, ClockType clock, StreamSource* source);

  const std::string& name() const noexcept { return name_; }
  const std::string& id() const noexcept { return id_; }
  Direction direction() const noexcept { return direction_; }
  ClockType clock_type() const noexcept { return clock_; }
  StreamSource* source() const noexcept { return source_; }

  void send_sample_buffer(SampleBufferRef buffer, std::uint32_t discontinuity, std::uint64_t host_time_ns);
  // From now on every sent buffer goes to `receiver`, on the sender's thread,
  // and `sent` stays as it was.
  void set_receiver(std::function<void(const SampleBufferRef&)> receiver);
  void consume_sample_buffer_from_client(const Client& client, ConsumeCompletion completion);
  void notify_scheduled_output_changed(const ScheduledOutput& output);

  // What the camera service saw.
  struct Sent {
    SampleBufferRef buffer;
    std::uint32_t discontinuity;
    std::uint64_t host_time_ns;
  };
  std::vector<Sent> sent() const;
  std::vector<ScheduledOutput> notices() const;
  std::size_t pending_consumptions() const;
  // Completes the oldest consumption with its client's next buffer; false
  // when none is pending or the client's queue is empty.
  bool complete_next_consumption(bool has_more = false);
  // Completes the oldest consumption with an error and no buffer.
  bool fail_next_consumption(const Error& error);

 private:
  struct Pending {
    Client client;
    ConsumeCompletion completion;
  };
  std::string name_;
  std::string id_;
  Direction direction_;
  ClockType clock_;
  StreamSource* source_;
  mutable std::mutex mutex_;
  std::shared_ptr<std::function<void(const SampleBufferRef&)>> receiver_;
  std::vector<Sent> sent_;
  std::vector<ScheduledOutput> notices_;
  std::deque<Pending> pending_;
};

class Device {
 public:
  Device(std::string name, std::string id, std::optional<std::string> legacy_id, DeviceSource* source);
  const std::string& name() const noexcept { return name_; }
  const std::string& id() const noexcept { return id_; }
  const std::optional<std::string>& legacy_id() const noexcept { return legacy_id_; }
  DeviceSource* source() const noexcept { return source_; }
  std::expected<void, Error> add_stream(std::shared_ptr<Stream> stream);
  std::vector<std::shared_ptr<Stream>> streams() const;

 private:
  std::string name_;
  std::string id_;
  std::optional<std::string> legacy_id_;
  DeviceSource* source_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

class Provider {
 public:
  explicit Provider(ProviderSource* source) : source_(source) {}
  ProviderSource* source() const noexcept { return source_; }
  std::expected<void, Error> add_device(std::shared_ptr<Device> device);
  std::vector<std::shared_ptr<Device>> devices() const;
  // Publishes the provider's devices to the camera service.
  static void start_service(const std::shared_ptr<Provider>& provider);
  static std::shared_ptr<Provider> started_provider();

 private:
  ProviderSource* source_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Device>> devices_;
};

namespace testing {

// While set, every `number_create` in the process fails.
void set_number_create_fails(bool fails) noexcept;

}  // namespace testing

}  // namespace platform::mac::coremediaio
